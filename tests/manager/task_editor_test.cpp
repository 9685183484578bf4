#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>

#include "config/smtp_password.h"
#include "db_windows_fixture.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/db_display.h"
#include "manager/manager_application.h"
#include "manager/tfm_log.h"
#include "manager/tfm_tasks.h"
#include "manager/win1251.h"
#include "modal_guard.h"
#include "when_modal.h"

namespace {

// The editor with its choosers answered by the test.
class TTestTasks : public TfmTasks {
  public:
    using TfmTasks::TfmTasks;
    QString CodeFile;
    QString Directory;

  protected:
    QString SelectCodeFile() override { return CodeFile; }
    QString SelectDirectory(const QString&) override { return Directory; }
    bool ConfirmDelete() override { return true; }
};

// An editor open on the fixture's database, shown (not modally).
struct TEditor {
    explicit TEditor(TDbFixture& db, bool guarded = true) {
        if (guarded) Guard = std::make_unique<TModalGuard>();
        Form.ConnectAndPrepare(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
        Form.show();
    }
    TTaskDataSet& Tasks() { return *Form.fibdsTasks; }
    void Choose(QComboBox* combo, int key) {
        const int index = combo->findData(key);
        QVERIFY(index >= 0);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    // As typed: the field changes and says the user edited it.
    void Type(QLineEdit* edit, const QString& text) {
        edit->setText(text);
        emit edit->textEdited(text);
    }
    void GoTo(qlonglong id) {
        const int row = Tasks().Locate(id);
        QVERIFY(row >= 0);
        Form.dbgrd1->setCurrentIndex(Form.dbgrd1Model->index(row, TTasksGridModel::NAME));
        QCOMPARE(Tasks().RecNo(), row);
    }
    QList<qlonglong> ShownIds() {
        QList<qlonglong> ids;
        for (int row = 0; row < Form.dbgrd1Model->rowCount(); ++row)
            ids << Form.dbgrd1Model->index(row, TTasksGridModel::ID).data(Qt::EditRole).toLongLong();
        return ids;
    }
    bool Blue(int row) {
        return Form.dbgrd1Model->index(row, TTasksGridModel::NAME).data(Qt::ForegroundRole).value<QColor>() ==
               ChangedRowText;
    }
    // Boxes the test expects are told to it; any other fails the test.
    std::unique_ptr<TModalGuard> Guard;
    TTestTasks Form{nullptr};
};

bool IsRed(const QWidget* field) {
    return field->palette().color(QPalette::Base) == QColor(255, 170, 170);
}

// Tasks 1 to 3 named "Task n"; new tasks get IDs from 11 on.
void AddThreeTasks(TDbFixture& db) {
    for (int id : {1, 2, 3}) db.AddTask(id, QString("Task %1").arg(id));
    db.Execute("set generator Gen_Shd$Tasks_Id to 10");
}

std::string Names(TDbFixture& db) {
    return db.Scalar("select list(ID || '=' || NAME, ',') from (select ID, NAME from SHD$TASKS order by ID)");
}

}  // namespace

class TTaskEditorTest : public QObject {
    Q_OBJECT

  private slots:
    void ANewTaskHasItsDefaultsAndAGeneratorId() {
        TDbFixture db;
        db.AddTask(-1, "hidden housekeeping");
        db.AddTask(1, "Existing");
        db.Execute("set generator Gen_Shd$Tasks_Id to 40");
        TEditor editor(db);
        QCOMPARE(editor.ShownIds(), QList<qlonglong>({1}));

        editor.Form.actInsert->trigger();
        TTaskDataSet& tasks = editor.Tasks();
        QCOMPARE(tasks.State(), TDataSetState::Insert);
        const double today = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart().days();
        QCOMPARE(tasks.Value("FIRST_RUN").toDouble(), today);
        QCOMPARE(tasks.Value("END_RUN").toDouble(), today + 365);
        QCOMPARE(tasks.Value("TASK_ACTIVE").toInt(), 0);
        QCOMPARE(tasks.Value("DATE_INTERVAL").toInt(), 1);
        QCOMPARE(tasks.Value("TIME_INTERVAL").toDouble(), 0.0);
        QCOMPARE(tasks.Value("ABSOLUTE_TIME").toDouble(), 0.0);
        QVERIFY(!tasks.Value("ID").isValid());
        QVERIFY(!tasks.Value("SH_TYPE").isValid());
        QVERIFY(editor.Form.rbDayOfMonth->isChecked());
        QCOMPARE(TfmTasks::GetMaskFromChecks(editor.Form.chklstMonth), 0);
        for (QWidget* panel : {editor.Form.pnlEvent, editor.Form.pnlDay, editor.Form.pnlNDays, editor.Form.pnlNWeeks,
                               editor.Form.pnlNMonths, static_cast<QFrame*>(nullptr)}) {
            if (panel) QVERIFY2(panel->isHidden(), qPrintable(panel->objectName()));
        }
        QVERIFY(editor.Form.chkBackupDB->isHidden());
        QCOMPARE(editor.Form.edtFirstRun->date(), QDate::currentDate());
        QCOMPARE(editor.Form.edtLastRun->date(), QDate::currentDate().addDays(365));

        editor.Type(editor.Form.edtName, QString::fromUtf8("Ночная выгрузка"));
        editor.Choose(editor.Form.cbbTaskType, 2);
        QVERIFY(!editor.Form.pnlNDays->isHidden());
        editor.Choose(editor.Form.cbbSQLType, 2);
        QVERIFY(!editor.Form.chkBackupDB->isHidden());

        tasks.Post();
        QCOMPARE(tasks.Value("ID").toLongLong(), 41LL);
        QCOMPARE(db.Scalar("select gen_id(Gen_Shd$Tasks_Id, 0) from rdb$database"), std::string("41"));
        QVERIFY(editor.Blue(tasks.RecNo()));
        editor.Form.actOKExecute();
        QVERIFY(!tasks.UpdatesPending());
        QVERIFY(!editor.Blue(tasks.RecNo()));
        QCOMPARE(db.ScalarText("select NAME from SHD$TASKS where ID = 41"), QString::fromUtf8("Ночная выгрузка"));
        QCOMPARE(db.Scalar("select SH_TYPE || ' ' || TASK_ACTIVE || ' ' || DATE_INTERVAL || ' ' || DAY_OR_WEEK || ' ' "
                           "|| TIME_INTERVAL || ' ' || ABSOLUTE_TIME || ' ' || (END_RUN - FIRST_RUN) || ' ' || "
                           "iif(FIRST_RUN = CURRENT_DATE, 'today', 'other') || ' ' || TASK_TYPE from SHD$TASKS where ID = 41"),
                 std::string("2 0 1 1 00:00:00.0000 00:00:00.0000 365 today 2"));
        QCOMPARE(db.Count("SHD$LAST", "ID = 41"), 1LL);
        QCOMPARE(db.Scalar("select MONTHS from SHD$TASKS where ID = 41"), std::string());
        VERIFY_MODALS(*editor.Guard);
    }

    // Values as entered, then as stored: an interval under a minute becomes a
    // minute; a monthly task in week-day mode counts at most 4 either way.
    void SchedulesAreNormalisedWhenStored() {
        struct TCase {
            int Type;
            QTime Interval;
            bool DayOfWeek;
            int DayOfMonth;
            const char* Stored;  // TIME_INTERVAL for type 1, DAY_OF_MONTH for type 4
            const char* Sign;
        };
        const TCase cases[] = {
            {1, QTime(0, 0, 30), false, 1, "00:01:00", nullptr},
            {1, QTime(0, 0, 0), false, 1, "00:01:00", nullptr},
            {1, QTime(0, 1, 0), false, 1, "00:01:00", nullptr},
            {1, QTime(2, 30, 0), false, 1, "02:30:00", nullptr},
            {4, QTime(), true, 7, "4", "from START"},
            {4, QTime(), true, -9, "-4", "from END"},
            {4, QTime(), true, 3, "3", "from START"},
            {4, QTime(), false, 10, "10", "from START"},
            {4, QTime(), false, -9, "-9", "from END"},
            {4, QTime(), false, 0, "0", "INVALID!!!"},
        };
        TDbFixture db;
        TEditor editor(db);
        QList<qlonglong> ids;
        for (const TCase& c : cases) {
            editor.Form.actInsert->trigger();
            editor.Choose(editor.Form.cbbTaskType, c.Type);
            if (c.Type == 1) editor.Form.edtTimeInterval->setTime(c.Interval);
            if (c.Type == 4) {
                (c.DayOfWeek ? editor.Form.rbDayOfWeek : editor.Form.rbDayOfMonth)->click();
                editor.Form.edtDayOfMonth->setValue(c.DayOfMonth);
                QCOMPARE(editor.Form.lblDayOfMonthSign->text(), QString(c.Sign));
                editor.Form.ActionList1Update();
                QCOMPARE(editor.Form.cbbWeekDay2->isHidden(), !c.DayOfWeek);
            }
            editor.Tasks().Post();
            ids << editor.Tasks().Value("ID").toLongLong();
        }
        editor.Form.actOKExecute();
        for (int i = 0; i < ids.size(); ++i) {
            const std::string column = cases[i].Type == 1 ? "TIME_INTERVAL" : "DAY_OF_MONTH";
            const std::string stored =
                db.Scalar("select " + column + " from SHD$TASKS where ID = " + std::to_string(ids[i]));
            QVERIFY2(stored == cases[i].Stored,
                     qPrintable(QString("case %1: %2 stored as %3").arg(i).arg(cases[i].Stored).arg(stored.c_str())));
        }
        VERIFY_MODALS(*editor.Guard);
    }

    void JanuaryAndDecemberAreMonths2049() {
        TDbFixture db;
        db.AddTask(1, "Other", 2);
        db.Execute("set generator Gen_Shd$Tasks_Id to 10");
        TEditor editor(db);
        editor.Form.actInsert->trigger();
        editor.Choose(editor.Form.cbbTaskType, 4);
        QVERIFY(!editor.Form.pnlNMonths->isHidden());
        editor.Form.chklstMonth->item(0)->setCheckState(Qt::Checked);
        editor.Form.chklstMonth->item(11)->setCheckState(Qt::Checked);
        QCOMPARE(editor.Tasks().Value("MONTHS").toInt(), 2049);
        editor.GoTo(1);  // stores the new task
        QCOMPARE(TfmTasks::GetMaskFromChecks(editor.Form.chklstMonth), 0);
        editor.GoTo(11);
        QCOMPARE(TfmTasks::GetMaskFromChecks(editor.Form.chklstMonth), 2049);
        editor.Form.actOKExecute();
        QCOMPARE(db.Scalar("select MONTHS from SHD$TASKS where ID = 11"), std::string("2049"));
    }

    // A File task that transfers by ftp needs both temporary folders; the same
    // code in an SQL task needs nothing.
    void OkWaitsForTheTemporaryFoldersOfAnFtpFileTask() {
        TDbFixture db;
        db.AddTask(1, "Transfer", 2);
        TEditor editor(db);
        TfmTasks& form = editor.Form;
        editor.Choose(form.cbbSQLType, 2);
        form.mmoCode->setPlainText("ftp://files.example/outbox");
        QVERIFY(!form.pnlTmpDir->isHidden());
        QVERIFY(!form.actOK->isEnabled());
        QVERIFY(!form.btnOK->isEnabled());
        QVERIFY(IsRed(form.edtTmpDir));
        QVERIFY(IsRed(form.edtTmpDoneDir));

        editor.Form.Directory = "/var/tmp/outbox";
        form.btTmpDir->click();
        QCOMPARE(editor.Tasks().Value("ScriptDir").toString(), QString("/var/tmp/outbox"));
        QVERIFY(!IsRed(form.edtTmpDir));
        QVERIFY(!form.actOK->isEnabled());
        editor.Type(form.edtTmpDoneDir, "/var/tmp/done");
        QVERIFY(!IsRed(form.edtTmpDoneDir));
        QVERIFY(form.actOK->isEnabled());

        editor.Type(form.edtTmpDir, "");
        QVERIFY(!form.actOK->isEnabled());
        editor.Choose(form.cbbSQLType, 0);
        QVERIFY(form.pnlTmpDir->isHidden());
        QVERIFY(!IsRed(form.edtTmpDir));
        QVERIFY(form.actOK->isEnabled());
        VERIFY_MODALS(*editor.Guard);
    }

    // E-mail on: server, account, both addresses and matching passwords. The
    // password is stored encoded and shown decoded.
    void OkWaitsForACompleteEMailAccount() {
        TDbFixture db;
        db.AddTask(1, "Report");
        db.AddTask(2, "Other");
        TEditor editor(db);
        TfmTasks& form = editor.Form;
        QVERIFY(form.pnlEMail->isHidden());
        form.chkSendEmail->click();
        QVERIFY(!form.pnlEMail->isHidden());
        QVERIFY(!form.actOK->isEnabled());
        for (QWidget* field : {form.edtSMTPServer, form.edtSMTPAccount, form.edtOwnEMailAddress, form.edtEMailToAddress})
            QVERIFY2(IsRed(field), qPrintable(field->objectName()));
        editor.Type(form.edtSMTPServer, "smtp.example.org");
        editor.Type(form.edtSMTPAccount, "scheduler");
        editor.Type(form.edtOwnEMailAddress, "scheduler@example.org");
        editor.Type(form.edtEMailToAddress, "dba@example.org");
        QVERIFY(form.actOK->isEnabled());

        editor.Type(form.edtSMTPPassword, QString::fromUtf8("пароль1"));
        editor.Type(form.edtRepeatPassword, QString::fromUtf8("пароль2"));
        QVERIFY(!form.actOK->isEnabled());
        QVERIFY(IsRed(form.edtSMTPPassword));
        QVERIFY(IsRed(form.edtRepeatPassword));
        editor.Type(form.edtRepeatPassword, QString::fromUtf8("пароль1"));
        QVERIFY(form.actOK->isEnabled());
        QVERIFY(!IsRed(form.edtSMTPPassword) && !IsRed(form.edtRepeatPassword));

        // Back on the record, the repeat field holds the stored password again.
        editor.GoTo(2);
        QVERIFY(form.pnlEMail->isHidden());
        editor.GoTo(1);
        QCOMPARE(form.edtRepeatPassword->text(), QString::fromUtf8("пароль1"));
        QVERIFY(form.actOK->isEnabled());

        form.actOKExecute();
        const std::string stored = db.Scalar("select SMTPPassword from SHD$TASKS where ID = 1");
        QVERIFY2(IsEncodedSmtpPassword(stored), stored.c_str());
        QCOMPARE(DecodeSmtpPassword(stored), UnicodeToWin1251(QString::fromUtf8("пароль1"), "test"));
        QCOMPARE(db.Scalar("select SEND_EMAIL || SMTPServer from SHD$TASKS where ID = 1"),
                 std::string("1smtp.example.org"));

        // An old clear password is shown as it is.
        db.Execute("update SHD$TASKS set SMTPPassword = 'plain', SEND_EMAIL = 1, SMTPServer = 's', SMTPAccount = 'a', "
                   "OwnEmailAddress = 'f', EMailToAddress = 't' where ID = 2");
        TEditor again(db);
        again.GoTo(2);
        QCOMPARE(again.Form.edtSMTPPassword->text(), QString("plain"));
        QVERIFY(again.Form.actOK->isEnabled());
        VERIFY_MODALS(*editor.Guard);
    }

    // Inserted, changed and deleted tasks are all discarded, by Cancel and by
    // answering No when the window is closed.
    void CancelDiscardsEveryChange_data() {
        QTest::addColumn<bool>("byCloseQuestion");
        QTest::newRow("Cancel") << false;
        QTest::newRow("close, No") << true;
    }
    void CancelDiscardsEveryChange() {
        QFETCH(bool, byCloseQuestion);
        TDbFixture db;
        AddThreeTasks(db);
        const std::string before = Names(db);
        TEditor editor(db);
        editor.GoTo(1);
        editor.Type(editor.Form.edtName, "Renamed");
        editor.GoTo(2);
        editor.Form.actDelete->trigger();
        editor.Form.actInsert->trigger();
        editor.Type(editor.Form.edtName, "Added");
        QCOMPARE(editor.ShownIds().size(), 3);

        TModalGuard& guard = *editor.Guard;
        if (byCloseQuestion) {
            guard.Expect(QMessageBox::Question, "Do you want to save changes?", QMessageBox::No);
            editor.Form.close();
        } else {
            editor.Form.btnCancel->click();
        }
        VERIFY_MODALS(guard);
        QVERIFY(!editor.Form.isVisible());
        QCOMPARE(editor.Form.result(), int(QDialog::Rejected));
        QCOMPARE(Names(db), before);
        QCOMPARE(editor.ShownIds(), QList<qlonglong>({1, 2, 3}));
        QVERIFY(!editor.Tasks().UpdatesPending());
        QCOMPARE(editor.Tasks().Value(0, "NAME").toString(), QString("Task 1"));
        VERIFY_MODALS(*editor.Guard);
    }

    // A task locked by another transaction fails the save at once: nothing is
    // written, the editor moves to that task and keeps every change; once the
    // lock is gone the same changes save.
    void AFailedSaveKeepsTheChangesAndShowsTheFailingTask() {
        TDbFixture db;
        AddThreeTasks(db);
        const std::string before = Names(db);
        TEditor editor(db);
        editor.GoTo(1);
        editor.Type(editor.Form.edtName, "One");
        editor.GoTo(2);
        editor.Type(editor.Form.edtName, "Two");
        editor.GoTo(3);
        editor.Form.actDelete->trigger();
        editor.Form.actInsert->trigger();
        editor.Type(editor.Form.edtName, "Eleven");
        editor.GoTo(1);

        fb::Transaction holder(db.Db(), {"write", "nowait", "concurrency"});
        holder.start();
        fb::Query lock(db.Db(), holder);
        lock.setSql("update SHD$TASKS set NAME = NAME where ID = 2");
        lock.execute();

        QString message;
        try {
            editor.Form.actOKExecute();
            QFAIL("the save succeeded");
        } catch (const fb::Error& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.contains("update conflicts with concurrent update"), qPrintable(message));
        QCOMPARE(editor.Form.FailedID(), 2LL);
        QCOMPARE(editor.Tasks().Value("ID").toLongLong(), 2LL);
        QCOMPARE(editor.Form.dbgrd1->currentIndex().row(), editor.Tasks().RecNo());
        QVERIFY(!editor.Form.TRW.active());
        QVERIFY(editor.Tasks().UpdatesPending());
        QCOMPARE(editor.ShownIds(), QList<qlonglong>({1, 2, 11}));
        for (int row = 0; row < 3; ++row) QVERIFY(editor.Blue(row));
        QCOMPARE(Names(db), before);

        // Through the buttons: the error, then the close question; Yes tries
        // again, fails again and keeps the window open.
        {
            TModalGuard& guard = *editor.Guard;
            guard.Expect(QMessageBox::Critical, message)
                .Expect(QMessageBox::Question, "Do you want to save changes?", QMessageBox::Yes)
                .Expect(QMessageBox::Critical, message);
            editor.Form.btnOK->click();
            VERIFY_MODALS(guard);
        }
        QVERIFY(editor.Form.isVisible());
        QVERIFY(editor.Tasks().UpdatesPending());
        QCOMPARE(Names(db), before);

        holder.rollback();
        editor.Form.btnOK->click();
        QVERIFY(!editor.Form.isVisible());
        QCOMPARE(editor.Form.result(), int(QDialog::Accepted));
        QCOMPARE(Names(db), std::string("1=One,2=Two,11=Eleven"));
        VERIFY_MODALS(*editor.Guard);
    }

    // The log opens on the editor's own database and credentials, filtered to
    // the current task.
    void TheLogOfTheCurrentTaskOpensFiltered() {
        TDbFixture db;
        db.AddTask(1, "One");
        db.AddTask(2, "Two");
        const DateTime now = DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
        for (int id : {1, 2, 2, 1}) db.AddRun(id, now + DateTime::kOneSecond, now + 2 * DateTime::kOneSecond);
        TEditor editor(db, false);  // the log window is answered below
        editor.GoTo(2);
        QList<int> ids;
        QStringList credentials;
        TWhenModal<TfmLog> whenShown([&](TfmLog* log) {
            const QAbstractItemModel* model = log->dbgrdLog->model();
            for (int row = 0; row < model->rowCount(); ++row)
                ids << model->index(row, TLogModel::ID).data(Qt::EditRole).toInt();
            credentials << log->DatabaseName() << log->UserName() << log->Password();
            log->close();
        });
        editor.Form.actViewLog->trigger();
        QVERIFY(whenShown.Ran());
        QCOMPARE(ids, QList<int>({2, 2}));
        QCOMPARE(credentials, QStringList({db.DatabaseName(), TDbFixture::User(), TDbFixture::Password()}));
    }

    void ADatabaseWithoutTheTablesFailsToOpen() {
        TDbFixture db(false);
        TfmTasks form(nullptr);
        try {
            form.ConnectAndShow(db.DatabaseName(), TDbFixture::User(), TDbFixture::Password(), "");
            QFAIL("the editor opened");
        } catch (const fb::Error& e) {
            QVERIFY2(QString(e.what()).contains("Table unknown"), e.what());
        }
        QVERIFY(!form.isVisible());
    }

    void LoadTextFileEndsEveryLineWithCrLf_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text");
        QTest::newRow("mixed ends, no final break") << QByteArray("a\nb\r\nc\rd") << "a\r\nb\r\nc\r\nd\r\n";
        QTest::newRow("final break") << QByteArray("select 1\n") << "select 1\r\n";
        QTest::newRow("empty lines") << QByteArray("\n\nx") << "\r\n\r\nx\r\n";
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("UTF-8") << QByteArray("-- \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82") << QString::fromUtf8("-- отчёт\r\n");
        QTest::newRow("WIN1251") << QByteArray("-- \xee\xf2\xf7\xb8\xf2") << QString::fromUtf8("-- отчёт\r\n");
    }
    void LoadTextFileEndsEveryLineWithCrLf() {
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        QTemporaryDir dir;
        QFile file(dir.filePath("task.sql"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(TfmTasks::LoadTextFile(file.fileName()), text);
    }

    // Into an SQL task the text, into a File task the path; an unreadable
    // file empties the code.
    void LoadFromFileFillsTheCode() {
        TDbFixture db;
        db.AddTask(1, "Load");
        QTemporaryDir dir;
        QFile file(dir.filePath("task.sql"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("update T set X = 1\nwhere Y = 2");
        file.close();
        TEditor editor(db);
        editor.Form.CodeFile = file.fileName();
        editor.Form.btLoadFromFile->click();
        QCOMPARE(editor.Tasks().Value("TASK_CODE").toString(), QString("update T set X = 1\r\nwhere Y = 2\r\n"));
        editor.Choose(editor.Form.cbbSQLType, 2);
        editor.Form.btLoadFromFile->click();
        QCOMPARE(editor.Tasks().Value("TASK_CODE").toString(), file.fileName());
        editor.Choose(editor.Form.cbbSQLType, 1);
        editor.Form.CodeFile = dir.filePath("missing.sql");
        editor.Form.btLoadFromFile->click();
        QCOMPARE(editor.Tasks().Value("TASK_CODE").toString(), QString());
        editor.Form.actOKExecute();
        QCOMPARE(db.Scalar("select TASK_TYPE || '[' || TASK_CODE || ']' from SHD$TASKS where ID = 1"),
                 std::string("1[]"));
        VERIFY_MODALS(*editor.Guard);
    }
};

int RunTaskEditorTests(int argc, char** argv) {
    TTaskEditorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "task_editor_test.moc"
