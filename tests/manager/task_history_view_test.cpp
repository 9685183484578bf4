// The History view of a task, opened from the task editor on the editor's
// own database: its changes newest first, and the columns of the chosen one.
#include "manager/task_history_view.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

#include "common/errors.h"
#include "db_windows_fixture.h"
#include "manager/task_editor.h"
#include "manager/task_grid_model.h"
#include "manager/task_model.h"
#include "named_child.h"
#include "when_modal.h"

namespace tavrix {

namespace {

// Reads one column across every row of a grid, with an empty string for any cell that has no item,
// so that a whole column can be compared with one QStringList.
QStringList rowTexts(const QTableWidget* grid, int column) {
    QStringList texts;
    for (int row = 0; row < grid->rowCount(); ++row)
        texts << (grid->item(row, column) ? grid->item(row, column)->text() : QString());
    return texts;
}

// A Qt test class: QTest::qExec runs each private slot as one test case.
class TaskHistoryViewTest : public QObject {
    Q_OBJECT

  private slots:
    // History in the editor opens the view on the current task; its grid
    // lists the changes newest first, and the lower grid the columns of the
    // chosen change, the password only as ***.
    void historyOfTheCurrentTaskOpensFromTheEditor() {
        // Task 2 is added and then updated, so the audit records two changes for it, and the view
        // lists them newest first as update, insert.
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addTask(2, "Отчёт");
        // This update is the newest change. It sets TASK_ACTIVE from 0 to 1 and sets a password
        // where there was none, so the view must show the old value as (null) and the new one
        // masked as ***.
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1, SMTPPassword = 'secret' where ID = 2");
        TaskEditor editor(nullptr);
        editor.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        // The editor is shown because isVisible is false for a child of a hidden window.
        editor.show();
        QVERIFY(child<QPushButton>(editor, "historyButton")->isVisible());
        QCOMPARE(child<QPushButton>(editor, "historyButton")->text(), QString("History"));
        // locate maps the task id to its model row. Making that row current in the grid makes task
        // 2 the editor's current task, and the History action opens that task.
        const int row = child<TaskModel>(editor, "tasks")->locate(2);
        QVERIFY(row >= 0);
        auto* gridModel = child<TaskGridModel>(editor, "taskGridModel");
        child<QTableView>(editor, "taskGrid")->setCurrentIndex(gridModel->index(row, TaskGridModel::Name));
        QCOMPARE(editor.currentRow(), row);

        QStringList actions, columns, oldValues, newValues;
        QString summary, title;
        // The callback runs while the view is shown modally. It only records texts and then clicks
        // close, and the checks follow trigger; ran() makes a view that never opened fail instead
        // of comparing empty lists.
        WhenModal<TaskHistoryView> whenShown([&](TaskHistoryView* view) {
            auto* changes = child<QTableWidget>(*view, "changeGrid");
            actions = rowTexts(changes, 1);
            // Choosing row 0, the newest change, fills the column grid with that change's columns.
            changes->setCurrentCell(0, 0);
            auto* values = child<QTableWidget>(*view, "columnGrid");
            columns = rowTexts(values, 0);
            oldValues = rowTexts(values, 1);
            newValues = rowTexts(values, 2);
            summary = child<QLabel>(*view, "summaryLabel")->text();
            title = view->windowTitle();
            child<QPushButton>(*view, "closeButton")->click();
        });
        child<QAction>(editor, "historyAction")->trigger();
        QVERIFY(whenShown.ran());
        QCOMPARE(title, QString("Task History: task 2"));
        QCOMPARE(actions, QStringList({"update", "insert"}));
        QCOMPARE(summary, QString("2 changes, the newest first"));
        QCOMPARE(columns, QStringList({"TASK_ACTIVE", "SMTPPassword"}));
        QCOMPARE(oldValues, QStringList({"0", "(null)"}));
        QCOMPARE(newValues, QStringList({"1", "***"}));
    }

    // Shown directly: a task's name in Cyrillic reads right, a task without
    // changes says so, and tables without the audit refuse to open.
    void namesReadRightAndAnEmptyHistorySaysSo() {
        DbWindowsFixture db;
        db.addTask(2, "Отчёт");
        {
            TaskHistoryView view(nullptr);
            view.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                   "2");
            auto* values = child<QTableWidget>(view, "columnGrid");
            // No change is chosen here, yet the column grid is filled. The insert's new values
            // hold the Cyrillic name unchanged.
            QVERIFY(rowTexts(values, 2).contains("Отчёт"));
            QVERIFY(rowTexts(values, 0).contains("NAME"));
            // first() needs at least one row, and the insert of task 2 provides it.
            QVERIFY(!rowTexts(child<QTableWidget>(view, "changeGrid"), 2).first().isEmpty());
        }
        {
            TaskHistoryView view(nullptr);
            // Task 7 was never added, so it has no recorded changes and both grids stay empty.
            view.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                   "7");
            QCOMPARE(child<QTableWidget>(view, "changeGrid")->rowCount(), 0);
            QCOMPARE(child<QTableWidget>(view, "columnGrid")->rowCount(), 0);
            QCOMPARE(child<QLabel>(view, "summaryLabel")->text(),
                     QString("No changes of this task are recorded."));
        }
        // Once the audit trigger and table are gone, opening the view must throw UserError rather
        // than show an empty history.
        db.execute("drop trigger SHD$TASKS_AUDIT");
        db.execute("drop table SHD$TASKS_AUDIT");
        TaskHistoryView view(nullptr);
        QVERIFY_THROWS_EXCEPTION(UserError,
                                 view.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(),
                                                        DbWindowsFixture::password(), "2"));
    }
};

}  // namespace

// Runs this suite and returns the result of qExec, which is zero when every slot passed.
int runTaskHistoryViewTests(int argc, char** argv) {
    TaskHistoryViewTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "task_history_view_test.moc"
