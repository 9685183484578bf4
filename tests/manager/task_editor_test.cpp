/*
 * Qt tests of the task editor window, run against a database the `DbWindowsFixture` prepares.
 * `TestEditor` answers the file and folder choosers from its own fields and never asks before
 * deleting. `Editor` opens one on the fixture and shows it without blocking, with a `ModalGuard`
 * that takes the message boxes a test expects. `Tasks` reads the `TaskModel` child found by object
 * name. The tests find widgets by object name with `child<>` and emit the user signals
 * (`activated`, `textEdited`) the editor reacts to. They then check model values, widget state and
 * rows of SHD$TASKS read back through SQL. Most tests end with `VERIFY_MODALS` on their guard.
 */
#include "manager/task_editor.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>

#include "common/errors.h"
#include "common/task_kinds.h"
#include "config/smtp_password.h"
#include "db_windows_fixture.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/display.h"
#include "manager/log_viewer.h"
#include "manager/manager_application.h"
#include "manager/run_now_watcher.h"
#include "manager/task_code_panel.h"
#include "manager/task_column_id.h"
#include "manager/task_grid_model.h"
#include "manager/task_model.h"
#include "manager/task_schedule_panel.h"
#include "manager/win1251.h"
#include "mnemonics.h"
#include "modal_guard.h"
#include "named_child.h"
#include "schema/schema_installer.h"
#include "tasks/task_rules.h"
#include "tests/support/private_server.h"
#include "when_modal.h"

namespace tavrix {

namespace {

// The editor with its choosers answered by the test.
class TestEditor : public TaskEditor {
  public:
    using TaskEditor::TaskEditor;
    // Path that `selectCodeFile` returns; set by a test before it clicks the load button.
    QString codeFile;
    // Folder that `selectDirectory` returns, whatever folder the editor passes in.
    QString directory;

  protected:
    QString selectCodeFile() override { return codeFile; }
    QString selectDirectory(const QString&) override { return directory; }
    // Deleting never shows a question, so deleting adds nothing the guard must expect.
    bool confirmDelete() override { return true; }
};

// The task model as seen from the editor's current task.
struct Tasks {
    // Held by reference: a `Tasks` must not outlive the editor it was made from.
    TaskEditor& window;
    // Looked up by the object name "tasks" on each call, so it always reaches the editor's current
    // model.
    TaskModel& model() const { return *child<TaskModel>(window, "tasks"); }
    QVariant value(const QString& field) const { return value(currentRow(), field); }
    // `value(field)` above reads the editor's current row.
    QVariant value(int row, const QString& field) const { return model().value(row, field); }
    int currentRow() const { return window.currentRow(); }
    int recordCount() const { return model().recordCount(); }
    int locate(qlonglong id) const { return model().locate(id); }
    // True while any row is inserted, changed or deleted and not yet saved.
    bool updatesPending() const { return model().updatesPending(); }
    // Ends the current task's edit, as leaving it does.
    void post() { window.finishCurrentTask(); }
    // The status of the current row, such as `Inserted` for a task not yet saved.
    TaskModel::RowStatus rowStatus() const { return model().rowStatus(currentRow()); }
};

// An editor open on the fixture's database, shown (not modally).
struct Editor {
    // Pass `guarded` as false when a test answers a window itself, as the log test does with
    // `WhenModal`. The empty last argument is passed as it stands.
    explicit Editor(DbWindowsFixture& db, bool guarded = true) {
        // The guard is made before connecting, so boxes shown while the editor opens are already
        // covered.
        if (guarded) guard = std::make_unique<ModalGuard>();
        window.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        // `show`, not `exec`, so the test goes on while the window is open and can check
        // `isVisible` later.
        window.show();
    }
    Tasks tasks() { return Tasks{window}; }
    // The grid's model, found by the object name "taskGridModel".
    TaskGridModel& grid() { return *child<TaskGridModel>(window, "taskGridModel"); }
    // As chosen: the list moves and says the user picked the item.
    void choose(QComboBox* combo, int key) {
        // `findData` matches the item data, which holds the stored value. It returns -1 when no
        // item matches, and the `QVERIFY` then fails the test.
        const int index = combo->findData(key);
        QVERIFY(index >= 0);
        combo->setCurrentIndex(index);
        // `setCurrentIndex` alone does not emit `activated`, the signal Qt keeps for user choices,
        // so it is emitted by hand.
        emit combo->activated(index);
    }
    void chooseSchedule(ScheduleKind kind) {
        choose(child<QComboBox>(window, "scheduleTypeCombo"), storedValue(kind));
    }
    void chooseCode(TaskKind kind) { choose(child<QComboBox>(window, "codeTypeCombo"), storedValue(kind)); }
    // As typed: the field changes and says the user edited it.
    void type(QLineEdit* edit, const QString& text) {
        edit->setText(text);
        // `setText` does not emit `textEdited`, which Qt emits only for user typing, so it is
        // emitted by hand.
        emit edit->textEdited(text);
    }
    void goTo(qlonglong id) {
        // `locate` maps a task ID to its model row, or below 0 when there is none.
        const int row = tasks().locate(id);
        QVERIFY(row >= 0);
        // The editor follows the grid's current row, so moving the grid's index on the Name column
        // selects the task.
        child<QTableView>(window, "taskGrid")->setCurrentIndex(grid().index(row, TaskGridModel::Name));
        // Checks that the editor's current row followed the grid.
        QCOMPARE(tasks().currentRow(), row);
    }
    QList<qlonglong> shownIds() {
        QList<qlonglong> ids;
        // The Id column's edit role gives the raw number, not display text.
        for (int row = 0; row < grid().rowCount(); ++row)
            ids << grid().index(row, TaskGridModel::Id).data(Qt::EditRole).toLongLong();
        return ids;
    }
    // A row's name shown in `kChangedRowText` marks a task with changes not yet saved.
    bool blue(int row) {
        return grid().index(row, TaskGridModel::Name).data(Qt::ForegroundRole).value<QColor>() ==
               kChangedRowText;
    }
    // Boxes the test expects are told to it; any other fails the test.
    std::unique_ptr<ModalGuard> guard;
    // Declared after `guard`, so the window is destroyed first, while the guard still exists.
    TestEditor window{nullptr};
};

bool isRed(const QWidget* field) {
    // The editor paints a field it refuses with exactly this base colour.
    return field->palette().color(QPalette::Base) == QColor(255, 170, 170);
}

// Tasks 1 to 3 named "Task n"; new tasks get IDs from 11 on.
void addThreeTasks(DbWindowsFixture& db) {
    // The tasks are named "Task 1", "Task 2" and "Task 3", which `names` and several tests read
    // back.
    for (int id : {1, 2, 3}) db.addTask(id, QString("Task %1").arg(id));
    // With the generator at 10, the first new task draws ID 11, which tests such as the
    // unsaved-changes one expect.
    db.execute("set generator Gen_Shd$Tasks_Id to 10");
}

std::string names(DbWindowsFixture& db) {
    // Yields, for example, "1=Task 1,2=Task 2,3=Task 3": ID order comes from the ordered subquery.
    return db.scalar("select list(ID || '=' || NAME, ',') from (select ID, NAME from SHD$TASKS order by ID)");
}

}  // namespace

class TaskEditorTest : public QObject {
    Q_OBJECT

  private slots:
    // A new task starts inactive, from today to a year on, and without an ID. Posting it draws the
    // next generator value, and saving writes every default.
    void aNewTaskHasItsDefaultsAndAGeneratorId() {
        DbWindowsFixture db;
        // A task with a negative ID stays out of the grid, so only task 1 is shown below.
        db.addTask(-1, "hidden housekeeping");
        db.addTask(1, "Existing");
        // The generator at 40 makes the new task's ID 41.
        db.execute("set generator Gen_Shd$Tasks_Id to 40");
        Editor editor(db);
        QCOMPARE(editor.shownIds(), QList<qlonglong>({1}));

        child<QAction>(editor.window, "newTaskAction")->trigger();
        Tasks tasks = editor.tasks();
        // The new row counts as inserted before anything is typed.
        QCOMPARE(tasks.rowStatus(), TaskModel::RowStatus::Inserted);
        // Today as a day count from `DateTime`, which the model stores FIRST_RUN as.
        const double today = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart().days();
        QCOMPARE(tasks.value("FIRST_RUN").toDouble(), today);
        // The default end is exactly 365 days after the first run.
        QCOMPARE(tasks.value("END_RUN").toDouble(), today + 365);
        QCOMPARE(tasks.value("TASK_ACTIVE").toInt(), 0);
        QCOMPARE(tasks.value("DATE_INTERVAL").toInt(), 1);
        QCOMPARE(tasks.value("TIME_INTERVAL").toDouble(), 0.0);
        QCOMPARE(tasks.value("ABSOLUTE_TIME").toDouble(), 0.0);
        // No ID until the task is posted and no SH_TYPE until a schedule is chosen, so both read
        // as invalid `QVariant`s.
        QVERIFY(!tasks.value("ID").isValid());
        QVERIFY(!tasks.value("SH_TYPE").isValid());
        QVERIFY(child<QRadioButton>(editor.window, "dayOfMonthRadio")->isChecked());
        // A mask of 0 means no month is checked.
        QCOMPARE(TaskSchedulePanel::monthMask(child<QListWidget>(editor.window, "monthList")), 0);
        // The null entry at the end is skipped by the `if (panel)` check.
        for (QWidget* panel :
             {child<QFrame>(editor.window, "eventPanel"), child<QFrame>(editor.window, "intervalPanel"),
              child<QFrame>(editor.window, "daysPanel"), child<QFrame>(editor.window, "weeksPanel"),
              child<QFrame>(editor.window, "monthsPanel"), static_cast<QFrame*>(nullptr)}) {
            if (panel) QVERIFY2(panel->isHidden(), qPrintable(panel->objectName()));
        }
        // The backup switch stays hidden until the task is a File task.
        QVERIFY(child<QCheckBox>(editor.window, "backupCheck")->isHidden());
        QCOMPARE(child<QDateEdit>(editor.window, "firstRunEdit")->date(), QDate::currentDate());
        QCOMPARE(child<QDateEdit>(editor.window, "lastRunEdit")->date(), QDate::currentDate().addDays(365));

        // A Cyrillic name checks that non-ASCII text is stored and read back unchanged.
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), QString::fromUtf8("Ночная выгрузка"));
        editor.chooseSchedule(ScheduleKind::Days);
        // Choosing Days shows the days panel.
        QVERIFY(!child<QFrame>(editor.window, "daysPanel")->isHidden());
        editor.chooseCode(TaskKind::File);
        // Choosing File shows the backup switch.
        QVERIFY(!child<QCheckBox>(editor.window, "backupCheck")->isHidden());

        // Posting ends the edit and draws ID 41 from the generator.
        tasks.post();
        QCOMPARE(tasks.value("ID").toLongLong(), 41LL);
        // `gen_id(..., 0)` reads the generator without advancing it, so 41 shows that exactly one
        // value was drawn.
        QCOMPARE(db.scalar("select gen_id(Gen_Shd$Tasks_Id, 0) from rdb$database"), std::string("41"));
        // The row stays blue until it is saved.
        QVERIFY(editor.blue(tasks.currentRow()));
        editor.window.saveChanges();
        QVERIFY(!tasks.updatesPending());
        QVERIFY(!editor.blue(tasks.currentRow()));
        QCOMPARE(db.scalarText("select NAME from SHD$TASKS where ID = 41"),
                 QString::fromUtf8("Ночная выгрузка"));
        // The columns read back show that Days is stored as SH_TYPE 2 and File as TASK_TYPE 2.
        // They also show DATE_INTERVAL and DAY_OR_WEEK as 1, both times as zero, and a span of 365
        // days starting today.
        QCOMPARE(
            db.scalar(
                "select SH_TYPE || ' ' || TASK_ACTIVE || ' ' || DATE_INTERVAL || ' ' || DAY_OR_WEEK || ' ' "
                "|| TIME_INTERVAL || ' ' || ABSOLUTE_TIME || ' ' || (END_RUN - FIRST_RUN) || ' ' || "
                "iif(FIRST_RUN = CURRENT_DATE, 'today', 'other') || ' ' || TASK_TYPE from SHD$TASKS where ID "
                "= 41"),
            std::string("2 0 1 1 00:00:00.0000 00:00:00.0000 365 today 2"));
        // Saving the new task leaves exactly one SHD$LAST row with its ID.
        QCOMPARE(db.count("SHD$LAST", "ID = 41"), 1LL);
        // No month was checked, and MONTHS reads back as an empty result.
        QCOMPARE(db.scalar("select MONTHS from SHD$TASKS where ID = 41"), std::string());
        // Fails if any box appeared that the test did not expect.
        VERIFY_MODALS(*editor.guard);
    }

    // Values as entered, then as stored: an interval under a minute becomes a
    // minute; a monthly task in week-day mode counts at most 4 either way.
    void schedulesAreNormalisedWhenStored() {
        // One new task per case; the cases are saved together and read back column by column.
        struct Case {
            ScheduleKind schedule;
            QTime interval;
            bool dayOfWeek;
            int dayOfMonth;
            const char* stored;  // TIME_INTERVAL of an interval task, DAY_OF_MONTH of a monthly one
            // Expected text of the sign label for a monthly case; interval cases leave it null and
            // it is not checked.
            const char* sign;
        };
        // Interval: 30 s and 0 s both store 00:01:00, while 2:30 is kept. In week-day mode the
        // monthly day is clamped, 7 to 4 and -9 to -4. In day-of-month mode 10 and -9 are kept as
        // entered, and 0 shows "INVALID!!!".
        const Case cases[] = {
            {ScheduleKind::Interval, QTime(0, 0, 30), false, 1, "00:01:00", nullptr},
            {ScheduleKind::Interval, QTime(0, 0, 0), false, 1, "00:01:00", nullptr},
            {ScheduleKind::Interval, QTime(0, 1, 0), false, 1, "00:01:00", nullptr},
            {ScheduleKind::Interval, QTime(2, 30, 0), false, 1, "02:30:00", nullptr},
            {ScheduleKind::Months, QTime(), true, 7, "4", "from START"},
            {ScheduleKind::Months, QTime(), true, -9, "-4", "from END"},
            {ScheduleKind::Months, QTime(), true, 3, "3", "from START"},
            {ScheduleKind::Months, QTime(), false, 10, "10", "from START"},
            {ScheduleKind::Months, QTime(), false, -9, "-9", "from END"},
            {ScheduleKind::Months, QTime(), false, 0, "0", "INVALID!!!"},
        };
        DbWindowsFixture db;
        Editor editor(db);
        QList<qlonglong> ids;
        for (const Case& c : cases) {
            child<QAction>(editor.window, "newTaskAction")->trigger();
            editor.chooseSchedule(c.schedule);
            if (c.schedule == ScheduleKind::Interval)
                child<QTimeEdit>(editor.window, "intervalEdit")->setTime(c.interval);
            if (c.schedule == ScheduleKind::Months) {
                // The mode is chosen before the day, so the spin value is set and judged in that
                // mode.
                child<QRadioButton>(editor.window, c.dayOfWeek ? "dayOfWeekRadio" : "dayOfMonthRadio")
                    ->click();
                child<QSpinBox>(editor.window, "dayOfMonthSpin")->setValue(c.dayOfMonth);
                // Positive days count "from START", negative "from END", and 0 is labelled
                // invalid.
                QCOMPARE(child<QLabel>(editor.window, "dayOfMonthSignLabel")->text(), QString(c.sign));
                // Called by hand so the week-day combo's visibility is up to date before it is
                // checked.
                editor.window.updateWeekDayChoice();
                // The monthly week-day combo shows only in week-day mode.
                QCOMPARE(child<QComboBox>(editor.window, "monthsWeekDayCombo")->isHidden(), !c.dayOfWeek);
            }
            // Posting ends this task's edit, so the next new task gets a row of its own; its drawn
            // ID is kept for the checks below.
            editor.tasks().post();
            ids << editor.tasks().value("ID").toLongLong();
        }
        // One save writes all ten tasks.
        editor.window.saveChanges();
        for (int i = 0; i < ids.size(); ++i) {
            const std::string column =
                cases[i].schedule == ScheduleKind::Interval ? "TIME_INTERVAL" : "DAY_OF_MONTH";
            // The column read back depends on the case: TIME_INTERVAL for an interval task,
            // DAY_OF_MONTH for a monthly one.
            const std::string stored =
                db.scalar("select " + column + " from SHD$TASKS where ID = " + std::to_string(ids[i]));
            // On failure the message names the case index, the expected value and the stored
            // value.
            QVERIFY2(
                stored == cases[i].stored,
                qPrintable(
                    QString("case %1: %2 stored as %3").arg(i).arg(cases[i].stored).arg(stored.c_str())));
        }
        VERIFY_MODALS(*editor.guard);
    }

    // A monthly task without a day is shown without one, and a task made
    // monthly without a day starts on the first of the month.
    void theDayOfMonthShowsWhatIsStored() {
        DbWindowsFixture db;
        // Monthly with DAY_OF_MONTH left NULL.
        db.addTask(1, "No day", storedValue(ScheduleKind::Months));
        db.addTask(2, "Day 5", storedValue(ScheduleKind::Months), "DAY_OF_MONTH", "5");
        db.addTask(3, "Daily", storedValue(ScheduleKind::Days));
        db.execute("set generator Gen_Shd$Tasks_Id to 10");
        Editor editor(db);
        TaskEditor& window = editor.window;
        // At its minimum the spin shows "none", so its text, not its value, tells a stored NULL
        // from a day.
        QSpinBox* day = child<QSpinBox>(window, "dayOfMonthSpin");
        const struct {
            qlonglong id;
            const char* shown;
            const char* sign;
        } shownCases[] = {{1, "none", ""}, {2, "5", "from START"}};
        for (const auto& c : shownCases) {
            editor.goTo(c.id);
            QCOMPARE(day->text(), QString(c.shown));
            QCOMPARE(child<QLabel>(window, "dayOfMonthSignLabel")->text(), QString(c.sign));
        }
        // Task 3 is daily; making it monthly gives it day 1, as the final check shows.
        editor.goTo(3);
        editor.chooseSchedule(ScheduleKind::Months);
        // A new task made monthly starts on day 1.
        child<QAction>(window, "newTaskAction")->trigger();
        editor.chooseSchedule(ScheduleKind::Months);
        QCOMPARE(day->text(), QString("1"));
        // Task 1 had no day; going through Days and back to Months gives it day 1.
        editor.goTo(1);
        editor.chooseSchedule(ScheduleKind::Days);
        editor.chooseSchedule(ScheduleKind::Months);
        QCOMPARE(day->text(), QString("1"));
        // Task 2 has day 5, which survives the same round trip.
        editor.goTo(2);
        editor.chooseSchedule(ScheduleKind::Days);
        editor.chooseSchedule(ScheduleKind::Months);
        QCOMPARE(day->text(), QString("5"));  // a day of its own is kept
        // Setting the minimum shows "none" again and stores NULL.
        day->setValue(day->minimum());
        QCOMPARE(day->text(), QString("none"));
        window.saveChanges();
        // The expected "1:1,2:-,3:1,11:1" reads: tasks 1, 3 and the new 11 got day 1, and task 2,
        // set to none, stored NULL (shown as "-").
        QCOMPARE(db.scalar("select list(ID || ':' || coalesce(DAY_OF_MONTH, '-'), ',') from "
                           "(select ID, DAY_OF_MONTH from SHD$TASKS order by ID)"),
                 std::string("1:1,2:-,3:1,11:1"));
        VERIFY_MODALS(*editor.guard);
    }

    // An active task that could never run names the problem beside its field
    // and keeps OK disabled, until mended or made inactive.
    void aScheduleThatCouldNeverRunIsNamedAndRefused() {
        // Each case starts from a runnable active task, makes it unrunnable with `spoil`, then
        // either repairs it with `mend` or makes it inactive. In both ways the problem label must
        // hide and OK must save.
        struct Case {
            const char* what;
            ScheduleKind kind;
            // Extra columns for the inserted task beyond TASK_CODE; `values` lists their values in
            // the same order.
            const char* columns;  // beyond an active task with code
            const char* values;
            TaskField field;
            int spot;  // which of the field's labels: the weekly or the monthly week day
            // `spoil` makes the task one that could never run; `mend` makes it runnable again
            // while it stays active.
            void (*spoil)(Editor&);
            void (*mend)(Editor&);
        };
        // For example, "day of month 0" stores day 5, spoils it with 0 and mends it with -1, a day
        // counted from the end. "Weekly without a week day" is stored without one, so its `spoil`
        // only types a name to make the editor check it.
        const Case cases[] = {
            {"day of month 0", ScheduleKind::Months, "MONTHS, DAY_OF_MONTH", "4095, 5", TaskField::DayOfMonth,
             0, [](Editor& e) { child<QSpinBox>(e.window, "dayOfMonthSpin")->setValue(0); },
             [](Editor& e) { child<QSpinBox>(e.window, "dayOfMonthSpin")->setValue(-1); }},
            {"no month", ScheduleKind::Months, "MONTHS, DAY_OF_MONTH", "1, 5", TaskField::Months, 0,
             [](Editor& e) {
                 // MONTHS 1 has only item 0 checked, so unchecking it leaves no month.
                 child<QListWidget>(e.window, "monthList")->item(0)->setCheckState(Qt::Unchecked);
             },
             [](Editor& e) {
                 // Checking any other month makes the schedule runnable again.
                 child<QListWidget>(e.window, "monthList")->item(5)->setCheckState(Qt::Checked);
             }},
            {"first run after last run", ScheduleKind::Days, "", "", TaskField::LastRun, 0,
             [](Editor& e) {
                 // A last run of yesterday puts the last run before the first run.
                 child<QDateEdit>(e.window, "lastRunEdit")->setDate(QDate::currentDate().addDays(-1));
             },
             [](Editor& e) { child<QDateEdit>(e.window, "lastRunEdit")->setDate(QDate::currentDate()); }},
            {"weekly without a week day", ScheduleKind::Weeks, "", "", TaskField::WeekDay, 0,
             [](Editor& e) { e.type(child<QLineEdit>(e.window, "nameEdit"), "Weekly"); },
             [](Editor& e) { e.choose(child<QComboBox>(e.window, "weeksWeekDayCombo"), 1); }},
            {"monthly by week day without one", ScheduleKind::Months, "MONTHS, DAY_OF_MONTH", "4095, 1",
             TaskField::WeekDay, 1,
             [](Editor& e) { child<QRadioButton>(e.window, "dayOfWeekRadio")->click(); },
             [](Editor& e) { e.choose(child<QComboBox>(e.window, "monthsWeekDayCombo"), 5); }},
            {"no code", ScheduleKind::Interval, "", "", TaskField::Code, 0,
             [](Editor& e) { child<QPlainTextEdit>(e.window, "codeEdit")->setPlainText(""); },
             [](Editor& e) {
                 // Any non-empty code counts as code.
                 child<QPlainTextEdit>(e.window, "codeEdit")->setPlainText("select 1 from rdb$database");
             }},
        };
        // Each case runs twice: once mended and once made inactive, each on a fresh database.
        for (const Case& c : cases) {
            const QString what(c.what);
            for (const bool byInactive : {false, true}) {
                DbWindowsFixture db;
                // The ", " separator is added only when the case has extra columns, so an empty
                // `columns` gives just TASK_CODE.
                db.addTask(1, "Checked", storedValue(c.kind), std::string("TASK_CODE") + (*c.columns ? ", " : "") + c.columns,
                           std::string("'execute procedure P'") + (*c.values ? ", " : "") + c.values);
                // Every case starts from an active task, because only active tasks are checked.
                db.execute("update SHD$TASKS set TASK_ACTIVE = 1");
                Editor editor(db);
                TaskEditor& window = editor.window;
                // `spot` picks between the weekly and the monthly week-day labels of the same
                // field.
                QLabel* label = window.problemLabel(c.field, c.spot);
                QVERIFY2(label, c.what);
                c.spoil(editor);
                // Refreshes the week-day choice so the label reflects the spoiled state before it
                // is checked.
                window.updateWeekDayChoice();
                QVERIFY2(!label->isHidden(), c.what);
                QVERIFY2(!label->text().isEmpty(), c.what);
                // OK stays disabled as long as a problem is shown.
                QVERIFY2(!child<QAction>(window, "okAction")->isEnabled(), c.what);
                if (byInactive) {
                    // Unchecking Active removes the problem without changing the spoiled value.
                    child<QCheckBox>(window, "activeCheck")->click();
                } else {
                    c.mend(editor);
                }
                QVERIFY2(label->isHidden(), qPrintable(what + (byInactive ? ", inactive" : ", mended")));
                QVERIFY2(child<QAction>(window, "okAction")->isEnabled(), c.what);
                // With the problem gone, OK saves and closes the window.
                child<QPushButton>(window, "okButton")->click();
                QVERIFY2(!window.isVisible(), c.what);
                // TASK_ACTIVE shows which way the problem went away: 0 when made inactive, 1 when
                // mended.
                QCOMPARE(db.scalar("select TASK_ACTIVE from SHD$TASKS"), std::string(byInactive ? "0" : "1"));
                VERIFY_MODALS(*editor.guard);
            }
        }
    }

    // OK looks at every changed task, not only at the one shown.
    void okShowsAChangedTaskThatCouldNeverRun() {
        // Both tasks are interval tasks without code and start inactive, as the final sum of 0
        // confirms.
        DbWindowsFixture db;
        db.addTask(1, "Broken", storedValue(ScheduleKind::Interval));
        db.addTask(2, "Fine", storedValue(ScheduleKind::Interval));
        Editor editor(db);
        editor.goTo(1);
        // Activating a task without code makes it one that could never run.
        child<QCheckBox>(editor.window, "activeCheck")->click();  // active without code
        QVERIFY(!child<QAction>(editor.window, "okAction")->isEnabled());
        editor.goTo(2);
        // On task 2, which is fine, OK is enabled; the check on clicking it still covers every
        // changed task.
        QVERIFY(child<QAction>(editor.window, "okAction")->isEnabled());
        child<QPushButton>(editor.window, "okButton")->click();
        // OK keeps the window open and moves back to task 1 instead of saving.
        QVERIFY(editor.window.isVisible());
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 1LL);
        QVERIFY(!editor.window.problemLabel(TaskField::Code)->isHidden());
        // Nothing was saved, so neither task is active in the database.
        QCOMPARE(db.scalar("select sum(TASK_ACTIVE) from SHD$TASKS"), std::string("0"));
        VERIFY_MODALS(*editor.guard);
    }

    // NEXT_TIME of NEVER is no date: "on event" for an event task, "never"
    // otherwise, on red for an active task.
    void theGridSaysWhenATaskWillNeverRun() {
        DbWindowsFixture db;
        db.addTask(1, "Daily", storedValue(ScheduleKind::Days));
        db.addTask(2, "Weekly, no day", storedValue(ScheduleKind::Weeks));
        db.addTask(3, "On event", storedValue(ScheduleKind::Event), "EVENT_NAME", "'GO'");
        db.addTask(4, "Inactive, no day", storedValue(ScheduleKind::Weeks));
        // Tasks 1 to 3 become active with code; task 4 stays inactive.
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1, TASK_CODE = 'select 1 from rdb$database' where ID < 4");
        Editor editor(db);
        const struct {
            qlonglong id;
            const char* text;  // empty: a date
            bool red;
        } cases[] = {{1, "", false}, {2, "never", true}, {3, "on event", false}, {4, "never", false}};
        for (const auto& c : cases) {
            const QModelIndex next = editor.grid().index(editor.tasks().locate(c.id), TaskGridModel::NextRun);
            const QString text = next.data().toString();
            // An empty expected text means a date is expected instead, checked by the pattern
            // below.
            if (*c.text)
                QCOMPARE(text, QString(c.text));
            else
                QVERIFY2(QRegularExpression("^\\d\\d\\.\\d\\d\\.20\\d\\d \\d\\d:\\d\\d$").match(text).hasMatch(),
                         qPrintable(text));
            // Only an active task that would never run gets `kFailedFieldBackground`.
            QCOMPARE(next.data(Qt::BackgroundRole).value<QColor>() == kFailedFieldBackground, c.red);
        }
        VERIFY_MODALS(*editor.guard);
    }

    void januaryAndDecemberAreMonths2049() {
        DbWindowsFixture db;
        // The schedule is given as the stored value 2, the same value Days is stored as in the
        // first test.
        db.addTask(1, "Other", 2);
        db.execute("set generator Gen_Shd$Tasks_Id to 10");
        Editor editor(db);
        child<QAction>(editor.window, "newTaskAction")->trigger();
        editor.chooseSchedule(ScheduleKind::Months);
        QVERIFY(!child<QFrame>(editor.window, "monthsPanel")->isHidden());
        // Item 0 adds bit 1 and item 11 adds bit 2048, so the mask is 1 + 2048 = 2049.
        child<QListWidget>(editor.window, "monthList")->item(0)->setCheckState(Qt::Checked);
        child<QListWidget>(editor.window, "monthList")->item(11)->setCheckState(Qt::Checked);
        QCOMPARE(editor.tasks().value("MONTHS").toInt(), 2049);
        // Leaving the new task posts it; task 1 then shows its own mask of 0.
        editor.goTo(1);  // stores the new task
        QCOMPARE(TaskSchedulePanel::monthMask(child<QListWidget>(editor.window, "monthList")), 0);
        // The new task drew ID 11 from the generator set to 10.
        editor.goTo(11);
        QCOMPARE(TaskSchedulePanel::monthMask(child<QListWidget>(editor.window, "monthList")), 2049);
        editor.window.saveChanges();
        // The mask is stored as the plain integer 2049.
        QCOMPARE(db.scalar("select MONTHS from SHD$TASKS where ID = 11"), std::string("2049"));
    }

    // A File task that transfers by ftp needs both temporary folders; the same
    // code in an SQL task needs nothing.
    void okWaitsForTheTemporaryFoldersOfAnFtpFileTask() {
        DbWindowsFixture db;
        db.addTask(1, "Transfer", 2);
        Editor editor(db);
        TaskEditor& window = editor.window;
        // A File task whose code is an ftp address shows the folder panel and needs both temporary
        // folders.
        editor.chooseCode(TaskKind::File);
        child<QPlainTextEdit>(window, "codeEdit")->setPlainText("ftp://files.example/outbox");
        QVERIFY(!child<QFrame>(window, "folderPanel")->isHidden());
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "okButton")->isEnabled());
        QVERIFY(isRed(child<QLineEdit>(window, "scriptFolderEdit")));
        QVERIFY(isRed(child<QLineEdit>(window, "doneFolderEdit")));

        // The chooser's answer goes into ScriptDir when the folder button is clicked.
        editor.window.directory = "/var/tmp/outbox";
        child<QPushButton>(window, "scriptFolderButton")->click();
        // The chosen folder reaches the model.
        QCOMPARE(editor.tasks().value("ScriptDir").toString(), QString("/var/tmp/outbox"));
        QVERIFY(!isRed(child<QLineEdit>(window, "scriptFolderEdit")));
        // With one folder missing OK stays disabled.
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        editor.type(child<QLineEdit>(window, "doneFolderEdit"), "/var/tmp/done");
        QVERIFY(!isRed(child<QLineEdit>(window, "doneFolderEdit")));
        // Filling the second folder, here by typing, enables OK.
        QVERIFY(child<QAction>(window, "okAction")->isEnabled());

        // Emptying a folder again disables OK.
        editor.type(child<QLineEdit>(window, "scriptFolderEdit"), "");
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        // As an SQL task the folders are hidden and no longer required, so OK is enabled with the
        // field still empty.
        editor.chooseCode(TaskKind::Sql);
        QVERIFY(child<QFrame>(window, "folderPanel")->isHidden());
        QVERIFY(!isRed(child<QLineEdit>(window, "scriptFolderEdit")));
        QVERIFY(child<QAction>(window, "okAction")->isEnabled());
        VERIFY_MODALS(*editor.guard);
    }

    // E-mail on: server, account, both addresses and matching passwords. The
    // password is stored encoded and shown decoded.
    void okWaitsForACompleteEMailAccount() {
        DbWindowsFixture db;
        db.addTask(1, "Report");
        db.addTask(2, "Other");
        Editor editor(db);
        TaskEditor& window = editor.window;
        // The e-mail panel stays hidden until sending e-mail is switched on.
        QVERIFY(child<QFrame>(window, "emailPanel")->isHidden());
        child<QCheckBox>(window, "sendEmailCheck")->click();
        QVERIFY(!child<QFrame>(window, "emailPanel")->isHidden());
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        // With e-mail on, all four required fields start red.
        for (QWidget* field :
             {child<QLineEdit>(window, "smtpServerEdit"), child<QLineEdit>(window, "smtpAccountEdit"),
              child<QLineEdit>(window, "senderEdit"), child<QLineEdit>(window, "recipientEdit")})
            QVERIFY2(isRed(field), qPrintable(field->objectName()));
        editor.type(child<QLineEdit>(window, "smtpServerEdit"), "smtp.example.org");
        editor.type(child<QLineEdit>(window, "smtpAccountEdit"), "scheduler");
        editor.type(child<QLineEdit>(window, "senderEdit"), "scheduler@example.org");
        editor.type(child<QLineEdit>(window, "recipientEdit"), "dba@example.org");
        // The four fields are enough for OK; a password is not required.
        QVERIFY(child<QAction>(window, "okAction")->isEnabled());

        editor.type(child<QLineEdit>(window, "smtpPasswordEdit"), QString::fromUtf8("пароль1"));
        // Two different passwords turn both password fields red and disable OK.
        editor.type(child<QLineEdit>(window, "repeatPasswordEdit"), QString::fromUtf8("пароль2"));
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        QVERIFY(isRed(child<QLineEdit>(window, "smtpPasswordEdit")));
        QVERIFY(isRed(child<QLineEdit>(window, "repeatPasswordEdit")));
        // Typing the same text into the repeat field clears both and enables OK.
        editor.type(child<QLineEdit>(window, "repeatPasswordEdit"), QString::fromUtf8("пароль1"));
        QVERIFY(child<QAction>(window, "okAction")->isEnabled());
        QVERIFY(!isRed(child<QLineEdit>(window, "smtpPasswordEdit")) &&
                !isRed(child<QLineEdit>(window, "repeatPasswordEdit")));

        // Back on the record, the repeat field holds the stored password again.
        editor.goTo(2);
        // Task 2 does not send e-mail, so the panel hides there.
        QVERIFY(child<QFrame>(window, "emailPanel")->isHidden());
        editor.goTo(1);
        // The stored password is decoded into both fields when the task is shown again.
        QCOMPARE(child<QLineEdit>(window, "repeatPasswordEdit")->text(), QString::fromUtf8("пароль1"));
        QVERIFY(child<QAction>(window, "okAction")->isEnabled());

        window.saveChanges();
        const std::string stored = db.scalar("select SMTPPassword from SHD$TASKS where ID = 1");
        QVERIFY2(isEncodedSmtpPassword(stored), stored.c_str());
        QVERIFY(stored.starts_with(kSmtpPasswordMarker));
        // Port 0 is the default port; the two-argument decode is the overload the editor's stored
        // value is checked with here.
        const SmtpBinding binding("smtp.example.org", 0, "scheduler");
        // The decoded bytes are compared with the WIN1251 form of the typed password.
        QCOMPARE(decodeSmtpPassword(stored, binding), unicodeToWin1251(QString::fromUtf8("пароль1"), "test"));
        // SEND_EMAIL is 1 and the server is stored as typed.
        QCOMPARE(db.scalar("select SEND_EMAIL || SMTPServer from SHD$TASKS where ID = 1"),
                 std::string("1smtp.example.org"));

        // A new server takes the password along; one copied from another
        // task is not good here, shows empty and must be typed anew.
        editor.goTo(1);
        // A new server makes the editor rebind the password, which then decodes under the new
        // server.
        editor.type(child<QLineEdit>(window, "smtpServerEdit"), "smtp2.example.org");
        window.saveChanges();
        const SmtpBinding moved("smtp2.example.org", 0, "scheduler");
        QCOMPARE(decodeSmtpPassword(db.scalar("select SMTPPassword from SHD$TASKS where ID = 1"), moved),
                 unicodeToWin1251(QString::fromUtf8("пароль1"), "test"));
        // A value encoded for another server is written straight to the row, as if copied from
        // another task.
        db.execute("update SHD$TASKS set SMTPPassword = '" +
                   encodeSmtpPassword("secret", SmtpBinding("smtp.other.org", 0, "scheduler")) +
                   "' where ID = 1");
        // A second editor reads the row anew; the copied value does not decode here, so the field
        // shows empty.
        Editor copied(db);
        copied.goTo(1);
        QCOMPARE(child<QLineEdit>(copied.window, "smtpPasswordEdit")->text(), QString());

        // An old clear password is shown as it is.
        db.execute(
            "update SHD$TASKS set SMTPPassword = 'plain', SEND_EMAIL = 1, SMTPServer = 's', SMTPAccount = "
            "'a', "
            "OwnEmailAddress = 'f', EMailToAddress = 't' where ID = 2");
        // The task shows the clear password as stored, and OK is enabled with all fields filled.
        Editor again(db);
        again.goTo(2);
        QCOMPARE(child<QLineEdit>(again.window, "smtpPasswordEdit")->text(), QString("plain"));
        QVERIFY(child<QAction>(again.window, "okAction")->isEnabled());
        VERIFY_MODALS(*editor.guard);
    }

    // Inserted, changed and deleted tasks are all discarded once the user
    // agrees: Cancel, Esc and the close button ask; saying no keeps the
    // window open with every change.
    void unsavedChangesAreDiscardedOnlyWhenTheUserAgrees_data() {
        // `how` picks Cancel, Esc or closing the window. `question` is the box expected, `answer`
        // the button pressed in it, and `closes` whether the window should end up closed.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        // Cancel and Esc ask whether to discard the changes; closing the window asks whether to
        // save them.
        const QString discard = "Discard the unsaved changes?";
        const QString save = "Do you want to save changes?";
        QTest::newRow("Cancel, Yes") << "Cancel" << discard << int(QMessageBox::Yes) << true;
        QTest::newRow("Cancel, No") << "Cancel" << discard << int(QMessageBox::No) << false;
        QTest::newRow("Esc, Yes") << "Esc" << discard << int(QMessageBox::Yes) << true;
        QTest::newRow("Esc, No") << "Esc" << discard << int(QMessageBox::No) << false;
        // To the save question, No closes without saving and Cancel keeps the window open.
        QTest::newRow("close, No") << "close" << save << int(QMessageBox::No) << true;
        QTest::newRow("close, Cancel") << "close" << save << int(QMessageBox::Cancel) << false;
    }
    void unsavedChangesAreDiscardedOnlyWhenTheUserAgrees() {
        QFETCH(QString, how);
        QFETCH(QString, question);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        DbWindowsFixture db;
        // Before the question the editor holds one renamed task, one deleted task and one new
        // task.
        addThreeTasks(db);
        const std::string before = names(db);
        Editor editor(db);
        editor.goTo(1);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Renamed");
        editor.goTo(2);
        child<QAction>(editor.window, "deleteTaskAction")->trigger();
        child<QAction>(editor.window, "newTaskAction")->trigger();
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Added");
        // The count stays at 3: task 2 is deleted and the new task is added.
        QCOMPARE(editor.shownIds().size(), 3);

        ModalGuard& guard = *editor.guard;
        // The guard answers the expected question with the row's button.
        guard.expect(QMessageBox::Question, question, QMessageBox::StandardButton(answer));
        if (how == "close")
            editor.window.close();
        else if (how == "Esc")
            QTest::keyClick(child<QLineEdit>(editor.window, "nameEdit"), Qt::Key_Escape);
        else
            child<QPushButton>(editor.window, "cancelButton")->click();
        VERIFY_MODALS(guard);
        // Whatever the answer, nothing reaches the database.
        QCOMPARE(names(db), before);
        QCOMPARE(editor.window.isVisible(), !closes);
        // Kept: the changes are still pending and the grid shows 1, 3 and the new 11.
        if (!closes) {
            QVERIFY(editor.tasks().updatesPending());
            QCOMPARE(editor.shownIds(), QList<qlonglong>({1, 3, 11}));
            return;
        }
        // Closed: the dialog is rejected and the model is back to what was read, including task
        // 1's old name.
        QCOMPARE(editor.window.result(), int(QDialog::Rejected));
        QCOMPARE(editor.shownIds(), QList<qlonglong>({1, 2, 3}));
        QVERIFY(!editor.tasks().updatesPending());
        QCOMPARE(editor.tasks().value(0, "NAME").toString(), QString("Task 1"));
    }

    // Without changes the window closes without a question.
    void cancelWithoutChangesClosesAtOnce() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        editor.goTo(2);
        // No box is expected, so any question here fails the test at `VERIFY_MODALS`.
        child<QPushButton>(editor.window, "cancelButton")->click();
        QVERIFY(!editor.window.isVisible());
        VERIFY_MODALS(*editor.guard);
    }

    // Revert Record is there as soon as the current task differs from what
    // was read, and puts it back.
    void revertIsAvailableOnceTheTaskChanges() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        editor.goTo(2);
        // Revert starts disabled on an unchanged task.
        QVERIFY(!child<QAction>(editor.window, "revertAction")->isEnabled());
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Changed");
        QVERIFY(child<QAction>(editor.window, "revertAction")->isEnabled());
        QVERIFY(child<QPushButton>(editor.window, "revertButton")->isEnabled());
        // Reverting brings back the name as read and disables Revert again.
        child<QPushButton>(editor.window, "revertButton")->click();
        QCOMPARE(child<QLineEdit>(editor.window, "nameEdit")->text(), QString("Task 2"));
        QVERIFY(!child<QAction>(editor.window, "revertAction")->isEnabled());
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Changed");
        // Revert compares with the values as read, not with whether anything was typed, so typing
        // the old name back disables it.
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Task 2");  // typed back as it was
        QVERIFY(!child<QAction>(editor.window, "revertAction")->isEnabled());
        VERIFY_MODALS(*editor.guard);
    }

    // An empty list shows how to add a task; the window fits the screen.
    void anEmptyEditorShowsHowToAddATaskAndFitsTheScreen() {
        DbWindowsFixture db;
        Editor editor(db);
        TaskEditor& window = editor.window;
        // A new database holds no tasks.
        QCOMPARE(editor.tasks().recordCount(), 0);
        QVERIFY(child<QPushButton>(window, "newTaskButton")->isVisible() &&
                child<QPushButton>(window, "newTaskButton")->isEnabled());
        QCOMPARE(child<QPushButton>(window, "newTaskButton")->text(), QString("New Task"));
        // The button adds a task on an empty list.
        child<QPushButton>(window, "newTaskButton")->click();
        QCOMPARE(editor.tasks().recordCount(), 1);
        // Deleting the only task empties the list again, with no question asked.
        child<QPushButton>(window, "deleteTaskButton")->click();
        QCOMPARE(editor.tasks().recordCount(), 0);
        // The window must fit within the primary screen's available area.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(window.width() <= screen.width() && window.height() <= screen.height(),
                 qPrintable(QString("%1x%2 on %3x%4")
                                .arg(window.width())
                                .arg(window.height())
                                .arg(screen.width())
                                .arg(screen.height())));
        VERIFY_MODALS(*editor.guard);
    }

    // Tab goes from a grid with rows on to the task's fields.
    void tabLeavesTheTaskGrid() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        // Focus and key events need the window to be active.
        editor.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor.window));
        editor.goTo(2);
        child<QTableView>(editor.window, "taskGrid")->setFocus();
        // Focus changes are polled until they take effect.
        QTRY_VERIFY(child<QTableView>(editor.window, "taskGrid")->hasFocus());
        // Tab from the grid must move focus on to the task's fields.
        QTest::keyClick(child<QTableView>(editor.window, "taskGrid"), Qt::Key_Tab);
        QVERIFY(!child<QTableView>(editor.window, "taskGrid")->hasFocus());
        // Focus stays inside the editor rather than leaving it.
        QVERIFY(editor.window.isAncestorOf(QApplication::focusWidget()));
        VERIFY_MODALS(*editor.guard);
    }

    // No Alt key stands for two controls shown at once, whatever the task
    // shows (every schedule kind, an ftp File task with its folders and
    // backup switch, an e-mail report); OK and Cancel have theirs.
    void noAltKeyIsShownTwice() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        auto* code = child<QPlainTextEdit>(editor.window, "codeEdit");
        // An ftp File task with e-mail on shows the most controls at once: folders, the backup
        // switch and the e-mail panel.
        editor.chooseCode(TaskKind::File);
        code->setPlainText("ftp://host/file");
        child<QCheckBox>(editor.window, "sendEmailCheck")->click();
        editor.window.updateWeekDayChoice();
        // Each schedule kind shows its own panel, so mnemonics are checked once per kind.
        for (const ScheduleKind kind :
             {ScheduleKind::Event, ScheduleKind::Interval, ScheduleKind::Days, ScheduleKind::Weeks, ScheduleKind::Months}) {
            editor.chooseSchedule(kind);
            editor.window.updateWeekDayChoice();
            // Lets pending show and hide events settle before the visible controls are compared.
            QCoreApplication::processEvents();
            // `clashingMnemonics` lists Alt keys used by more than one shown control.
            const QStringList clashes = clashingMnemonics(&editor.window);
            QVERIFY2(clashes.isEmpty(), qPrintable(QString::number(int(kind)) + ": " + clashes.join(" | ")));
        }
        // OK uses O and Cancel uses C.
        QCOMPARE(mnemonicOf(child<QPushButton>(editor.window, "okButton")->text()), QString("O"));
        QCOMPARE(mnemonicOf(child<QPushButton>(editor.window, "cancelButton")->text()), QString("C"));
        // The title includes the database name.
        QVERIFY(editor.window.windowTitle().contains(db.databaseName()));
    }

    // Ctrl+S saves and leaves the editor open.
    void ctrlSSavesAndStaysOpen() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        editor.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor.window));
        editor.goTo(1);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "One");
        // Ctrl+S is sent to the window itself, not to a field.
        QTest::keyClick(&editor.window, Qt::Key_S, Qt::ControlModifier);
        // Only task 1 changed, and the save wrote it.
        QCOMPARE(names(db), std::string("1=One,2=Task 2,3=Task 3"));
        // Saving with Ctrl+S does not close the window.
        QVERIFY(editor.window.isVisible());
        QVERIFY(!editor.tasks().updatesPending());
        VERIFY_MODALS(*editor.guard);
    }

    // Tab and Shift+Tab leave the code text without changing it; Ctrl+Tab
    // inserts a tab character.
    void tabLeavesTheCodeTextAndCtrlTabInsertsATab() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        editor.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor.window));
        auto* code = child<QPlainTextEdit>(editor.window, "codeEdit");
        const QString before = code->toPlainText();
        // Shift+Tab arrives as Backtab with Shift held.
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            code->setFocus();
            QTRY_VERIFY(code->hasFocus());
            QTest::keyClick(code, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            // Both keys leave the code text instead of inserting a character.
            QVERIFY(!code->hasFocus());
            QCOMPARE(code->toPlainText(), before);
        }
        // Leaving the code text changed nothing and left no pending edit.
        QVERIFY(!editor.tasks().updatesPending());
        QVERIFY(!child<QAction>(editor.window, "revertAction")->isEnabled());
        code->setFocus();
        QTRY_VERIFY(code->hasFocus());
        // Ctrl+Tab stays in the text and appends a tab character.
        QTest::keyClick(code, Qt::Key_Tab, Qt::ControlModifier);
        QVERIFY(code->hasFocus());
        QCOMPARE(code->toPlainText(), before + "\t");
        VERIFY_MODALS(*editor.guard);
    }

    // A task locked by another transaction fails the save at once: nothing is
    // written, the editor moves to that task, says in plain words what to do
    // and keeps every change; once the lock is gone the same changes save.
    void aFailedSaveKeepsTheChangesAndShowsTheFailingTask() {
        DbWindowsFixture db;
        addThreeTasks(db);
        const std::string before = names(db);
        Editor editor(db);
        // Before saving: tasks 1 and 2 renamed, task 3 deleted, task 11 added. Going back to task
        // 1 posts the new task.
        editor.goTo(1);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "One");
        editor.goTo(2);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Two");
        editor.goTo(3);
        child<QAction>(editor.window, "deleteTaskAction")->trigger();
        child<QAction>(editor.window, "newTaskAction")->trigger();
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Eleven");
        editor.goTo(1);

        // A second write transaction with nowait makes the editor's save fail at once on the lock
        // instead of waiting.
        fb::Transaction holder(db.db(), {"write", "nowait", "concurrency"});
        holder.start();
        fb::Query lock(db.db(), holder);
        // Updating the name to itself locks row 2 without changing it.
        lock.setSql("update SHD$TASKS set NAME = NAME where ID = 2");
        lock.execute();

        const QString message = "The task is running; try again when it ends.";
        try {
            // `saveChanges` throws on the lock; succeeding fails the test.
            editor.window.saveChanges();
            QFAIL("the save succeeded");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        // The editor records the task whose write failed and moves to it.
        QCOMPARE(editor.window.failedTaskId(), 2LL);
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 2LL);
        QCOMPARE(child<QTableView>(editor.window, "taskGrid")->currentIndex().row(),
                 editor.tasks().currentRow());
        // The editor's write transaction has ended, so no part of the save stays open.
        QVERIFY(!editor.window.writeTransaction_.active());
        QVERIFY(editor.tasks().updatesPending());
        // The deleted task 3 stays out of the grid; 1, 2 and the new 11 remain.
        QCOMPARE(editor.shownIds(), QList<qlonglong>({1, 2, 11}));
        // All three rows are still marked as changed.
        for (int row = 0; row < 3; ++row) QVERIFY(editor.blue(row));
        // The database is unchanged, so the failed save wrote nothing, not even task 1.
        QCOMPARE(names(db), before);

        // Through OK: the error alone, and the window stays open.
        {
            ModalGuard& guard = *editor.guard;
            // Through OK the same message appears as one critical box.
            guard.expect(QMessageBox::Critical, message);
            child<QPushButton>(editor.window, "okButton")->click();
            VERIFY_MODALS(guard);
        }
        QVERIFY(editor.window.isVisible());
        QVERIFY(editor.tasks().updatesPending());
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 2LL);
        QCOMPARE(names(db), before);

        // Releasing the lock lets the same pending changes save through OK, which closes the
        // window as accepted.
        holder.rollback();
        child<QPushButton>(editor.window, "okButton")->click();
        QVERIFY(!editor.window.isVisible());
        QCOMPARE(editor.window.result(), int(QDialog::Accepted));
        // Every change was written: two renames, the deletion and the insertion.
        QCOMPARE(names(db), std::string("1=One,2=Two,11=Eleven"));
        VERIFY_MODALS(*editor.guard);
    }

    // The server stops under an open editor: the save says the connection
    // was lost and keeps the edits; saves while the server is down say it
    // cannot be reached; once it is back, the next save connects anew and
    // writes them.
    void aSaveAfterTheServerRestartedConnectsAnew() {
        // A server this test can stop and start, which the shared fixture does not offer.
        test::PrivateServer server;
        server.start();
        const std::string path = server.createDatabase("restart.fdb");
        {
            auto db = server.connect(path, "WIN1251", 3);
            // Installs the schema into the new database before any task is added.
            SchemaInstaller().runScript(*db, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
            fb::Transaction tr(*db, {"write"});
            tr.start();
            fb::Query insert(*db, tr);
            // Inserts one inactive task spanning a year, the only row the editor will show.
            insert.setSql("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN) "
                          "values (1, 'Task 1', 1, 0, CURRENT_DATE, CURRENT_DATE + 365)");
            insert.execute();
            tr.commit();
        }
        ModalGuard guard;
        // Built by hand because its connection string comes from this server, not from the
        // fixture.
        TestEditor window{nullptr};
        window.connectAndPrepare(QString::fromStdString(server.connectionString(path)),
                                 QString::fromStdString(server.user()), QString::fromStdString(server.password()),
                                 "");
        window.show();
        auto* name = child<QLineEdit>(window, "nameEdit");
        name->setText("Renamed");
        // Types the new name the same way `Editor::type` would.
        emit name->textEdited("Renamed");

        // Each failure must be a `UserError` that starts with the given text and says the changes
        // are kept. The model must stay pending and the field must keep the typed name.
        const auto saveFails = [&](const QString& saying) {
            try {
                window.saveChanges();
                QFAIL("the save succeeded");
            } catch (const UserError& error) {
                QVERIFY2(QString::fromUtf8(error.what()).startsWith(saying), error.what());
                QVERIFY2(QString::fromUtf8(error.what()).contains("your changes are kept"), error.what());
            }
            QVERIFY(child<TaskModel>(window, "tasks")->updatesPending());
            QCOMPARE(name->text(), QString("Renamed"));
        };
        server.stop();
        // The first save after the stop finds the connection lost.
        saveFails("The connection to the database was lost:");
        // A second save while the server is still down cannot reach it.
        saveFails("The database cannot be reached yet:");
        server.start();
        // With the server back, the save connects anew and writes the pending name.
        window.saveChanges();
        QVERIFY(!child<TaskModel>(window, "tasks")->updatesPending());
        // Reads through a fresh connection to confirm the name was written.
        auto db = server.connect(path, "WIN1251", 3);
        fb::Transaction tr(*db, {"read"});
        tr.start();
        fb::Query select(*db, tr);
        select.setSql("select NAME from SHD$TASKS where ID = 1");
        select.execute();
        QCOMPARE(QString::fromStdString(select.field(size_t{0}).asString()), QString("Renamed"));
        VERIFY_MODALS(guard);
    }

    // A save writes the columns the user changed: a NULL a field shows as its
    // minimum stays NULL, and a column changed meanwhile by someone else keeps
    // that change.
    void onlyTheFieldsTheUserChangedAreWritten() {
        DbWindowsFixture db;
        db.addTask(1, "Weekly", storedValue(ScheduleKind::Weeks));
        // Columns the editor shows with a default are set to NULL first.
        db.execute("update SHD$TASKS set DATE_INTERVAL = null, ABSOLUTE_TIME = null, TASK_TYPE = null, "
                   "BACKUP_DB = null, SEND_EMAIL = null, DAY_OR_WEEK = null");
        Editor editor(db);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Weekly, renamed");
        // A NULL DATE_INTERVAL is shown as the spin's minimum, 1, without being marked as changed.
        QCOMPARE(child<QSpinBox>(editor.window, "weekCountSpin")->value(), 1);  // shown as the minimum
        // Another writer changes EVENT_NAME after the editor has read the row.
        db.execute("update SHD$TASKS set EVENT_NAME = 'THEIRS'");
        editor.window.saveChanges();
        // The NULL columns stay NULL, the other writer's EVENT_NAME stays, and only NAME takes the
        // edit.
        QCOMPARE(db.scalar("select coalesce(DATE_INTERVAL, 'null') || ' ' || coalesce(ABSOLUTE_TIME, 'null') || ' ' "
                           "|| coalesce(TASK_TYPE, 'null') || ' ' || coalesce(SEND_EMAIL, 'null') || ' ' || "
                           "EVENT_NAME || ' ' || NAME from SHD$TASKS"),
                 std::string("null null null null THEIRS Weekly, renamed"));
        VERIFY_MODALS(*editor.guard);
    }

    // A column changed in the database since the editor read it is not
    // overwritten unseen: the user keeps either value, or cancels the save
    // with the edit kept. Columns changed on one side only are merged.
    void aColumnChangedMeanwhileIsOverwrittenOnlyWhenTheUserSays() {
        // Yes writes the editor's NAME; No keeps and shows theirs; Cancel writes nothing and keeps
        // the edit pending with the window open. EVENT_NAME is changed on their side only, so it
        // is THEIRS every time.
        const struct {
            QMessageBox::StandardButton answer;
            const char* stored;  // NAME and EVENT_NAME afterwards
            const char* shown;
            bool pending;
        } cases[] = {
            {QMessageBox::Yes, "Mine THEIRS", "Mine", false},
            {QMessageBox::No, "Theirs THEIRS", "Theirs", false},
            {QMessageBox::Cancel, "Theirs THEIRS", "Mine", true},
        };
        for (const auto& c : cases) {
            DbWindowsFixture db;
            addThreeTasks(db);
            Editor editor(db);
            editor.goTo(2);
            editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Mine");
            // Leaving task 2 posts its edit before the database changes under it.
            editor.goTo(1);
            db.execute("update SHD$TASKS set NAME = 'Theirs', EVENT_NAME = 'THEIRS' where ID = 2");
            // The editor asks with `kChangedMeanwhileText`; the guard answers with the case's
            // button.
            editor.guard->expect(QMessageBox::Question, TaskEditor::kChangedMeanwhileText, c.answer);
            child<QPushButton>(editor.window, "okButton")->click();
            VERIFY_MODALS(*editor.guard);
            QCOMPARE(db.scalar("select NAME || ' ' || EVENT_NAME from SHD$TASKS where ID = 2"),
                     std::string(c.stored));
            // The window closes after a completed save and stays open only when the save was
            // cancelled.
            QCOMPARE(editor.window.isVisible(), c.pending);
            QCOMPARE(editor.tasks().value(editor.tasks().locate(2), "NAME").toString(), QString(c.shown));
            QCOMPARE(editor.tasks().updatesPending(), c.pending);
        }
    }

    // A task deleted meanwhile by someone else: the save names it and keeps
    // the edit, rather than losing it without a word.
    void aTaskDeletedMeanwhileFailsTheSaveByName() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        editor.goTo(2);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), "Two");
        editor.goTo(1);
        // The task is deleted behind the editor's back after its edit was posted.
        db.execute("delete from SHD$TASKS where ID = 2");
        const QString message =
            "Task 2 was deleted from the database meanwhile; revert or delete it here, then save again.";
        // The save fails with a message naming the task and saying what to do.
        editor.guard->expect(QMessageBox::Critical, message);
        child<QPushButton>(editor.window, "okButton")->click();
        VERIFY_MODALS(*editor.guard);
        QVERIFY(editor.window.isVisible());
        // The editor moves to the deleted task and keeps the typed name.
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 2LL);
        QCOMPARE(child<QLineEdit>(editor.window, "nameEdit")->text(), QString("Two"));
        // Deleting the task here as well lets the next save succeed and close the window.
        child<QAction>(editor.window, "deleteTaskAction")->trigger();
        child<QPushButton>(editor.window, "okButton")->click();
        QVERIFY(!editor.window.isVisible());
        QCOMPARE(names(db), std::string("1=Task 1,3=Task 3"));
        VERIFY_MODALS(*editor.guard);
    }

    // A character the database cannot hold: its message, the task shown, and
    // the edits kept.
    void aCharacterOutsideWin1251IsNamedAndKept() {
        DbWindowsFixture db;
        addThreeTasks(db);
        // The smiling face cannot be encoded in WIN1251.
        const QString smiling = QString::fromUtf8("Task \u263a");
        Editor editor(db);
        editor.goTo(2);
        editor.type(child<QLineEdit>(editor.window, "nameEdit"), smiling);
        QString message;
        try {
            // The converter's own message is captured so the box can be compared with it exactly.
            unicodeToWin1251(smiling, "NAME");
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY(!message.isEmpty());
        ModalGuard& guard = *editor.guard;
        guard.expect(QMessageBox::Critical, message);
        child<QPushButton>(editor.window, "okButton")->click();
        VERIFY_MODALS(guard);
        QVERIFY(editor.window.isVisible());
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 2LL);
        // The window stays open on task 2 with the rejected name kept.
        QCOMPARE(child<QLineEdit>(editor.window, "nameEdit")->text(), smiling);
        QVERIFY(child<QAction>(editor.window, "revertAction")->isEnabled());
        // The row still holds its old name.
        QCOMPARE(db.count("SHD$TASKS", "NAME = 'Task 2'"), 1LL);
    }

    // The log opens on the editor's own database and credentials, filtered to
    // the current task.
    void theLogOfTheCurrentTaskOpensFiltered() {
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addTask(2, "Two");
        // Today at midnight, so the runs below fall at fixed seconds after it.
        const DateTime now = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
        // Four runs, two for each task, in mixed order.
        for (int id : {1, 2, 2, 1}) db.addRun(id, now + DateTime::kOneSecond, now + 2 * DateTime::kOneSecond);
        Editor editor(db, false);  // the log window is answered below
        editor.goTo(2);
        QList<int> ids;
        QStringList credentials;
        // Runs when a `LogViewer` appears. It waits up to 20 seconds for loading, then records the
        // task of each run and the viewer's credentials, and closes it.
        WhenModal<LogViewer> whenShown([&](LogViewer* log) {
            // If loading never ends, nothing is recorded and the checks below fail.
            if (!QTest::qWaitFor([log] { return !log->loading(); }, 20000)) return;
            const QAbstractItemModel* model = log->runGrid_->model();
            for (int row = 0; row < model->rowCount(); ++row)
                ids << model->index(row, LogModel::TaskId).data(Qt::EditRole).toInt();
            credentials << log->databaseName() << log->userName() << log->password();
            log->close();
        });
        child<QAction>(editor.window, "viewLogAction")->trigger();
        // The callback must have run, so a log window did open.
        QVERIFY(whenShown.ran());
        // Only task 2's two runs appear, so the log is filtered to the current task.
        QCOMPARE(ids, QList<int>({2, 2}));
        QCOMPARE(credentials,
                 QStringList({db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password()}));
    }

    // Beside the schedule, its next runs as edited (saved or not), counted by
    // the database: "never" when there is none, "on event" for an event task.
    void theNextRunsFollowTheScheduleAsEdited() {
        DbWindowsFixture db;
        // A daily task at 10:30, repeating every day.
        db.addTask(1, "Daily", storedValue(ScheduleKind::Days), "ABSOLUTE_TIME, DATE_INTERVAL", "'10:30:00', 1");
        Editor editor(db);
        TaskEditor& window = editor.window;
        // Parses each line of the label as "dd.MM.yyyy hh:mm"; a line that is not a date gives an
        // invalid moment.
        const auto runs = [&window] {
            QList<QDateTime> moments;
            for (const QString& line : child<QLabel>(window, "nextRunsLabel")->text().split('\n'))
                moments << QDateTime::fromString(line, "dd.MM.yyyy hh:mm");
            return moments;
        };
        // Five runs, each a given number of days after the one before, at the given time.
        const auto shows = [&](int days, QTime at) {
            const QList<QDateTime> moments = runs();
            if (moments.size() != 5) return false;
            for (int i = 0; i < moments.size(); ++i) {
                if (!moments[i].isValid() || moments[i].time() != at) return false;
                if (i > 0 && moments[i - 1].daysTo(moments[i]) != days) return false;
            }
            // The first run must not lie in the past, with a minute's leeway.
            return moments[0] > QDateTime::currentDateTime().addSecs(-60);
        };
        // The label is filled later, so it is polled for up to five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(shows(1, QTime(10, 30)), 5000);

        child<QTimeEdit>(window, "daysTimeEdit")->setTime(QTime(6, 45));
        // Every three days at 6:45, shown without saving.
        child<QSpinBox>(window, "dayCountSpin")->setValue(3);
        QTRY_VERIFY_WITH_TIMEOUT(shows(3, QTime(6, 45)), 5000);

        // A monthly schedule with no month checked never runs.
        editor.chooseSchedule(ScheduleKind::Months);  // no month chosen
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(window, "nextRunsLabel")->text(), QString("never"), 5000);
        // Only this month's first day, before the Last Run: one run, then none.
        const QDate next = QDate::currentDate().addMonths(1);
        // List items start at 0 for January, hence `month() - 1`.
        child<QListWidget>(window, "monthList")->item(next.month() - 1)->setCheckState(Qt::Checked);
        // A last run on the 2nd allows only that month's 1st, so the label shows one run then
        // "then never".
        child<QDateEdit>(window, "lastRunEdit")->setDate(QDate(next.year(), next.month(), 2));
        QTRY_COMPARE_WITH_TIMEOUT(
            child<QLabel>(window, "nextRunsLabel")->text(),
            QDate(next.year(), next.month(), 1).toString("dd.MM.yyyy") + " 06:45\nthen never", 5000);
        // Without a Last Run: a year apart.
        QDateEdit* lastRun = child<QDateEdit>(window, "lastRunEdit");
        // The date edit's minimum stands for no last run.
        lastRun->setDate(lastRun->minimumDate());
        const int month = next.month();
        // Five runs on the 1st of the same month at 6:45, in consecutive years.
        const auto yearly = [&] {
            const QList<QDateTime> moments = runs();
            if (moments.size() != 5) return false;
            for (int i = 0; i < moments.size(); ++i) {
                const QDate day = moments[i].date();
                if (day.month() != month || day.day() != 1 || moments[i].time() != QTime(6, 45)) return false;
                if (i > 0 && day.year() != moments[i - 1].date().year() + 1) return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(yearly(), qPrintable(child<QLabel>(window, "nextRunsLabel")->text()), 5000);
        editor.chooseSchedule(ScheduleKind::Event);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(window, "nextRunsLabel")->text(), QString("on event"), 5000);
        // Choosing Event clears END_RUN in the model.
        QVERIFY(!editor.tasks().value("END_RUN").isValid());
        // The database still holds the original schedule, since nothing was saved.
        QCOMPARE(db.scalar("select SH_TYPE || ' ' || ABSOLUTE_TIME || ' ' || (END_RUN - FIRST_RUN) from SHD$TASKS"),
                 std::string("2 10:30:00.0000 365"));  // nothing saved
        VERIFY_MODALS(*editor.guard);
    }

    // Run Now files a request and tells whether a service took it; the test
    // plays the service on the request's row.
    void runNowFilesARequestAndFollowsIt() {
        DbWindowsFixture db;
        db.addTask(1, "Idle");
        db.addTask(2, "Active");
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1, TASK_CODE = 'select 1 from rdb$database' where ID = 2");
        Editor editor(db);
        TaskEditor& window = editor.window;
        QLabel* status = child<QLabel>(window, "runStatusLabel");

        editor.goTo(1);
        // Run Now on an inactive task shows a critical box and files nothing.
        editor.guard->expect(QMessageBox::Critical, "Task 1 is not active: activate it to run it.");
        child<QPushButton>(window, "runNowButton")->click();
        VERIFY_MODALS(*editor.guard);
        QCOMPARE(db.count("SHD$RUN_NOW", "1 = 1"), 0LL);

        editor.goTo(2);
        child<QAction>(window, "runNowAction")->trigger();
        // The request is a SHD$RUN_NOW row for task 2 whose STARTED is NULL until a service takes
        // it.
        QCOMPARE(db.count("SHD$RUN_NOW", "ID = 2 and STARTED is null"), 1LL);
        QVERIFY2(status->text().contains("waiting"), qPrintable(status->text()));
        // Setting STARTED plays a service taking the request; the status then says it is running.
        db.execute("update SHD$RUN_NOW set STARTED = CURRENT_TIMESTAMP");
        QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("a service is running task 2"), 3000);
        // Deleting the row plays the run ending; the status then says the task has run.
        db.execute("delete from SHD$RUN_NOW");
        QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("task 2 has run"), 3000);

        // Nobody takes it: withdrawn, so that it does not run behind the user's back later.
        child<QAction>(window, "runNowAction")->trigger();
        // The second request is filed and never taken.
        QCOMPARE(db.count("SHD$RUN_NOW", "ID = 2"), 1LL);
        // The editor waits `kTakeSeconds` for a service to take the request; the test allows three
        // seconds more.
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("No service has taken the request"),
                                 (RunNowWatcher::kTakeSeconds + 3) * 1000);
        QVERIFY2(status->text().contains("withdrawn"), qPrintable(status->text()));
        // The unclaimed request was removed from SHD$RUN_NOW.
        QCOMPARE(db.count("SHD$RUN_NOW", "1 = 1"), 0LL);
        VERIFY_MODALS(*editor.guard);
    }

    // The service runs a task as saved: unsaved changes are saved first once
    // the user agrees, or nothing happens.
    void runNowSavesPendingChangesFirst() {
        DbWindowsFixture db;
        db.addTask(1, "Active");
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1, TASK_CODE = 'select 1 from rdb$database'");
        Editor editor(db);
        TaskEditor& window = editor.window;
        const QString question = "The service runs the task as saved. Save all changes now and run it?";
        // A name the database cannot hold: its error alone, nothing asked or filed.
        const QString smiling = QString::fromUtf8("Task \u263a");
        // The converter's message for a name it cannot encode, which Run Now must show unchanged.
        QString refused;
        try {
            unicodeToWin1251(smiling, "NAME");
        } catch (const std::exception& e) {
            refused = QString::fromUtf8(e.what());
        }
        editor.type(child<QLineEdit>(window, "nameEdit"), smiling);
        // Run Now shows only the encoding error: no question is asked and nothing is filed.
        editor.guard->expect(QMessageBox::Critical, refused);
        child<QAction>(window, "runNowAction")->trigger();
        VERIFY_MODALS(*editor.guard);
        QCOMPARE(db.count("SHD$RUN_NOW", "1 = 1"), 0LL);

        editor.type(child<QLineEdit>(window, "nameEdit"), "Renamed");
        // Cancel to the save question leaves both the task row and SHD$RUN_NOW untouched and keeps
        // the edit pending.
        editor.guard->expect(QMessageBox::Question, question, QMessageBox::Cancel);
        child<QAction>(window, "runNowAction")->trigger();
        VERIFY_MODALS(*editor.guard);
        QCOMPARE(db.count("SHD$RUN_NOW", "1 = 1"), 0LL);
        QCOMPARE(db.count("SHD$TASKS", "NAME = 'Active'"), 1LL);
        QVERIFY(editor.tasks().updatesPending());

        // Yes saves every change first, then files the request, with the window left open.
        editor.guard->expect(QMessageBox::Question, question, QMessageBox::Yes);
        child<QAction>(window, "runNowAction")->trigger();
        VERIFY_MODALS(*editor.guard);
        QCOMPARE(db.count("SHD$TASKS", "NAME = 'Renamed'"), 1LL);
        QCOMPARE(db.count("SHD$RUN_NOW", "ID = 1"), 1LL);
        QVERIFY(!editor.tasks().updatesPending());
        QVERIFY(window.isVisible());
    }

    // The run-control fields and the notice fields each store their column;
    // each at its lowest value stores NULL again.
    void runControlFieldsStoreTheirColumnsAndNullAtTheirLowest() {
        DbWindowsFixture db;
        addThreeTasks(db);
        Editor editor(db);
        TaskEditor& window = editor.window;
        editor.goTo(2);
        // The run-control fields live in a child dialog opened by this button.
        child<QPushButton>(window, "runControlButton")->click();
        QVERIFY(child<QDialog>(window, "runControlWindow")->isVisible());
        struct Field {
            const char* name;
            int value;  // a spin box's value, a combo box's item data, 1 to check a check box
            const char* column;
            const char* stored;
            bool nullAtLowest;  // a spin box whose lowest value stores NULL
        };
        // Each field has its value, its column and the stored text expected.
        const Field fields[] = {
            {"maxRunSecondsSpin", 30, "MAX_RUN_SECONDS", "30", true},
            {"retryCountSpin", 3, "RETRY_COUNT", "3", true},
            {"retryDelaySpin", 0, "RETRY_DELAY", "0", true},
            {"retryOnTimeoutCheck", 1, "RETRY_ON_TIMEOUT", "1", false},
            {"lockWaitSpin", 10, "LOCK_WAIT_SECONDS", "10", true},
            {"misfireCombo", 1, "MISFIRE_POLICY", "1", false},
            {"startDeadlineSpin", 45, "START_DEADLINE", "45", true},
            {"afterTaskSpin", 1, "AFTER_TASK", "1", true},
            {"afterWhenCombo", 2, "AFTER_WHEN", "2", false},
            {"warnAfterSpin", 600, "WARN_RUN_SECONDS", "600", true},
            {"alarmAfterSpin", 90, "ALARM_AFTER_MINUTES", "90", true},
            {"notifyCombo", 2, "SEND_EMAIL", "2", false},
            {"notifyAfterSpin", 3, "NOTIFY_AFTER_FAILURES", "3", true},
        };
        // Spins take their value or their minimum, combos their data or 0. A check box is clicked
        // only when its state differs from the one wanted, checked unless `lowest`.
        const auto set = [&](const Field& f, bool lowest) {
            QWidget* field = child<QWidget>(window, f.name);
            if (auto* spin = qobject_cast<QSpinBox*>(field))
                spin->setValue(lowest ? spin->minimum() : f.value);
            else if (auto* combo = qobject_cast<QComboBox*>(field))
                editor.choose(combo, lowest ? 0 : f.value);
            else if (auto* check = qobject_cast<QCheckBox*>(field); check && check->isChecked() != !lowest)
                check->click();
        };
        for (const Field& f : fields) set(f, false);
        // These three fields are not in the table, so they are set one by one.
        child<QDoubleSpinBox>(window, "retryBackoffSpin")->setValue(2.5);
        editor.type(child<QLineEdit>(window, "exclusiveGroupEdit"), "nightly");
        editor.type(child<QLineEdit>(window, "webhookEdit"), "https://hooks.example.org/t");
        QVERIFY(child<QCheckBox>(window, "sendEmailCheck")->isChecked());  // failures only is a report too
        QVERIFY(!child<QFrame>(window, "emailPanel")->isHidden());
        // The next-runs text gains the retry count of 3 set above.
        QTRY_VERIFY_WITH_TIMEOUT(
            child<QLabel>(window, "nextRunsLabel")->text().endsWith("then retried up to 3 times"), 5000);
        // The e-mail account is still missing; with it, OK.
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        // The e-mail account is written straight to the row, not through the editor.
        db.execute(
            "update SHD$TASKS set SMTPServer = 's', SMTPAccount = 'a', OwnEmailAddress = 'f', "
            "EMailToAddress = 't' where ID = 2");
        window.saveChanges();
        for (const Field& f : fields)
            QCOMPARE(db.scalar(std::string("select ") + f.column + " from SHD$TASKS where ID = 2"),
                     std::string(f.stored));
        // Only the first three characters are compared, since the text of the stored number may
        // carry more digits.
        QCOMPARE(db.scalar("select RETRY_BACKOFF from SHD$TASKS where ID = 2").substr(0, 3),
                 std::string("2.5"));
        QCOMPARE(db.scalar("select EXCLUSIVE_GROUP || ' ' || WEBHOOK_URL from SHD$TASKS where ID = 2"),
                 std::string("nightly https://hooks.example.org/t"));

        editor.goTo(2);
        // Back on task 2, each spin whose lowest value means NULL is set to that value.
        for (const Field& f : fields)
            if (f.nullAtLowest) set(f, true);
        window.saveChanges();
        // Each of those columns is NULL again after the save.
        for (const Field& f : fields)
            if (f.nullAtLowest)
                QCOMPARE(db.count("SHD$TASKS", std::string("ID = 2 and ") + f.column + " is null"), 1LL);
        editor.goTo(2);
        // No notice turns e-mail off and hides its panel.
        editor.choose(child<QComboBox>(window, "notifyCombo"), 0);
        QVERIFY(!child<QCheckBox>(window, "sendEmailCheck")->isChecked());
        QVERIFY(child<QFrame>(window, "emailPanel")->isHidden());
        VERIFY_MODALS(*editor.guard);
    }

    // Beside their fields: a chain that comes back or names no task, a
    // webhook that is no web address; OK waits, and shows such a task.
    void aBrokenChainOrWebhookIsNamedAndRefused() {
        DbWindowsFixture db;
        addThreeTasks(db);
        // Task 2 runs after task 1, so task 1 running after task 2 would close a loop.
        db.execute("update SHD$TASKS set AFTER_TASK = 1 where ID = 2");
        Editor editor(db);
        TaskEditor& window = editor.window;
        editor.goTo(1);
        child<QPushButton>(window, "runControlButton")->click();
        auto* after = child<QSpinBox>(window, "afterTaskSpin");
        struct Case {
            int after;
            const char* problem;  // nullptr: none
        };
        // After itself, into a loop, after a missing task, and after task 3, which is fine.
        const Case cases[] = {
            {1, "Task 1 cannot run after itself."},
            {2, "Task 1 runs after task 2, which runs after task 1: a chain may not come back to a task."},
            {9, "Task 1 runs after task 9, which does not exist."},
            {3, nullptr},
        };
        for (const Case& c : cases) {
            after->setValue(c.after);
            QLabel* label = window.problemLabel(TaskField::AfterTask);
            // The label shows only when there is a problem, and the spin turns red with it.
            QCOMPARE(label->isVisible(), c.problem != nullptr);
            if (c.problem) QCOMPARE(label->text(), QString(c.problem));
            QCOMPARE(isRed(after), c.problem != nullptr);
            // Beside the button too, for when the window is closed.
            QCOMPARE(child<QLabel>(window, "runControlProblemLabel")->text(),
                     QString(c.problem ? c.problem : ""));
            // OK is enabled only when there is no problem.
            QCOMPARE(child<QAction>(window, "okAction")->isEnabled(), c.problem == nullptr);
        }
        // A file address is not a web address, so the webhook field gets a problem label.
        editor.type(child<QLineEdit>(window, "webhookEdit"), "file:///etc/passwd");
        QVERIFY(window.problemLabel(TaskField::WebhookUrl)->isVisible());
        QVERIFY(!child<QAction>(window, "okAction")->isEnabled());
        // OK moves to the task instead of saving it.
        editor.goTo(3);
        // From task 3, OK moves to task 1, which has the problems, and saves nothing.
        child<QAction>(window, "okAction")->trigger();
        QCOMPARE(editor.tasks().value("ID").toLongLong(), 1LL);
        QVERIFY(window.isVisible());
        // No webhook was written.
        QCOMPARE(db.count("SHD$TASKS", "WEBHOOK_URL is not null"), 0LL);
        VERIFY_MODALS(*editor.guard);
    }

    // The editor names columns by ID only: each ID names a column of
    // SHD$TASKS as the table spells it, no two the same, so that no field is
    // bound to a column that is not there or to another field's column.
    void everyColumnIdNamesAColumnOfItsOwn() {
        QSet<int> columns;
        // Walks every `TaskColumnId` from 0 up to `kTaskColumnIdCount`.
        for (size_t i = 0; i < kTaskColumnIdCount; ++i) {
            const auto id = static_cast<TaskColumnId>(i);
            const int column = taskModelColumn(id);
            // The model column must lie inside `taskColumns()`; on failure the message names the
            // column.
            QVERIFY2(column >= 0 && column < static_cast<int>(taskColumns().size()), taskColumnName(id));
            // The model's name for that column must match the ID's name exactly.
            QCOMPARE(TaskModel::columnName(column), QString(taskColumnName(id)));
            columns << column;
        }
        // As many distinct columns as IDs means no two IDs share a column.
        QCOMPARE(columns.size(), static_cast<qsizetype>(kTaskColumnIdCount));
    }

    // The model on its own: what is pending, what a revert brings back, and
    // the texts a save refuses.
    void theTaskModelKeepsItsPendingChanges() {
        // A model with no database behind it.
        TaskModel tasks;
        QVERIFY(!tasks.updatesPending());
        // 46000.0 is a day count, which `taskRow` returns as the first run.
        const int added = tasks.appendTask({{"NAME", "New"}, {"SH_TYPE", 2}, {"FIRST_RUN", 46000.0}});
        QCOMPARE(tasks.rowStatus(added), TaskModel::RowStatus::Inserted);
        QVERIFY(tasks.updatesPending());
        QVERIFY(!tasks.value(added, "ID").isValid());
        // NEXT_TIME belongs to the service and cannot be set here.
        QVERIFY(!tasks.setValue(added, "NEXT_TIME", 1.0));  // the service's, read-only
        // An inserted row may take an ID, which `locate` then finds.
        QVERIFY(tasks.setValue(added, "ID", 7));           // a new task draws its ID
        QCOMPARE(tasks.locate(7), added);
        QCOMPARE(tasks.taskRow(added).schedule.firstRun, DateTime(46000.0));

        // NAME holds 60 characters and refuses 61. A 70000-character code is stored. A character
        // outside WIN1251 is refused with an error that names EVENT_NAME.
        const struct {
            const char* field;
            QString text;
            QString refused;  // empty: stored
        } texts[] = {
            {"NAME", QString(60, 'n'), ""},
            {"NAME", QString(61, 'n'), "NAME: the text is longer than 60 characters."},
            {"TASK_CODE", QString(70000, 'x'), ""},
            {"EVENT_NAME", QString::fromUtf8("\u263a"), "EVENT_NAME"},
        };
        for (const auto& t : texts) {
            // `setValue` accepts every text; the refusal comes only when `taskRow` builds the row.
            QVERIFY(tasks.setValue(added, t.field, t.text));
            QString message;
            try {
                tasks.taskRow(added);
            } catch (const UserError& e) {
                message = QString::fromUtf8(e.what());
            }
            QVERIFY2(t.refused.isEmpty() ? message.isEmpty() : message.contains(t.refused), qPrintable(message));
            // Resets the field to NULL so the next text is judged alone.
            tasks.setValue(added, t.field, QVariant());
        }
        // Removing a row that was never saved leaves nothing pending.
        tasks.removeTask(added);  // a new task removed leaves nothing to write
        QVERIFY(!tasks.updatesPending());
        QCOMPARE(tasks.recordCount(), 0);
    }

    void aDatabaseWithoutTheTablesFailsToOpen() {
        // `false` makes the database without the tables.
        DbWindowsFixture db(false);
        TaskEditor window(nullptr);
        try {
            window.connectAndShow(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                  "");
            QFAIL("the editor opened");
        } catch (const fb::Error& e) {
            // The opening fails with the server's "Table unknown" error.
            QVERIFY2(QString(e.what()).contains("Table unknown"), e.what());
        }
        // The window is never shown.
        QVERIFY(!window.isVisible());
    }

    // LF, CRLF and CR each become CRLF, and a last line without a break gets one. An empty file
    // stays empty. The UTF-8 row and the WIN1251 row expect the same text, so both encodings are
    // read.
    void loadTextFileEndsEveryLineWithCrLf_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text");
        QTest::newRow("mixed ends, no final break") << QByteArray("a\nb\r\nc\rd") << "a\r\nb\r\nc\r\nd\r\n";
        QTest::newRow("final break") << QByteArray("select 1\n") << "select 1\r\n";
        QTest::newRow("empty lines") << QByteArray("\n\nx") << "\r\n\r\nx\r\n";
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("UTF-8") << QByteArray("-- \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82")
                               << QString::fromUtf8("-- отчёт\r\n");
        QTest::newRow("WIN1251") << QByteArray("-- \xee\xf2\xf7\xb8\xf2")
                                 << QString::fromUtf8("-- отчёт\r\n");
    }
    void loadTextFileEndsEveryLineWithCrLf() {
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        // The temporary folder and the file in it are removed when the test returns.
        QTemporaryDir dir;
        QFile file(dir.filePath("task.sql"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // `loadTextFile` is static and needs no editor.
        QCOMPARE(TaskCodePanel::loadTextFile(file.fileName()), text);
    }

    // Into an SQL task the text, into a File task the path; an unreadable
    // file empties the code.
    void loadFromFileFillsTheCode() {
        DbWindowsFixture db;
        db.addTask(1, "Load");
        QTemporaryDir dir;
        QFile file(dir.filePath("task.sql"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("update T set X = 1\nwhere Y = 2");
        file.close();
        Editor editor(db);
        // The load button reads the path from `codeFile` through the chooser.
        editor.window.codeFile = file.fileName();
        child<QPushButton>(editor.window, "loadCodeButton")->click();
        // An SQL task gets the file's text with CRLF line ends.
        QCOMPARE(editor.tasks().value("TASK_CODE").toString(),
                 QString("update T set X = 1\r\nwhere Y = 2\r\n"));
        editor.chooseCode(TaskKind::File);
        child<QPushButton>(editor.window, "loadCodeButton")->click();
        // A File task gets the path instead of the text.
        QCOMPARE(editor.tasks().value("TASK_CODE").toString(), file.fileName());
        editor.chooseCode(TaskKind::Script);
        // A file that cannot be read empties the code.
        editor.window.codeFile = dir.filePath("missing.sql");
        child<QPushButton>(editor.window, "loadCodeButton")->click();
        QCOMPARE(editor.tasks().value("TASK_CODE").toString(), QString());
        editor.window.saveChanges();
        // TASK_TYPE 1 is the Script choice. Concatenation with NULL would give NULL, so "1[]"
        // shows TASK_CODE was stored as an empty string.
        QCOMPARE(db.scalar("select TASK_TYPE || '[' || TASK_CODE || ']' from SHD$TASKS where ID = 1"),
                 std::string("1[]"));
        VERIFY_MODALS(*editor.guard);
    }
};

// Returns `qExec`'s result, which is nonzero when any test failed.
int runTaskEditorTests(int argc, char** argv) {
    TaskEditorTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "task_editor_test.moc"
