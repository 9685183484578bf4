// Every window of the manager fits the free area of the screen the test runs
// on (the offscreen platform told its size and scale by a configuration
// file: 1024x768, and 1920x1080 at QT_SCALE_FACTOR 2): the main window, the
// registration dialog, the log viewer with many runs, the task editor on a
// monthly task with a problem shown and the history of a task changed often. With TAVRIX_SCREENSHOT_DIR set, a picture
// of each is saved there for checking by eye.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include "db_windows_fixture.h"
#include "manager/log_viewer.h"
#include "manager/main_window.h"
#include "manager/registration_dialog.h"
#include "manager/task_editor.h"
#include "manager/task_history_view.h"
#include "manager/task_model.h"
#include "modal_guard.h"
#include "named_child.h"
#include "test_runner.h"

namespace tavrix {

namespace {

void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Shown, the window's frame lies within the screen's free area.
void checkFits(QWidget& window, const char* name) {
    window.show();
    settle();
    const QRect free = window.screen()->availableGeometry();
    if (const QByteArray dir = qgetenv("TAVRIX_SCREENSHOT_DIR"); !dir.isEmpty())
        window.grab().save(QString("%1/%2-%3x%4.png")
                               .arg(QString::fromLocal8Bit(dir), name)
                               .arg(free.width())
                               .arg(free.height()));
    QVERIFY2(free.contains(window.frameGeometry()),
             qPrintable(QString("%1: frame %2,%3 %4x%5 on a free area of %6x%7")
                            .arg(name)
                            .arg(window.frameGeometry().x())
                            .arg(window.frameGeometry().y())
                            .arg(window.frameGeometry().width())
                            .arg(window.frameGeometry().height())
                            .arg(free.width())
                            .arg(free.height())));
}

}  // namespace

class ScreenFitTest : public QObject {
    Q_OBJECT

  private slots:
    void theMainWindowAndTheRegistrationDialogFit() {
        ModalGuard guard;
        MainWindow window;
        checkFits(window, "main-window");
        RegistrationDialog dialog(&window);
        checkFits(dialog, "registration-dialog");
        dialog.hide();
    }

    void theLogViewerFits() {
        DbWindowsFixture db;
        db.addTask(1, "Task 1");
        const DateTime today = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
        for (int i = 0; i < 50; ++i)
            db.addRun(1, today + i * DateTime::kOneMinute, today + i * DateTime::kOneMinute + DateTime::kOneSecond);
        ModalGuard guard;
        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "");
        QVERIFY(QTest::qWaitFor([&viewer] { return !viewer.loading(); }, 20000));
        checkFits(viewer, "log-viewer");
        VERIFY_MODALS(guard);
    }

    // A monthly task with a problem shown beside its schedule: the fields
    // wrap rather than need a horizontal scroll bar.
    void theTaskEditorFitsWithoutScrollingSideways() {
        DbWindowsFixture db;
        db.addTask(1, "Month-end close", 4, "MONTHS, ABSOLUTE_TIME, DAY_OR_WEEK, DAY_OF_MONTH",
                   "0, '23:00:00', 1, 31");
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1");
        ModalGuard guard;
        TaskEditor editor(nullptr);
        editor.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "");
        checkFits(editor, "task-editor");
        auto* fields = child<QScrollArea>(editor, "fieldsScroll");
        QVERIFY(!fields->horizontalScrollBar()->isVisible());
        VERIFY_MODALS(guard);
    }

    // A task changed often, with a long code.
    void theTaskHistoryFits() {
        DbWindowsFixture db;
        db.addTask(1, "Task 1");
        for (int i = 0; i < 30; ++i)
            db.execute("update SHD$TASKS set TASK_CODE = 'update T set X = " + std::to_string(i) +
                       " where Y = ''a condition long enough to need a wide column''' where ID = 1");
        ModalGuard guard;
        TaskHistoryView view(nullptr);
        view.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "1");
        checkFits(view, "task-history");
        VERIFY_MODALS(guard);
    }
};

int runScreenFitTests(int argc, char** argv) {
    ScreenFitTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

int main(int argc, char** argv) {
    return tavrix::runUnderManagerApplication(argc, argv, {tavrix::runScreenFitTests});
}

#include "screen_fit_test.moc"
