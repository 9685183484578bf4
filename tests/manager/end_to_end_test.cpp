// The administrator's whole way with real parts: register a fresh database
// in the Databases panel, save, create the scheduler tables, add a task in
// the task editor, start TavrixSvc on the saved Tavrix.ini, and see the run
// in the log viewer.
#include <signal.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <chrono>

#include "common/task_kinds.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/databases_panel.h"
#include "manager/log_viewer.h"
#include "manager/manager_application.h"
#include "manager/registration_dialog.h"
#include "manager/task_editor.h"
#include "modal_guard.h"
#include "named_child.h"
#include "tests/service/service_process.h"
#include "tests/support/firebird_fixture.h"
#include "when_modal.h"

namespace tavrix {

namespace {

using namespace std::chrono_literals;
using tavrix::test::FbCredentials;

const QString taskName = "Count the minutes";

void type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Rows of SHD$LOG, read through a connection of the test's own.
long long loggedRuns(fb::Database& db) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql("select count(*) from SHD$LOG where EXEC_RESULT = 'OK'");
    q.execute();
    const long long count = q.field(size_t{0}).asInt64();
    q.close();
    tr.commit();
    return count;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

  private slots:
    void aRegisteredDatabasesTaskRunsUnderTheServiceAndShowsInTheLog() {
        // The working window stored in the file ends at 23:59 and the run may
        // take up to a minute to come: near midnight there is no window to test.
        if (QTime::currentTime() >= QTime(23, 57)) QSKIP("too close to midnight for a working window");
        tavrix::test::TempDatabase db;
        db.isql("create table E2E_RUNS (X integer);");
        // The manager and the service stand in one folder and share its Tavrix.ini.
        tavrix::test::ServiceHome home;
        QWidget sheet;
        auto* panel = new DatabasesPanel(&sheet, &sheet, home.dir() / "Tavrix.ini");
        sheet.show();
        panel->setPanelActive(true);

        type(panel->serverEdit_, "localhost");
        panel->protocolCombo_->setCurrentIndex(0);  // TCP/IP
        QVERIFY(withModalWindow<RegistrationDialog>(panel->newAction_, [&](RegistrationDialog* dialog) {
            type(dialog->databaseEdit_, QString::fromStdString(db.path()));
            type(dialog->userEdit_, QString::fromStdString(FbCredentials::get().user));
            type(dialog->passwordEdit_, QString::fromStdString(FbCredentials::get().password));
            type(dialog->repeatPasswordEdit_, QString::fromStdString(FbCredentials::get().password));
            for (int day = 0; day < 7; ++day) dialog->endEdits_[day]->setTime(QTime(23, 59));
            dialog->okButton_->click();
        }));
        {
            ModalGuard guard;
            // No service is installed (the test runs TavrixSvc itself): no restart reminder.
            const QTemporaryDir noUnits;
            qputenv("TAVRIX_UNIT_DIR", noUnits.path().toUtf8());
            panel->saveAction_->trigger();
            qunsetenv("TAVRIX_UNIT_DIR");
            guard.expect(QMessageBox::Information, "Success!");
            panel->testAction_->trigger();
            guard.expect(QMessageBox::Information, "The scheduler's tables are in place.");
            panel->createTablesAction_->trigger();
            VERIFY_MODALS(guard);
        }

        QVERIFY(withModalWindow<TaskEditor>(panel->tasksAction_, [&](TaskEditor* editor) {
            child<QAction>(*editor, "newTaskAction")->trigger();
            type(child<QLineEdit>(*editor, "nameEdit"), taskName);
            const int interval =
                child<QComboBox>(*editor, "scheduleTypeCombo")->findData(storedValue(ScheduleKind::Interval));
            QVERIFY(interval >= 0);
            child<QComboBox>(*editor, "scheduleTypeCombo")->setCurrentIndex(interval);
            emit child<QComboBox>(*editor, "scheduleTypeCombo")->activated(interval);
            child<QTimeEdit>(*editor, "intervalEdit")->setTime(QTime(0, 1));
            child<QCheckBox>(*editor, "activeCheck")->click();
            child<QPlainTextEdit>(*editor, "codeEdit")->setPlainText("insert into E2E_RUNS (X) values (1)");
            child<QAction>(*editor, "okAction")->trigger();
        }));
        const std::unique_ptr<fb::Database> watch = db.connect("WIN1251");
        QCOMPARE(QString::fromStdString(db.isql("set heading off; select count(*) from SHD$TASKS where "
                                                "TASK_ACTIVE = 1;"))
                     .simplified(),
                 QString("1"));

        // An interval task of one minute runs at the next whole minute.
        tavrix::test::ServiceProcess service(home, {}, {{"LC_ALL", "C"}});
        QVERIFY2(tavrix::test::waitUntil([&] { return loggedRuns(*watch) > 0; }, 150s),
                 service.errorOutput().c_str());

        QVERIFY(withModalWindow<LogViewer>(panel->viewLogAction_, [&](LogViewer* viewer) {
            QVERIFY(QTest::qWaitFor([viewer] { return !viewer->loading(); }, 20000));
            const QAbstractItemModel* runs = viewer->runGrid_->model();
            QVERIFY(runs->rowCount() >= 1);
            QCOMPARE(runs->index(0, LogModel::TaskName).data().toString(), taskName);
            QCOMPARE(runs->index(0, LogModel::ExecResult).data().toString(), QString("OK"));
        }));

        service.signal(SIGTERM);
        QCOMPARE(service.waitForExit(30s), std::optional<int>(0));
        QVERIFY(home.logHas("Service Stopped"));
        QVERIFY(QString::fromStdString(db.isql("set heading off; select count(*) from E2E_RUNS;"))
                    .simplified()
                    .toInt() >= 1);
    }
};

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv) == 0 ? 0 : 1;
}

#include "end_to_end_test.moc"
