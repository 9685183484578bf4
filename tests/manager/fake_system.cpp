/*
 * Sets up a throwaway service manager for one test: a temporary root with a units folder and a
 * state folder, and environment variables that point the manager at the fake systemctl under
 * tests/support and at those two folders. Tests arrange what systemctl reports by writing files
 * into the folders (unit files, per-unit .active and .status files, an "unavailable" marker). They
 * read back calls.log to see which commands ran. The constructor and destructor both drain the
 * global thread pool before touching the variables, and the destructor also sends SIGTERM to each
 * process whose pid file is still in the state folder.
 */
#include "fake_system.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

namespace tavrix {

namespace {

void writeFile(const QString& path, const QString& text) {
    QFile file(path);
    // qFatal ends the whole test run here instead of letting a test go on with a fixture file that
    // was never written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
}

}  // namespace

// The Service tab reads the system on pool threads, which read these
// variables: none may run while they change.
FakeSystem::FakeSystem() {
    QThreadPool::globalInstance()->waitForDone();
    QDir(root()).mkpath("units");
    QDir(root()).mkpath("state");
    qputenv("TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/support/fake_systemctl");
    qputenv("TAVRIX_UNIT_DIR", unitDir().toUtf8());
    qputenv("TAVRIX_FAKE_SYSTEMCTL_DIR", stateDir().toUtf8());
    // Clearing the error variable keeps a failure that an earlier test forced on the service
    // program from carrying into this one.
    qunsetenv("TAVRIX_FAKE_SVC_ERROR");
}

FakeSystem::~FakeSystem() {
    // A service program that the fake systemctl started and no test stopped.
    for (const QString& pidFile : QDir(stateDir()).entryList({"*.pid"})) {
        QFile file(QDir(stateDir()).filePath(pidFile));
        if (file.open(QIODevice::ReadOnly)) ::kill(file.readAll().trimmed().toInt(), SIGTERM);
    }
    // The destructor drains the pool again before the variables go away, for the same reason the
    // constructor does.
    QThreadPool::globalInstance()->waitForDone();
    qunsetenv("TAVRIX_SYSTEMCTL");
    qunsetenv("TAVRIX_UNIT_DIR");
    qunsetenv("TAVRIX_FAKE_SYSTEMCTL_DIR");
}

QString FakeSystem::serviceProgram() {
    return QCoreApplication::applicationDirPath() + "/TavrixSvc";
}

QString FakeSystem::copyServiceProgram(const QString& relativePath) const {
    const QString path = root_.filePath(relativePath);
    QDir().mkpath(QFileInfo(path).path());
    if (!QFile::copy(serviceProgram(), path))
        qFatal("cannot copy the service program to %s", qPrintable(path));
    return path;
}

void FakeSystem::installUnit(const QString& execStart, const QString& version, const QString& name) const {
    QString text = "[Unit]\nDescription=" + name + "\n";
    if (!version.isEmpty()) text += "X-Version=" + version + "\n";
    text += "\n[Service]\n";
    if (!execStart.isEmpty()) text += "ExecStart=" + execStart + "\n";
    // With the default name this writes units/TavrixService.service under the temporary root.
    writeFile(QDir(unitDir()).filePath(name + ".service"), text);
}

void FakeSystem::setState(const QString& activeState, const QString& statusText, const QString& name) const {
    // Both files are rewritten on each call, so setState("active") also empties an earlier status
    // text.
    writeFile(QDir(stateDir()).filePath(name + ".service.active"), activeState);
    writeFile(QDir(stateDir()).filePath(name + ".service.status"), statusText);
}

void FakeSystem::makeUnavailable() const {
    // No member removes this marker, so systemctl stays unavailable for the rest of the test.
    writeFile(QDir(stateDir()).filePath("unavailable"), {});
}

QStringList FakeSystem::calls() const {
    QFile file(QDir(stateDir()).filePath("calls.log"));
    // A log that does not exist yet means no calls so far, so the result is an empty list rather
    // than an error.
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Each writer ends its line with a newline, so the split leaves an empty last piece;
    // SkipEmptyParts drops it.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void FakeSystem::clearCalls() const {
    // Removing the file is enough, since calls() treats a missing log as no calls and the next
    // appending writer creates it again.
    QFile::remove(QDir(stateDir()).filePath("calls.log"));
}

}  // namespace tavrix
