#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "manager/task_column_id.h"
#include "tasks/task_rules.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tavrix {

class TaskFields;

// What the task runs: its kind (SQL, Script, File), the code or the file's
// path, loaded from a file on request; the backup switch of a File task; and
// the temporary folders of a File task that transfers by ftp.
// Controls by object name: codeTypeCombo, loadCodeButton, backupCheck,
// codeEdit; folderPanel with scriptFolderEdit, scriptFolderButton,
// doneFolderEdit, doneFolderButton.
class TaskCodePanel : public QFrame {
    Q_OBJECT

  public:
    // The choosers the panel asks; an empty text means the user cancelled.
    struct Choosers {
        std::function<QString()> codeFile;
        std::function<QString(const QString& start)> directory;
    };

    TaskCodePanel(TaskFields& fields, Choosers choosers, QWidget* parent);

    // The lines of an 8-bit text file (UTF-8, or WIN1251 when it is not valid
    // UTF-8), each followed by CR LF; a line ends at CR, LF or CR LF. A file
    // that cannot be read gives the empty text.
    static QString loadTextFile(const QString& path);

    void showBackupSwitch(bool shown);
    void showFolders(bool shown);
    // Tints the folders that are missing, and gives the others their colour
    // back.
    void markMissing(const std::vector<EntryField>& missing);
    // The controls that are no field of their own follow whether there is a
    // task.
    void enableForTask(bool hasTask);

  protected:
    // Ctrl+Tab in the code inserts a tab character, since Tab moves on.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createFolders();
    // A folder's field and its chooser.
    std::pair<QLineEdit*, QPushButton*> newFolderRow(const char* editName, const char* buttonName,
                                                     TaskColumnId column);
    void loadCodeFromFile();
    void chooseFolder(TaskColumnId column);

    TaskFields& fields_;
    Choosers choosers_;
    QComboBox* codeTypeCombo_;
    QPushButton* loadCodeButton_;
    QCheckBox* backupCheck_;
    QFrame* folderPanel_;
    QLineEdit* scriptFolderEdit_;
    QLineEdit* doneFolderEdit_;
    QPlainTextEdit* codeEdit_;
};

}  // namespace tavrix
