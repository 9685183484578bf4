// Opens the task editor and the log viewer on a demonstration database and
// saves a picture of each, for checking their look by eye
// (scripts/screenshot-db-windows). Not a test.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <iostream>

#include "db_windows_fixture.h"
#include "manager/column_filter.h"
#include "manager/log_viewer.h"
#include "manager/manager_application.h"
#include "manager/task_editor.h"
#include "manager/task_grid_model.h"
#include "manager/task_model.h"
#include "named_child.h"

namespace tavrix {

namespace {

// Processes pending events in up to twenty passes of at most 20 ms each, so layout and repaints
// finish before a grab.
void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The task editor counts the next runs on a thread of its own: the picture
// waits for them.
void waitForNextRuns(const TaskEditor& editor) {
    // Polls at most 250 times with 20 ms sleeps, about five seconds. Callers clear the label first
    // so that old text does not end the wait at once.
    for (int i = 0; i < 250 && child<QLabel>(editor, "nextRunsLabel")->text().isEmpty(); ++i) {
        QThread::msleep(20);
        QApplication::processEvents();
    }
}

void save(QWidget& window, const QString& file) {
    settle();
    // The picture is grabbed from the widget itself, and the path is printed so a calling script
    // can collect the files.
    window.grab().save(file);
    std::cout << file.toStdString() << std::endl;
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    // Pictures go to the folder named by the first argument, or to "screenshots" in the current
    // directory. mkpath also creates missing parent folders.
    const QString out = argc > 1 ? QString(argv[1]) : QString("screenshots");
    QDir().mkpath(out);

    DbWindowsFixture db;
    // Six tasks, one for each schedule type 0 to 4 plus a second type 1 with TASK_TYPE 2, in the
    // order of the kind names used for the file names below.
    db.addTask(1, QString::fromUtf8("Пересчёт остатков"), 0, "EVENT_NAME, TASK_CODE",
               "'STOCK_CHANGED', 'execute procedure RECALC_STOCK'");
    db.addTask(2, "Refresh statistics", 1, "TIME_INTERVAL, TASK_CODE",
               "'00:15:00', 'execute procedure REFRESH_STATS'");
    db.addTask(3, "Nightly backup", 2, "DATE_INTERVAL, ABSOLUTE_TIME, TASK_TYPE, BACKUP_DB, TASK_CODE",
               "1, '02:30:00', 2, 1, '/srv/backup/nightly.fbk'");
    db.addTask(4, "Weekly report", 3,
               "DATE_INTERVAL, ABSOLUTE_TIME, WEEK_DAY, SEND_EMAIL, SMTPServer, SMTPPort, SMTPAccount, "
               "OwnEmailAddress, EMailToAddress, SubjectBeginTemplate, TASK_CODE",
               "1, '07:00:00', 1, 1, 'smtp.example.org', 587, 'scheduler', 'scheduler@example.org', "
               "'dba@example.org', 'Weekly report', 'select count(*) from ORDERS'");
    db.addTask(5, "Month-end close", 4,
               "MONTHS, ABSOLUTE_TIME, DAY_OR_WEEK, DAY_OF_MONTH, WEEK_DAY, TASK_CODE",
               "2049, '23:00:00', 0, -1, 5, 'execute procedure CLOSE_MONTH'");
    db.addTask(6, "Upload to partner", 1, "TIME_INTERVAL, TASK_TYPE, TASK_CODE",
               "'01:00:00', 2, 'ftp://partner.example/inbox'");
    const DateTime today = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
    // Seeds 300 runs four minutes apart from today's midnight, 7 s past each minute, which spans
    // 20 hours and stays within today. Task ids go round 1 to 6. Durations cycle from 0.2 s (i % 9
    // = 0) to 5.8 s (i % 9 = 8). Runs where i % 17 == 5 (i = 5, 22, 39, ...) fail with a two-line
    // message and zero counts.
    for (int i = 0; i < 300; ++i) {
        const DateTime start = today + i * 4 * DateTime::kOneMinute + 7 * DateTime::kOneSecond;
        const int id = 1 + i % 6;
        const bool failed = i % 17 == 5;
        db.addRun(id, start, start + (0.2 + (i % 9) * 0.7) * DateTime::kOneSecond,
                  failed ? "lock conflict on no wait transaction\nunsuccessful metadata update" : "OK",
                  failed ? 1 : 0, failed ? 0 : i % 5, failed ? 0 : i % 40, failed ? 0 : i % 3);
    }

    {
        TaskEditor tasks(nullptr);
        tasks.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                "");
        tasks.show();
        TaskModel* model = child<TaskModel>(tasks, "tasks");
        QLabel* nextRuns = child<QLabel>(tasks, "nextRunsLabel");
        const char* const kinds[] = {"event", "interval", "days", "weeks", "months", "ftp-file"};
        for (int id = 1; id <= 6; ++id) {
            // Selects each task by locating its id in the model and making that row current in
            // column 2 of the grid.
            child<QTableView>(tasks, "taskGrid")
                ->setCurrentIndex(child<TaskGridModel>(tasks, "taskGridModel")->index(model->locate(id), 2));
            // Clearing the label makes waitForNextRuns wait for the count of the newly selected
            // task.
            nextRuns->clear();
            waitForNextRuns(tasks);
            save(tasks, out + QString("/tasks-%1-%2.png").arg(id).arg(kinds[id - 1]));
        }
        // Edits the row still current after the loop, leaving an unsaved change before the new
        // task is added.
        model->setValue(tasks.currentRow(), "NAME", "Refresh statistics (changed)");
        child<QAction>(tasks, "newTaskAction")->trigger();
        nextRuns->clear();
        waitForNextRuns(tasks);
        save(tasks, out + "/tasks-new.png");
        // A weekly task made active without its week day and code: the
        // problems beside the fields.
        model->setValue(tasks.currentRow(), "NAME", "Never runs");
        model->setValue(tasks.currentRow(), "SH_TYPE", 3);
        model->setValue(tasks.currentRow(), "TASK_ACTIVE", 1);
        // END_RUN is set to one day before today as a day number, so the end date lies in the
        // past.
        model->setValue(tasks.currentRow(), "END_RUN", today.days() - 1);
        nextRuns->clear();
        waitForNextRuns(tasks);
        save(tasks, out + "/tasks-problems.png");
        // The run control window of a task that retries and runs after another.
        model->setValue(tasks.currentRow(), "RETRY_COUNT", 3);
        model->setValue(tasks.currentRow(), "AFTER_TASK", 2);
        model->setValue(tasks.currentRow(), "WEBHOOK_URL", "ftp://not.a.webhook");
        // The click opens the run control window, which is then found by its object name. It is
        // grabbed alone and then again together with the editor.
        child<QPushButton>(tasks, "runControlButton")->click();
        QWidget* runControl = child<QWidget>(tasks, "runControlWindow");
        settle();
        save(*runControl, out + "/tasks-run-control.png");
        save(tasks, out + "/tasks-run-control-problem.png");
        // Drops the unsaved edits before the editor is destroyed at the end of the block.
        tasks.discardChanges();
    }
    {
        LogViewer log(nullptr);
        log.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "");
        log.show();
        // Waits up to 1000 × 20 ms, about 20 s, for the log to finish loading.
        for (int i = 0; i < 1000 && log.loading(); ++i) {
            QThread::msleep(20);
            QApplication::processEvents();
        }
        save(log, out + "/log.png");
        log.runGrid_->selectRow(5);
        // Selects a row and filters the task id column to 4, for a picture of a single task's
        // runs.
        log.filterHeader_->setFilterText(LogModel::TaskId, "4");
        save(log, out + "/log-task-4.png");
    }
    return 0;
}
