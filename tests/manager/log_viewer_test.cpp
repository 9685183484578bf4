/*
 * Tests the log viewer against a real scheduler database built by DbWindowsFixture: which runs a
 * date range selects, background reads and how a newer read or closing the window ends them, error
 * reports, the text and colour of each column, the task-ID argument, Run Now, and title filters
 * and sorting. Each test fills the task and log tables and opens a LogViewer with
 * connectAndPrepare, or with connectAndShow for the modal path. It then waits until loading()
 * turns false and reads the grid's model directly. The helpers build timestamps and collect the N
 * and task-ID columns in the order the grid shows them.
 */
#include "manager/log_viewer.h"

#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <memory>

#include "db_windows_fixture.h"
#include "fb/error.h"
#include "manager/column_filter.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "modal_guard.h"
#include "when_modal.h"

namespace tavrix {

namespace {

// The time of day, turned into a fraction of a day by days(), is added to the date's midnight;
// at(d, 12, 0) is half a day past d.
DateTime at(const QDate& day, int hour, int minute, int second = 0, int ms = 0) {
    return DateTime::fromDate(day.year(), day.month(), day.day()) +
           DateTime::fromTime(hour, minute, second, ms).days();
}

// The N column of the rows the viewer shows, top to bottom.
QList<int> shownRuns(const LogViewer& viewer) {
    QList<int> runs;
    // The grid's own model is read, so the rows come in the order the view shows after its sorting
    // and filtering.
    const QAbstractItemModel* model = viewer.runGrid_->model();
    for (int row = 0; row < model->rowCount(); ++row)
        runs << model->index(row, LogModel::Number).data(Qt::EditRole).toInt();
    return runs;
}

// Waits for the viewer's read of the runs to end; false when it did not.
bool loaded(LogViewer& viewer) {
    // The 20-second limit leaves room for the 30000-run reads below.
    return QTest::qWaitFor([&viewer] { return !viewer.loading(); }, 20000);
}

// `runs` runs of task 1 on the given day, in one statement.
void addManyRuns(DbWindowsFixture& db, const QDate& day, int runs) {
    // A single execute block inserts every row on the server side, with no round trip per run.
    // Firebird adds a number to a timestamp as days, so run i starts i / 1e6 of a day after
    // midnight, and 30000 runs span about 43 minutes of that same day.
    db.execute(
        "execute block as\n"
        "declare i integer = 0;\n"
        "declare t timestamp;\n"
        "begin\n"
        "  while (i < " +
        std::to_string(runs) +
        ") do begin\n"
        "    t = cast('" +
        day.toString("yyyy-MM-dd").toStdString() +
        "' as timestamp) + i / 1e6;\n"
        "    insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
        "DELETED)\n"
        "    values (1, :t, :t, 'OK', 0, 0, 1, 0);\n"
        "    i = i + 1;\n"
        "  end\n"
        "end");
}

// Works like shownRuns, but reads the task ID column.
QList<int> shownTasks(const LogViewer& viewer) {
    QList<int> ids;
    const QAbstractItemModel* model = viewer.runGrid_->model();
    for (int row = 0; row < model->rowCount(); ++row)
        ids << model->index(row, LogModel::TaskId).data(Qt::EditRole).toInt();
    return ids;
}

}  // namespace

class LogViewerTest : public QObject {
    Q_OBJECT

  private slots:
    // A run is selected by its start alone: from From's midnight up to, but not including, the
    // midnight after To.
    void theDayRangeIsHalfOpen() {
        DbWindowsFixture db;
        db.addTask(1, "Nightly");
        const QDate from(2025, 3, 9), to(2025, 3, 10), after = to.addDays(1);
        // N 1 ends inside the range but starts a millisecond before From, so it stays out; the end
        // time never counts.
        db.addRun(1, at(from.addDays(-1), 23, 59, 59, 999), at(from, 0, 0, 1));  // N 1: before From
        db.addRun(1, at(from, 0, 0), at(from, 0, 1));                            // N 2: From 00:00
        // N 3 and N 4 end the next day but start on To, so both are in.
        db.addRun(1, at(to, 23, 59), at(after, 0, 0, 30));                       // N 3: To 23:59
        db.addRun(1, at(to, 23, 59, 59, 999), at(after, 0, 1));                  // N 4: To's last millisecond
        // N 5 starts exactly at the excluded bound.
        db.addRun(1, at(after, 0, 0), at(after, 0, 1));                          // N 5: the next day 00:00

        LogViewer viewer(nullptr);
        // The empty last argument sets no task filter, unlike the "2" and "1" passed in later
        // tests.
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        // The first read, of today's default range, ends before the dates change, so each result
        // below belongs to a single read.
        QVERIFY(loaded(viewer));
        viewer.fromDateEdit_->setDate(from);
        viewer.toDateEdit_->setDate(to);
        viewer.refresh();
        QVERIFY(loaded(viewer));
        QCOMPARE(shownRuns(viewer), QList<int>({2, 3, 4}));

        // One day: the runs that started on it.
        viewer.fromDateEdit_->setDate(to);
        viewer.refresh();
        QVERIFY(loaded(viewer));
        QCOMPARE(shownRuns(viewer), QList<int>({3, 4}));

        // From after To: nothing.
        viewer.fromDateEdit_->setDate(after);
        viewer.refresh();
        QVERIFY(loaded(viewer));
        // From after To is not swapped; the range is simply empty.
        QCOMPARE(shownRuns(viewer), QList<int>());
    }

    // A changed day reads the runs again without F5; the count of runs is
    // shown, and of those a filter leaves; a click on a title sorts.
    void theDaysFollowTheDatesTheCountIsShownAndTitlesSort() {
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addTask(2, "Two");
        const QDate today = QDate::currentDate();
        db.addRun(1, at(today, 0, 0), at(today, 0, 1));
        db.addRun(2, at(today, 0, 2), at(today, 0, 3));
        db.addRun(1, at(today.addDays(-1), 12, 0), at(today.addDays(-1), 12, 1));
        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "");
        QVERIFY(loaded(viewer));
        // The default range is today only, so yesterday's run, N 3, is left out.
        QCOMPARE(shownRuns(viewer), QList<int>({1, 2}));
        QCOMPARE(viewer.rowCountLabel_->text(), QString("2 runs"));

        viewer.fromDateEdit_->setDate(today.addDays(-1));
        // Widening From starts a new read without refresh(); QTRY polls until its rows arrive.
        QTRY_COMPARE(shownRuns(viewer).size(), 3);
        QVERIFY(loaded(viewer));
        QCOMPARE(viewer.rowCountLabel_->text(), QString("3 runs"));
        viewer.filterHeader_->setFilterText(LogModel::TaskId, "1");
        // Under a filter the label shows the rows kept out of all rows read.
        QTRY_COMPARE(viewer.rowCountLabel_->text(), QString("2 of 3 runs"));
        viewer.filterHeader_->setFilterText(LogModel::TaskId, "");

        // The first click sorts N ascending and the second reverses it.
        emit viewer.filterHeader_->sectionClicked(LogModel::Number);
        QCOMPARE(shownRuns(viewer), QList<int>({1, 2, 3}));
        emit viewer.filterHeader_->sectionClicked(LogModel::Number);
        QCOMPARE(shownRuns(viewer), QList<int>({3, 2, 1}));
        emit viewer.filterHeader_->sectionClicked(LogModel::TaskId);
        // Sorting by task puts the two runs of task 1 first.
        QCOMPARE(shownTasks(viewer), QList<int>({1, 1, 2}));
    }

    // The window is there at once and says so while the runs are read; a
    // day chosen meanwhile replaces the read, and only its runs show, also
    // after the older read would have ended.
    void aDayChosenWhileLoadingShowsOnlyItsRuns() {
        DbWindowsFixture db;
        db.addTask(1, "Busy");
        const QDate today = QDate::currentDate(), yesterday = today.addDays(-1);
        db.addRun(1, at(yesterday, 10, 0), at(yesterday, 10, 1));  // N 1
        db.addRun(1, at(yesterday, 11, 0), at(yesterday, 11, 1));  // N 2
        // 30000 runs today make the default read last long enough to still be going when the dates
        // change.
        addManyRuns(db, today, 30000);

        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        // connectAndPrepare returns while the read is still under way, and the label says so.
        QVERIFY(viewer.loading());
        QCOMPARE(viewer.rowCountLabel_->text(), QString("Loading..."));
        viewer.show();
        // The short wait lets the first read get going before a new one replaces it.
        QTest::qWait(20);
        viewer.fromDateEdit_->setDate(yesterday);
        viewer.toDateEdit_->setDate(yesterday);
        viewer.refresh();
        QVERIFY(loaded(viewer));
        QCOMPARE(shownRuns(viewer), QList<int>({1, 2}));
        // Another 300 ms checks that the abandoned read does not land late and overwrite the shown
        // runs.
        QTest::qWait(300);
        QCOMPARE(shownRuns(viewer), QList<int>({1, 2}));
        QCOMPARE(viewer.rowCountLabel_->text(), QString("2 runs"));

        // And back: the busy day whole.
        viewer.fromDateEdit_->setDate(today);
        viewer.toDateEdit_->setDate(today);
        // Setting both dates back to today starts a new read by itself, and it takes the whole
        // busy day.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.rowCountLabel_->text() == "30000 runs", 20000);
    }

    // Closing the window, or destroying it, while the runs are read ends the
    // read at once: no error is reported and nothing arrives afterwards.
    void closingWhileLoadingIsClean() {
        DbWindowsFixture db;
        db.addTask(1, "Busy");
        addManyRuns(db, QDate::currentDate(), 30000);
        ModalGuard guard;
        // Two paths are covered: closing and then destroying, and destroying while the read is
        // still going.
        for (const bool closeFirst : {true, false}) {
            auto viewer = std::make_unique<LogViewer>(nullptr);
            viewer->connectAndPrepare(db.databaseName(), DbWindowsFixture::user(),
                                      DbWindowsFixture::password(), "");
            viewer->show();
            QVERIFY(viewer->loading());
            if (closeFirst) {
                viewer->close();
                // close() alone ends the read and leaves the grid empty.
                QVERIFY(!viewer->loading());
                QCOMPARE(viewer->runGrid_->model()->rowCount(), 0);
            }
            viewer.reset();
            // The wait after destruction gives any late result or error time to surface, where the
            // guard would catch a dialog.
            QTest::qWait(300);
        }
        VERIFY_MODALS(guard);
    }

    // A read that fails in the background reports the database's error as
    // any other handler's error does, and the count no longer says
    // "Loading...".
    void aReadThatFailsReportsTheDatabasesError() {
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addRun(1, at(QDate::currentDate(), 0, 0), at(QDate::currentDate(), 0, 1));
        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        QVERIFY(loaded(viewer));
        // The renamed column makes the viewer's next select fail inside the background read.
        db.execute("alter table SHD$LOG alter column EXEC_RESULT to EXEC_RESULT_GONE");

        // The guard is created only now, so it counts just the failed read's report.
        ModalGuard guard;
        viewer.refresh();
        QVERIFY(loaded(viewer));
        // QTRY is needed because the error comes back from the background read.
        QTRY_COMPARE(guard.problems().size(), 1);
        QVERIFY2(guard.problems().first().contains("EXEC_RESULT"), qPrintable(guard.problems().first()));
        QCOMPARE(viewer.rowCountLabel_->text(), QString("0 runs"));
    }

    // Each column shows what the run holds, WIN1251 text as Unicode.
    void showsTodaysRunsWithTheirDisplayRules() {
        DbWindowsFixture db;
        db.addTask(7, QString::fromUtf8("Сверка остатков"));
        const QDate today = QDate::currentDate();
        const DateTime start = at(today, 0, 0, 5);
        // The trailing arguments are the result text, error flag and the inserted, updated and
        // deleted counts, which is why the row below reads "321"; the run lasts half a second.
        db.addRun(7, start, start + 0.5 * DateTime::kOneSecond, "OK", 0, 3, 2, 1);
        // The run lasts 1/24 day plus 2:03.004, which shows as 1:02:03.004.
        db.addRun(7, start, start + 1.0 / 24 + DateTime::fromTime(0, 2, 3, 4).days(),
                  QString::fromUtf8("Ошибка: нет доступа"), 1);
        // Flag 3 is neither an error nor a skip, so the row shows no flag and no colour.
        db.addRun(7, start, start + DateTime::kOneMinute, "odd flag", 3);
        db.addRun(7, start, start + DateTime::kOneMinute, "Skipped 2 missed runs", 2);

        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        QVERIFY(loaded(viewer));
        QCOMPARE(viewer.fromDateEdit_->date(), today);
        QCOMPARE(viewer.toDateEdit_->date(), today);
        const QAbstractItemModel* model = viewer.runGrid_->model();
        QCOMPARE(model->rowCount(), 4);
        const auto text = [model](int row, int column) {
            return model->index(row, column).data().toString();
        };
        const auto background = [model](int row) {
            return model->index(row, LogModel::ErrorFlag).data(Qt::BackgroundRole);
        };

        QCOMPARE(text(0, LogModel::TaskName), QString::fromUtf8("Сверка остатков"));
        // The start is shown to the minute, so 00:00:05 shows as 00:00.
        QCOMPARE(text(0, LogModel::TimeStart), today.toString("dd.MM.yyyy") + " 00:00");
        QCOMPARE(text(0, LogModel::Duration), QString("0:00:00.500"));
        QCOMPARE(text(0, LogModel::ErrorFlag), QString());
        QVERIFY(!background(0).isValid());
        QCOMPARE(text(0, LogModel::Inserted) + text(0, LogModel::Updated) + text(0, LogModel::Deleted),
                 QString("321"));

        QCOMPARE(text(1, LogModel::Duration), QString("1:02:03.004"));
        QCOMPARE(text(1, LogModel::ExecResult), QString::fromUtf8("Ошибка: нет доступа"));
        QCOMPARE(text(1, LogModel::ErrorFlag), QString("ERROR"));
        // Only a row with the ERROR flag gets the red background.
        QCOMPARE(background(1).value<QColor>(), QColor(255, 0, 0));

        QCOMPARE(text(2, LogModel::ErrorFlag), QString());
        QVERIFY(!background(2).isValid());
        // The row of runs skipped under a missed-run policy: named, not red.
        QCOMPARE(text(3, LogModel::ErrorFlag), QString("SKIPPED"));
        QVERIFY(!background(3).isValid());
    }

    // The runs of a task since deleted are not shown; a column the service
    // left NULL shows empty, apart from a zero.
    void showsRunsOfExistingTasksAndNullsAsEmpty() {
        DbWindowsFixture db;
        db.addTask(1, "Kept");
        db.addTask(2, "Gone");
        const QDate today = QDate::currentDate();
        db.addRun(1, at(today, 0, 0, 1), at(today, 0, 0, 2));
        db.addRun(2, at(today, 0, 0, 3), at(today, 0, 0, 4));
        // Task 2 is deleted after its run was logged, so that run has no task left.
        db.execute("delete from SHD$TASKS where ID = 2");
        // This orphan run of the deleted task must not show either.
        db.execute(
            "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
            "DELETED) values (2, current_timestamp, current_timestamp, 'orphan', 0, 0, 0, 0)");
        // Here only ID, start and a NULL flag are set, so the other columns stay NULL.
        db.execute("insert into SHD$LOG (ID, TIME_START, ERROR_FLAG) values (1, current_timestamp, null)");

        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "");
        QVERIFY(loaded(viewer));
        // Both rows belong to task 1: the regular run and the mostly-NULL one.
        QCOMPARE(shownTasks(viewer), QList<int>({1, 1}));
        const QAbstractItemModel* model = viewer.runGrid_->model();
        // The regular run's stored zero shows as "0", which keeps it apart from a NULL.
        QCOMPARE(model->index(0, LogModel::Inserted).data().toString(), QString("0"));
        for (int column : {int(LogModel::TimeEnd), int(LogModel::Duration), int(LogModel::ExecResult),
                           int(LogModel::ErrorFlag), int(LogModel::Inserted), int(LogModel::Deleted)}) {
            QCOMPARE(model->index(1, column).data().toString(), QString());
            // A NULL cell also has no EditRole value, so it is not turned into 0 or an empty
            // string.
            QVERIFY(!model->index(1, column).data(Qt::EditRole).isValid());
        }
    }

    // With a task's ID as argument the viewer shows that task's runs only,
    // also after a refresh; clearing the title filter shows every task.
    // Opened for real: modal, closed with Esc.
    void anIdArgumentFiltersToThatTask() {
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addTask(12, "Twelve");
        db.addTask(2, "Two");
        const QDate today = QDate::currentDate();
        // Task 12 is there to check that the argument "2" matches task 2 exactly and not as part
        // of 12.
        for (int id : {1, 12, 2, 1, 2}) db.addRun(id, at(today, 0, 0, 1), at(today, 0, 0, 2));

        LogViewer viewer(nullptr);
        QList<int> filtered, refreshed, cleared;
        // The callback runs once the viewer is shown modally; connectAndShow returns only after
        // Esc closes it.
        WhenModal<LogViewer> whenShown([&](LogViewer* shown) {
            if (loaded(*shown)) filtered = shownTasks(*shown);
            shown->refresh();
            if (loaded(*shown)) refreshed = shownTasks(*shown);
            shown->filterHeader_->filterEditor(LogModel::TaskId)->clear();
            // Clearing the filter editor takes effect at once, with no read to wait for.
            cleared = shownTasks(*shown);
            QTest::keyClick(shown->runGrid_, Qt::Key_Escape);
        });
        viewer.connectAndShow(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "2");
        QVERIFY(whenShown.ran());
        QVERIFY(!viewer.isVisible());
        QCOMPARE(filtered, QList<int>({2, 2}));
        QCOMPARE(refreshed, QList<int>({2, 2}));
        QCOMPARE(cleared, QList<int>({1, 12, 2, 1, 2}));
    }

    // Without the scheduler tables the window is not shown: the caller's
    // handler reports the database's error.
    // Run Now runs the task of the current run, else the task the log shows.
    void runNowAsksForTheTaskOfTheCurrentRun() {
        DbWindowsFixture db;
        db.addTask(1, "One");
        db.addTask(2, "Two");
        // Both tasks are made active and given code before Run Now is asked for them.
        db.execute("update SHD$TASKS set TASK_ACTIVE = 1, TASK_CODE = 'select 1 from rdb$database'");
        const QDate today = QDate::currentDate();
        db.addRun(1, at(today, 0, 0, 1), at(today, 0, 0, 2));
        db.addRun(2, at(today, 0, 0, 3), at(today, 0, 0, 4));
        LogViewer viewer(nullptr);
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(), "2");
        QVERIFY(loaded(viewer));
        QCOMPARE(shownTasks(viewer), QList<int>({2}));
        // With no current row, the action takes the task from the ID filter, 2.
        viewer.runNowAction_->trigger();  // no current run: the filtered task
        // A Run Now request is stored as one row in SHD$RUN_NOW for that task.
        QCOMPARE(db.count("SHD$RUN_NOW", "ID = 2"), 1LL);

        viewer.filterHeader_->setFilterText(LogModel::TaskId, "");
        const int row = shownTasks(viewer).indexOf(1);
        QVERIFY(row >= 0);
        // A cell in any column makes that row's task the current one.
        viewer.runGrid_->setCurrentIndex(viewer.runGrid_->model()->index(row, LogModel::ExecResult));
        // The button gives the same result as the action and names the task in the status label.
        viewer.runNowButton_->click();
        QCOMPARE(db.count("SHD$RUN_NOW", "ID = 1"), 1LL);
        QVERIFY2(viewer.runStatusLabel_->text().contains("task 1"), qPrintable(viewer.runStatusLabel_->text()));
    }

    void aDatabaseWithoutTheTablesFailsToOpen() {
        // false builds the database without the scheduler tables.
        DbWindowsFixture db(false);
        QString message;
        {
            LogViewer viewer(nullptr);
            try {
                // connectAndShow throws fb::Error before it shows anything.
                viewer.connectAndShow(db.databaseName(), DbWindowsFixture::user(),
                                      DbWindowsFixture::password(), "");
                QFAIL("the viewer opened");
            } catch (const fb::Error& e) {
                message = QString::fromUtf8(e.what());
            }
            QVERIFY(!viewer.isVisible());
        }
        QVERIFY2(message.contains("Table unknown") && message.contains("SHD$LOG"), qPrintable(message));

        ModalGuard guard;
        // Run under runHandler, the same error has to appear as a critical message box with the
        // same text.
        guard.expect(QMessageBox::Critical, message);
        runHandler([&] {
            LogViewer viewer(nullptr);
            viewer.connectAndShow(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                  "");
        });
        VERIFY_MODALS(guard);
    }

    // Durations are given in days, so N seconds are written as N / 86400.
    void durationTexts_data() {
        QTest::addColumn<double>("days");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0:00:00.000";
        QTest::newRow("half a second") << 0.5 / 86400 << "0:00:00.500";
        // 59.9996 s rounds to 60.000 at millisecond precision, which carries into the minute.
        QTest::newRow("59.9996 s rounds up") << 59.9996 / 86400 << "0:01:00.000";
        QTest::newRow("an hour and 2:03.004") << (3723.004 / 86400) << "1:02:03.004";
        QTest::newRow("an hour and 5 minutes") << (3900.5 / 86400) << "1:05:00.500";
        QTest::newRow("just under a day") << (86399.999 / 86400) << "23:59:59.999";
        // From one day up, the text shows the days and drops the milliseconds.
        QTest::newRow("a day and a second") << 1.0 + 1.0 / 86400 << "1d 00:00:01";
        QTest::newRow("two days and 1:05") << 2.0 + 3900.5 / 86400 << "2d 01:05:00";
        // A negative duration keeps its sign in front of the usual form.
        QTest::newRow("negative") << -0.5 / 86400 << "-0:00:00.500";
    }
    void durationTexts() {
        QFETCH(double, days);
        QFETCH(QString, text);
        QCOMPARE(durationDisplayText(days), text);
    }

    // Filters: a number matches a number shown exactly, other text matches a
    // part of the text shown.
    void titleFiltersMatchNumbersExactlyAndTextByPart() {
        DbWindowsFixture db;
        db.addTask(1, "Backup");
        db.addTask(11, "Nightly backup");
        const QDate today = QDate::currentDate();
        for (int id : {1, 11}) db.addRun(id, at(today, 0, 0, 1), at(today, 0, 0, 2));
        LogViewer viewer(nullptr);
        // The argument "1" keeps task 1 but not task 11.
        viewer.connectAndPrepare(db.databaseName(), DbWindowsFixture::user(), DbWindowsFixture::password(),
                                 "1");
        QVERIFY(loaded(viewer));
        QCOMPARE(shownTasks(viewer), QList<int>({1}));
        viewer.filterHeader_->setFilterText(LogModel::TaskId, "");
        // Text filters ignore case, so "BACKUP" matches both names.
        viewer.filterHeader_->setFilterText(LogModel::TaskName, "BACKUP");
        QCOMPARE(shownTasks(viewer), QList<int>({1, 11}));
        viewer.filterHeader_->setFilterText(LogModel::TaskName, "night");
        QCOMPARE(shownTasks(viewer), QList<int>({11}));
        viewer.filterHeader_->setFilterText(LogModel::TaskName, "");

        // Dates and durations by the text they show.
        const QString year = QString::number(today.year());
        // Each case sets one column's filter, checks which tasks remain and then clears it, so the
        // cases do not add up.
        const struct {
            int column;
            QString filter;
            QList<int> tasks;
        } cases[] = {
            {LogModel::TimeStart, year, {1, 11}},
            {LogModel::TimeStart, today.toString("dd.MM."), {1, 11}},
            {LogModel::TimeStart, QString::number(today.year() + 1), {}},
            {LogModel::TimeEnd, "00:00", {1, 11}},
            {LogModel::Duration, "0:00:01", {1, 11}},
            {LogModel::Duration, "0:00:02", {}},
            {LogModel::TaskId, "1", {1}},  // a number shown as one matches whole
        };
        // Both runs end at 00:00:02, shown to the minute as 00:00, and last one second, shown as
        // 0:00:01.
        for (const auto& c : cases) {
            viewer.filterHeader_->setFilterText(c.column, c.filter);
            QVERIFY2(shownTasks(viewer) == c.tasks, qPrintable(c.filter));
            viewer.filterHeader_->setFilterText(c.column, "");
        }
    }
};

int runLogViewerTests(int argc, char** argv) {
    LogViewerTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "log_viewer_test.moc"
