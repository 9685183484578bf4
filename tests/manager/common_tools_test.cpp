/*
 * Qt Test suite for the manager's shell helpers: checkShellResult's mapping of codes to messages,
 * shellOpen handing files and URLs to QDesktopServices, and shellExecuteAndWait running a program,
 * reporting what it printed or its exit status in a message box, and giving up after its time
 * limit. UrlRecorder is installed as the URL handler so that opened targets are recorded instead
 * of launched, and ModalGuard checks the expected message boxes. runCommonToolsTests runs the
 * suite through QTest::qExec.
 */
#include "manager/common_tools.h"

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
    // Filled by open, in the order in which QDesktopServices delivers the URLs.
    QList<QUrl> opened;

  public slots:
    // The slot is found by name from the string passed to setUrlHandler, so the two must match.
    void open(const QUrl& url) { opened << url; }
};

namespace {

// Runs action and returns the message of any std::exception it throws, or "no error", so a single
// string comparison covers both outcomes.
QString errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return "no error";
}

}  // namespace

class CommonToolsTest : public QObject {
    Q_OBJECT

  private slots:
    void checkShellResultRaisesOnlyForItsCodes_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // Each listed code must raise a UserError carrying exactly this message.
        const std::pair<int, const char*> failures[] = {
            {0, "The operating system is out of memory or resources."},
            {2, "The specified file was not found."},
            {3, "The specified path was not found."},
            {5, "The operating system denied access to the specified file."},
            {8, "There was not enough memory to complete the operation."},
            {11, "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image)."},
            {26, "A sharing violation occurred."},
            {27, "The filename association is incomplete or invalid."},
            {28, "The DDE transaction could not be completed because the request timed out."},
            {29, "The DDE transaction failed."},
            {30,
             "The DDE transaction could not be completed because other DDE transactions were being "
             "processed."},
            {31, "There is no application associated with the given filename extension."},
            {32, "The specified dynamic-link library was not found."},
        };
        for (const auto& [code, message] : failures) QTest::addRow("%d", code) << code << message;
        // Codes around and above the listed ones, and -1, must raise nothing; each data row is
        // named by its code.
        for (int code : {1, 4, 6, 7, 9, 10, 12, 13, 17, 20, 25, 33, 42, -1}) {
            QTest::addRow("%d", code) << code << "no error";
        }
    }
    void checkShellResultRaisesOnlyForItsCodes() {
        QFETCH(int, code);
        QFETCH(QString, message);
        QString raised = "no error";
        try {
            // Only UserError is caught here, so any other exception type fails the test instead of
            // counting as a message.
            checkShellResult(code);
        } catch (const UserError& e) {
            raised = e.what();
        }
        QCOMPARE(raised, message);
    }

    void shellOpenHandsTargetsToTheDefaultHandler() {
        // The file has to exist, because shellOpen refuses a missing file before anything reaches
        // the handler.
        QTemporaryDir dir;
        const QString readme = dir.filePath("README.md");
        QFile(readme).open(QIODevice::WriteOnly);
        UrlRecorder recorder;
        // Routes file and https URLs to the recorder, so nothing is launched on the machine
        // running the tests.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        QDesktopServices::setUrlHandler("https", &recorder, "open");

        shellOpen(nullptr, readme);
        shellOpen(nullptr, "https://example.org/tavrix");
        QCOMPARE(recorder.opened,
                 (QList<QUrl>{QUrl::fromLocalFile(readme), QUrl("https://example.org/tavrix")}));

        // A missing file in an existing folder and a file in a missing folder give different
        // messages, and neither reaches the handler, as the final count of two shows.
        QCOMPARE(errorOf([&] { shellOpen(nullptr, dir.filePath("missing.md")); }),
                 QString("The specified file was not found."));
        QCOMPARE(errorOf([&] { shellOpen(nullptr, dir.filePath("no/such/folder.md")); }),
                 QString("The specified path was not found."));
        // Unset before the recorder goes out of scope, because QDesktopServices keeps the receiver
        // pointer.
        QDesktopServices::unsetUrlHandler("file");
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(recorder.opened.size(), 2);
    }

    void shellExecuteAndWaitShowsWhatTheProgramSaid() {
        ModalGuard guard;
        // Expected boxes in order: standard output becomes an Information box, standard error with
        // a nonzero exit a Critical box with that text, and a silent nonzero exit a box naming the
        // program and its status.
        guard.expect(QMessageBox::Information, "Service installed successfully")
            .expect(QMessageBox::Critical,
                    "Service \"Tavrix Service\" failed to install with error: \"denied\"")
            .expect(QMessageBox::Critical, "sh ended with exit status 3.");
        shellExecuteAndWait(nullptr, "/bin/sh", {"-c", "echo Service installed successfully"}, 5000);
        shellExecuteAndWait(
            nullptr, "/bin/sh",
            {"-c", "echo 'Service \"Tavrix Service\" failed to install with error: \"denied\"' >&2; exit 1"},
            5000);
        shellExecuteAndWait(nullptr, "/bin/sh", {"-c", "exit 3"}, 5000);
        shellExecuteAndWait(nullptr, "/bin/sh", {"-c", "exit 0"}, 5000);  // nothing to say: no box
        VERIFY_MODALS(guard);
    }

    void shellExecuteAndWaitLeavesASlowProgramRunning() {
        ModalGuard guard;
        QElapsedTimer timer;
        timer.start();
        // The script would only print after two seconds; the 200 ms limit must return well within
        // that, leave the program running and show no box.
        shellExecuteAndWait(nullptr, "/bin/sh", {"-c", "sleep 2; echo too late"}, 200);
        QVERIFY(timer.elapsed() >= 200);
        QVERIFY(timer.elapsed() < 1500);
        VERIFY_MODALS(guard);
    }

    void shellExecuteAndWaitFailsForAMissingProgram() {
        // A program that cannot be started raises a system error that carries the OS error number
        // and its text.
        QCOMPARE(errorOf([] { shellExecuteAndWait(nullptr, "/nonexistent/TavrixSvc", {"/install"}, 1000); }),
                 QString("System Error.  Code: 2.\nNo such file or directory"));
    }
};

int runCommonToolsTests(int argc, char** argv) {
    CommonToolsTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "common_tools_test.moc"
