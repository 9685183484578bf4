#include "fake_system.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void WriteFile(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
}

}  // namespace

TFakeSystem::TFakeSystem() {
    QDir(Root()).mkpath("units");
    QDir(Root()).mkpath("state");
    qputenv("TAVRIX_SYSTEMCTL", TAVRIX_SOURCE_DIR "/tests/support/fake_systemctl");
    qputenv("TAVRIX_UNIT_DIR", UnitDir().toUtf8());
    qputenv("TAVRIX_FAKE_SYSTEMCTL_DIR", StateDir().toUtf8());
    qunsetenv("TAVRIX_FAKE_SVC_ERROR");
}

TFakeSystem::~TFakeSystem() {
    // A service program that the fake systemctl started and no test stopped.
    for (const QString& pidFile : QDir(StateDir()).entryList({"*.pid"})) {
        QFile file(QDir(StateDir()).filePath(pidFile));
        if (file.open(QIODevice::ReadOnly)) ::kill(file.readAll().trimmed().toInt(), SIGTERM);
    }
    qunsetenv("TAVRIX_SYSTEMCTL");
    qunsetenv("TAVRIX_UNIT_DIR");
    qunsetenv("TAVRIX_FAKE_SYSTEMCTL_DIR");
}

QString TFakeSystem::ServiceProgram() {
    return QCoreApplication::applicationDirPath() + "/TavrixSvc";
}

QString TFakeSystem::CopyServiceProgram(const QString& relativePath) const {
    const QString path = FRoot.filePath(relativePath);
    QDir().mkpath(QFileInfo(path).path());
    if (!QFile::copy(ServiceProgram(), path))
        qFatal("cannot copy the service program to %s", qPrintable(path));
    return path;
}

void TFakeSystem::InstallUnit(const QString& execStart, const QString& version, const QString& name) const {
    QString text = "[Unit]\nDescription=" + name + "\n";
    if (!version.isEmpty()) text += "X-Version=" + version + "\n";
    text += "\n[Service]\n";
    if (!execStart.isEmpty()) text += "ExecStart=" + execStart + "\n";
    WriteFile(QDir(UnitDir()).filePath(name + ".service"), text);
}

void TFakeSystem::SetState(const QString& activeState, const QString& statusText, const QString& name) const {
    WriteFile(QDir(StateDir()).filePath(name + ".service.active"), activeState);
    WriteFile(QDir(StateDir()).filePath(name + ".service.status"), statusText);
}

void TFakeSystem::MakeUnavailable() const {
    WriteFile(QDir(StateDir()).filePath("unavailable"), {});
}

QStringList TFakeSystem::Calls() const {
    QFile file(QDir(StateDir()).filePath("calls.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void TFakeSystem::ClearCalls() const {
    QFile::remove(QDir(StateDir()).filePath("calls.log"));
}
