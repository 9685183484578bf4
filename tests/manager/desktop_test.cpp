/*
 * Tests two desktop helpers. openWithDefaultHandler either hands a target to the desktop or throws
 * with a system message, and runProgramAndShowOutput runs a program and shows what it wrote in a
 * message box. URL handlers set on QDesktopServices send file and https addresses to a UrlRecorder
 * instead of a real desktop, and ModalGuard checks the expected message boxes. errorOf turns a
 * thrown exception into its message, so each case compares a single string.
 */
#include "manager/desktop.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "common/errors.h"
#include "modal_guard.h"
#include "platform/system_error.h"

namespace tavrix {

// Takes the URLs that QDesktopServices would hand to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    // Each URL received, in order of arrival.
    QList<QUrl> opened;

  public slots:
    // Declared as a slot so that setUrlHandler can call it by the name "open".
    void open(const QUrl& url) { opened << url; }
};

namespace {

// Returns "no error" when action completes, otherwise the std::exception message decoded as UTF-8.
// Exceptions not derived from std::exception pass through.
QString errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return "no error";
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

  private slots:
    // Targets inside the test's folder ("$DIR") or addresses; the handlers
    // take file and https addresses, nothing takes any other scheme.
    void openWithDefaultHandlerOpensOrSaysWhyNot_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("opened");
        // $DIR is replaced by the temporary folder in the test. An empty opened column means no
        // URL may reach the handlers.
        QTest::newRow("existing file") << "$DIR/README.md"
                                       << "no error"
                                       << "file://$DIR/README.md";
        QTest::newRow("web address") << "https://example.org/tavrix"
                                     << "no error"
                                     << "https://example.org/tavrix";
        QTest::newRow("missing file") << "$DIR/missing.md"
                                      << "The specified file was not found."
                                      << "";
        QTest::newRow("missing folder") << "$DIR/no/such/folder.md"
                                        << "The specified path was not found."
                                        << "";
        // No handler is registered for this scheme.
        QTest::newRow("no handler") << "tavrix-unknown:readme"
                                    << "There is no application associated with the given filename extension."
                                    << "";
    }
    void openWithDefaultHandlerOpensOrSaysWhyNot() {
        QFETCH(QString, target);
        QFETCH(QString, error);
        QFETCH(QString, opened);
        QTemporaryDir dir;
        // Creates an empty README.md so the existing-file row has a target. The file closes when
        // the temporary QFile is destroyed.
        QFile(dir.filePath("README.md")).open(QIODevice::WriteOnly);
        target.replace("$DIR", dir.path());
        opened.replace("$DIR", dir.path());
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        QDesktopServices::setUrlHandler("https", &recorder, "open");

        const QString raised = errorOf([&] { openWithDefaultHandler(target); });
        // Handlers are removed before the checks because a failing QCOMPARE returns from the test
        // and would leave the local recorder registered.
        QDesktopServices::unsetUrlHandler("file");
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(raised, error);
        // Expects exactly one URL equal to the expected one, or none at all.
        QCOMPARE(recorder.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
    }

    void runProgramAndShowOutputShowsWhatTheProgramSaid() {
        ModalGuard guard;
        guard.expect(QMessageBox::Information, "Service installed successfully")
            .expect(QMessageBox::Critical,
                    "Service \"Tavrix Service\" failed to install with error: \"denied\"")
            .expect(QMessageBox::Critical, "sh ended with exit status 3.");
        // Output on stdout gives an information box. Stderr text with a nonzero exit gives a
        // critical box with that text. A nonzero exit with no output gives a box naming the
        // program and the exit status.
        runProgramAndShowOutput(nullptr, "/bin/sh", {"-c", "echo Service installed successfully"}, 5000);
        runProgramAndShowOutput(
            nullptr, "/bin/sh",
            {"-c", "echo 'Service \"Tavrix Service\" failed to install with error: \"denied\"' >&2; exit 1"},
            5000);
        runProgramAndShowOutput(nullptr, "/bin/sh", {"-c", "exit 3"}, 5000);
        runProgramAndShowOutput(nullptr, "/bin/sh", {"-c", "exit 0"}, 5000);  // nothing to say: no box
        VERIFY_MODALS(guard);
    }

    void runProgramAndShowOutputLeavesASlowProgramRunning() {
        ModalGuard guard;
        QElapsedTimer timer;
        timer.start();
        // The 200 ms limit must return well before the 2 s sleep ends, and no box may appear.
        runProgramAndShowOutput(nullptr, "/bin/sh", {"-c", "sleep 2; echo too late"}, 200);
        QVERIFY(timer.elapsed() >= 200);
        QVERIFY(timer.elapsed() < 1500);
        VERIFY_MODALS(guard);
    }

    void runProgramAndShowOutputFailsForAMissingProgram() {
        // A missing program throws instead of showing a box, with errno 2 (ENOENT) in the message.
        QCOMPARE(
            errorOf([] { runProgramAndShowOutput(nullptr, "/nonexistent/TavrixSvc", {"/install"}, 1000); }),
            QString("System Error.  Code: 2.\nNo such file or directory: the program \"/nonexistent/TavrixSvc\" "
                    "was not found."));
    }
};

// Runs every slot of DesktopTest with the given arguments and returns QTest's result.
int runDesktopTests(int argc, char** argv) {
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "desktop_test.moc"
