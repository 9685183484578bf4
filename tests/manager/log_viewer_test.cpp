#include <QDateEdit>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include "db_windows_fixture.h"
#include "fb/error.h"
#include "manager/db_display.h"
#include "manager/manager_application.h"
#include "manager/tfm_log.h"
#include "manager/title_filter.h"
#include "modal_guard.h"
#include "when_modal.h"

namespace {

DateTime At(const QDate& day, int hour, int minute, int second = 0, int ms = 0) {
    return DateTime::fromDate(day.year(), day.month(), day.day()) + DateTime::fromTime(hour, minute, second, ms).days();
}

// The N column of the rows the viewer shows, top to bottom.
QList<int> ShownRuns(const TfmLog& form) {
    QList<int> runs;
    const QAbstractItemModel* model = form.dbgrdLog->model();
    for (int row = 0; row < model->rowCount(); ++row) runs << model->index(row, TLogModel::N).data(Qt::EditRole).toInt();
    return runs;
}

QList<int> ShownTasks(const TfmLog& form) {
    QList<int> ids;
    const QAbstractItemModel* model = form.dbgrdLog->model();
    for (int row = 0; row < model->rowCount(); ++row) ids << model->index(row, TLogModel::ID).data(Qt::EditRole).toInt();
    return ids;
}

}  // namespace

class TLogViewerTest : public QObject {
    Q_OBJECT

  private slots:
    void TheDayRangeIsHalfOpen() {
        TDbFixture db;
        db.AddTask(1, "Nightly");
        const QDate from(2025, 3, 9), to(2025, 3, 10), after = to.addDays(1);
        db.AddRun(1, At(from.addDays(-1), 23, 59, 59, 999), At(from, 0, 0, 1));  // N 1: before From
        db.AddRun(1, At(from, 0, 0), At(from, 0, 1));                            // N 2: From 00:00
        db.AddRun(1, At(to, 23, 59), At(after, 0, 0, 30));                       // N 3: To 23:59
        db.AddRun(1, At(to, 23, 59, 59, 999), At(after, 0, 1));                  // N 4: To's last millisecond
        db.AddRun(1, At(after, 0, 0), At(after, 0, 1));                          // N 5: the next day 00:00

        TfmLog form(nullptr);
        form.ConnectAndPrepare(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
        form.eDateFrom->setDate(from);
        form.eDateTo->setDate(to);
        form.actRefreshExecute();
        QCOMPARE(ShownRuns(form), QList<int>({2, 3, 4}));

        // One day: the runs that started on it.
        form.eDateFrom->setDate(to);
        form.actRefreshExecute();
        QCOMPARE(ShownRuns(form), QList<int>({3, 4}));

        // From after To: nothing.
        form.eDateFrom->setDate(after);
        form.actRefreshExecute();
        QCOMPARE(ShownRuns(form), QList<int>());
    }

    // Each column shows what the run holds, WIN1251 text as Unicode.
    void ShowsTodaysRunsWithTheirDisplayRules() {
        TDbFixture db;
        db.AddTask(7, QString::fromUtf8("Сверка остатков"));
        const QDate today = QDate::currentDate();
        const DateTime start = At(today, 0, 0, 5);
        db.AddRun(7, start, start + 0.5 * DateTime::kOneSecond, "OK", 0, 3, 2, 1);
        db.AddRun(7, start, start + 1.0 / 24 + DateTime::fromTime(0, 2, 3, 4).days(),
                  QString::fromUtf8("Ошибка: нет доступа"), 1);
        db.AddRun(7, start, start + DateTime::kOneMinute, "odd flag", 2);

        TfmLog form(nullptr);
        form.ConnectAndPrepare(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
        QCOMPARE(form.eDateFrom->date(), today);
        QCOMPARE(form.eDateTo->date(), today);
        const QAbstractItemModel* model = form.dbgrdLog->model();
        QCOMPARE(model->rowCount(), 3);
        const auto text = [model](int row, int column) { return model->index(row, column).data().toString(); };
        const auto background = [model](int row) {
            return model->index(row, TLogModel::ERROR_FLAG).data(Qt::BackgroundRole);
        };

        QCOMPARE(text(0, TLogModel::NAME), QString::fromUtf8("Сверка остатков"));
        QCOMPARE(text(0, TLogModel::TIME_START), today.toString("dd.MM.yyyy") + " 00:00");
        QCOMPARE(text(0, TLogModel::DURATION), QString("00:00.500"));
        QCOMPARE(text(0, TLogModel::ERROR_FLAG), QString());
        QVERIFY(!background(0).isValid());
        QCOMPARE(text(0, TLogModel::INSERTED) + text(0, TLogModel::UPDATED) + text(0, TLogModel::DELETED),
                 QString("321"));

        // An hour and more shows only minutes, seconds and milliseconds.
        QCOMPARE(text(1, TLogModel::DURATION), QString("02:03.004"));
        QCOMPARE(text(1, TLogModel::EXEC_RESULT), QString::fromUtf8("Ошибка: нет доступа"));
        QCOMPARE(text(1, TLogModel::ERROR_FLAG), QString("ERROR"));
        QCOMPARE(background(1).value<QColor>(), QColor(255, 0, 0));

        QCOMPARE(text(2, TLogModel::ERROR_FLAG), QString());
        QVERIFY(!background(2).isValid());
    }

    // With a task's ID as argument the viewer shows that task's runs only,
    // also after a refresh; clearing the title filter shows every task.
    // Opened for real: modal, closed with Esc.
    void AnIdArgumentFiltersToThatTask() {
        TDbFixture db;
        db.AddTask(1, "One");
        db.AddTask(12, "Twelve");
        db.AddTask(2, "Two");
        const QDate today = QDate::currentDate();
        for (int id : {1, 12, 2, 1, 2}) db.AddRun(id, At(today, 0, 0, 1), At(today, 0, 0, 2));

        TfmLog form(nullptr);
        QList<int> filtered, refreshed, cleared;
        TWhenModal<TfmLog> whenShown([&](TfmLog* shown) {
            filtered = ShownTasks(*shown);
            shown->actRefreshExecute();
            refreshed = ShownTasks(*shown);
            shown->dbgrdLogHeader->FilterEditor(TLogModel::ID)->clear();
            cleared = ShownTasks(*shown);
            QTest::keyClick(shown->dbgrdLog, Qt::Key_Escape);
        });
        form.ConnectAndShow(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "2");
        QVERIFY(whenShown.Ran());
        QVERIFY(!form.isVisible());
        QCOMPARE(filtered, QList<int>({2, 2}));
        QCOMPARE(refreshed, QList<int>({2, 2}));
        QCOMPARE(cleared, QList<int>({1, 12, 2, 1, 2}));
    }

    // Without the scheduler tables the window is not shown: the caller's
    // handler reports the database's error.
    void ADatabaseWithoutTheTablesFailsToOpen() {
        TDbFixture db(false);
        QString message;
        {
            TfmLog form(nullptr);
            try {
                form.ConnectAndShow(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
                QFAIL("the viewer opened");
            } catch (const fb::Error& e) {
                message = QString::fromUtf8(e.what());
            }
            QVERIFY(!form.isVisible());
        }
        QVERIFY2(message.contains("Table unknown") && message.contains("SHD$LOG"), qPrintable(message));

        TModalGuard guard;
        guard.Expect(QMessageBox::Critical, message);
        RunHandler([&] {
            TfmLog form(nullptr);
            form.ConnectAndShow(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
        });
        VERIFY_MODALS(guard);
    }

    void DurationTexts_data() {
        QTest::addColumn<double>("days");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "00:00.000";
        QTest::newRow("half a second") << 0.5 / 86400 << "00:00.500";
        QTest::newRow("59.9996 s rounds up") << 59.9996 / 86400 << "01:00.000";
        QTest::newRow("an hour and 2:03.004") << (3723.004 / 86400) << "02:03.004";
        QTest::newRow("a day and a second") << 1.0 + 1.0 / 86400 << "00:01.000";
    }
    void DurationTexts() {
        QFETCH(double, days);
        QFETCH(QString, text);
        QCOMPARE(DurationDisplayText(days), text);
    }

    // Filters: a number matches the value exactly, text matches a part.
    void TitleFiltersMatchNumbersExactlyAndTextByPart() {
        TDbFixture db;
        db.AddTask(1, "Backup");
        db.AddTask(11, "Nightly backup");
        const QDate today = QDate::currentDate();
        for (int id : {1, 11}) db.AddRun(id, At(today, 0, 0, 1), At(today, 0, 0, 2));
        TfmLog form(nullptr);
        form.ConnectAndPrepare(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "1");
        QCOMPARE(ShownTasks(form), QList<int>({1}));
        form.dbgrdLogHeader->SetFilterText(TLogModel::ID, "");
        form.dbgrdLogHeader->SetFilterText(TLogModel::NAME, "BACKUP");
        QCOMPARE(ShownTasks(form), QList<int>({1, 11}));
        form.dbgrdLogHeader->SetFilterText(TLogModel::NAME, "night");
        QCOMPARE(ShownTasks(form), QList<int>({11}));
    }
};

int RunLogViewerTests(int argc, char** argv) {
    TLogViewerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "log_viewer_test.moc"
