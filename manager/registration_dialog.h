#pragma once

#include <QColor>
#include <QDialog>
#include <QString>
#include <array>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;
class QToolButton;

namespace tavrix {

class DataSource;
class MemoryTable;

// Fields of the databases panel's table that the dialog edits.
inline constexpr char kDatabasePathField[] = "DatabasePath";
inline constexpr char kLoginField[] = "Login";
inline constexpr char kPassField[] = "Pass";
// "WT" + day + "_Start" or "_End", day 0 = Sunday .. 6 = Saturday.
QString workTimeField(int day, bool start);

// The colour of two password fields that differ.
inline const QColor kPasswordMismatchColor(255, 170, 170);

// The registration dialog: edits the current record of the databases
// panel's table (path, user, password typed twice, and the working window of
// each weekday). OK posts the record, anything else cancels it; a record
// that cannot be posted keeps the dialog open with its values.
class RegistrationDialog : public QDialog {
    Q_OBJECT

  public:
    explicit RegistrationDialog(QWidget* owner);

    // Shows the table's current record (already in edit or insert state)
    // modally; returns the dialog's result.
    int editRecord(MemoryTable& table);

    void edtPasswordChange();
    void edtDatabaseButtonClick();

    QLabel* lblDatabase;
    QLineEdit* edtDatabase;
    QToolButton* edtDatabaseButton;  // the path field's ellipsis button
    QLabel* lblUser;
    QLineEdit* edtUSER;
    QLabel* lblPass;
    QLineEdit* edtPassword;
    QLabel* lblPass2;
    QLineEdit* edtPassword2;
    QGroupBox* grpWorkTime;
    std::array<QLabel*, 7> lblWeekDay{};
    std::array<QTimeEdit*, 7> edtStart{};
    std::array<QTimeEdit*, 7> edtEnd{};
    QFrame* pnl1;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    DataSource* ds1;

  public slots:
    // FormClose: OK posts the record, any other result cancels it.
    void done(int result) override;

  protected:
    // The file-open dialog dlgOpen1; an empty text when nothing was chosen.
    virtual QString selectDatabaseFile(const QString& fileName);

  private:
    void createComponents();
    void formCreate();
};

}  // namespace tavrix
