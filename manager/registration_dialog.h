#pragma once

#include <QDialog>
#include <QString>
#include <array>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QToolButton;

namespace tavrix {

class FieldBinder;
class RecordTable;

// Fields of the databases panel's table that the dialog edits.
inline constexpr char kDatabasePathField[] = "DatabasePath";
inline constexpr char kLoginField[] = "Login";
inline constexpr char kPasswordField[] = "Pass";
// 1 when the registration's task runners keep their connections between runs.
inline constexpr char kKeepConnectedField[] = "KeepConnected";
// Days of run history the service keeps for the registration; 0 keeps all.
inline constexpr char kKeepLogDaysField[] = "KeepLogDays";
inline constexpr char kMaxParallelRunsField[] = "MaxParallelRuns";
// The SQL dialect (1 or 3) and the character set ("NONE", "UTF8", "WIN1251")
// the service connects with; empty on a new record, which takes the defaults.
inline constexpr char kSqlDialectField[] = "SqlDialect";
inline constexpr char kCharsetField[] = "Charset";
// "WT" + day + "_Start" or "_End", day 0 = Sunday .. 6 = Saturday.
QString workTimeField(int day, bool start);

// The registration dialog: edits the current record of the databases
// panel's table (path, user, password typed twice, whether tasks keep their
// connections, the days of run history the service keeps, the SQL dialect
// and character set the service connects with, and the working window of
// each weekday). OK posts the record, anything else cancels it; a record
// that cannot be posted keeps the dialog open with its values.
class RegistrationDialog : public QDialog {
    Q_OBJECT

  public:
    explicit RegistrationDialog(QWidget* owner);

    // Shows the table's current record (already in edit or insert state)
    // modally; returns the dialog's result.
    int editRecord(RecordTable& table);

    // OK only while both password fields hold the same text.
    void onPasswordChanged();
    // Lets the user pick the database file for the path field.
    void onDatabaseBrowse();

    // The controls, public so that tests can fill and press them.
    QLabel* databaseLabel_;
    QLineEdit* databaseEdit_;
    QToolButton* databaseBrowseButton_;  // the path field's ellipsis button
    QLabel* userLabel_;
    QLineEdit* userEdit_;
    QLabel* passwordLabel_;
    QLineEdit* passwordEdit_;
    QLabel* repeatPasswordLabel_;
    QLineEdit* repeatPasswordEdit_;
    QCheckBox* keepConnectedCheck_;
    QLabel* keepLogDaysLabel_;
    QSpinBox* keepLogDaysSpin_;  // 0 keeps the whole run history
    QLabel* maxParallelRunsLabel_;
    QSpinBox* maxParallelRunsSpin_;  // 0: no bound of the database's own
    QLabel* dialectLabel_;
    QComboBox* dialectCombo_;  // "1", "3"
    QLabel* charsetLabel_;
    QComboBox* charsetCombo_;  // "NONE", "UTF8", "WIN1251"
    QGroupBox* workTimeGroup_;
    std::array<QLabel*, 7> weekDayLabels_{};
    std::array<QTimeEdit*, 7> startEdits_{};
    std::array<QTimeEdit*, 7> endEdits_{};
    QLabel* closedDaysLabel_;  // the days whose window is empty
    QFrame* buttonStrip_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    FieldBinder* binder_;

  public slots:
    // OK posts the record, any other result cancels it.
    void done(int result) override;

  protected:
    // The file-open dialog; an empty text when nothing was chosen.
    virtual QString selectDatabaseFile(const QString& fileName);

  private:
    void createComponents();
    void createWorkTimeRows();
    void showClosedDays();
    // The spin box has no binding of its own: it shows the field when a
    // record is shown and writes it at each change.
    void loadKeepLogDays();
    void storeKeepLogDays(int days);
    void loadMaxParallelRuns();
    void storeMaxParallelRuns(int runs);
    // The same for the dialect and character set lists.
    void loadConnectionSettings();
    void storeConnectionSettings();
};

}  // namespace tavrix
