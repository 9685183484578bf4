/*
 * Builds the code part of the task editor: the kind combo, a load button, a backup check, two
 * folder rows in a hidden frame, and a code editor. Each field is bound to a task column through
 * the shared TaskFields. The buttons ask the Choosers and write what they get through
 * fields_.setValue, not into the widgets directly. The owner decides when the backup check and the
 * folder frame show, tints the missing folders, and enables the load button by whether there is a
 * current task.
 */
#include "manager/task_code_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "common/task_kinds.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/task_fields.h"
#include "manager/wait_cursor.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

// The "..." button beside a field.
QPushButton* newChooserButton(const char* name, QWidget* parent) {
    auto* button = new QPushButton("...", parent);
    button->setObjectName(name);
    // Not auto-default, so Enter in a dialog does not press a "..." button that merely had focus.
    button->setAutoDefault(false);
    // The width is the caption's advance plus 24 pixels of padding, which keeps the button narrow.
    button->setFixedWidth(button->fontMetrics().horizontalAdvance("...") + 24);
    return button;
}

}  // namespace

TaskCodePanel::TaskCodePanel(TaskFields& fields, Choosers choosers, QWidget* parent)
    : QFrame(parent), fields_(fields), choosers_(std::move(choosers)) {
    preparePanel(this, "codePanel");
    setFrameShape(QFrame::NoFrame);
    codeTypeCombo_ = new QComboBox(this);
    codeTypeCombo_->setObjectName("codeTypeCombo");
    // Each item carries the kind's stored value. Binding writes that value into TASK_TYPE, and
    // loadCodeFromFile compares against it.
    codeTypeCombo_->addItem("SQL", storedValue(TaskKind::Sql));
    codeTypeCombo_->addItem("Script", storedValue(TaskKind::Script));
    codeTypeCombo_->addItem("File", storedValue(TaskKind::File));
    loadCodeButton_ = newChooserButton("loadCodeButton", this);
    loadCodeButton_->setToolTip("Load from file...");
    connect(loadCodeButton_, &QPushButton::clicked, this, guarded([this] { loadCodeFromFile(); }));
    backupCheck_ = new QCheckBox("Back&up DB", this);
    backupCheck_->setObjectName("backupCheck");
    // The folder rows must exist before the layout below adds folderPanel_ and before their edits
    // are bound.
    createFolders();

    auto* codeEdit = new QPlainTextEdit(this);
    codeEdit->setObjectName("codeEdit");
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeEdit->setFont(fixed);
    codeEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab must not trap the keyboard user in the field, changing the code on the way.
    codeEdit->setTabChangesFocus(true);
    codeEdit->setToolTip("Tab moves to the next field; Ctrl+Tab inserts a tab character.");
    // The filter catches Ctrl+Tab, which would otherwise be swallowed as focus movement.
    codeEdit->installEventFilter(this);
    codeEdit_ = codeEdit;

    auto* top = new QHBoxLayout;
    top->addWidget(fieldCaption("Code T&ype", codeTypeCombo_, this));
    top->addWidget(codeTypeCombo_);
    top->addWidget(loadCodeButton_);
    top->addSpacing(12);
    top->addWidget(backupCheck_);
    top->addWidget(fields_.newProblemLabel(TaskField::Code, codeEdit, this));
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(folderPanel_);
    layout->addWidget(fieldCaption("Code te&xt", codeEdit, this));
    layout->addWidget(codeEdit, 1);

    // The bindings come last, after every bound widget has been created.
    fields_.bind(codeTypeCombo_, TaskColumnId::TaskType);
    fields_.bind(backupCheck_, TaskColumnId::BackupDb);
    fields_.bind(scriptFolderEdit_, TaskColumnId::ScriptDir);
    fields_.bind(doneFolderEdit_, TaskColumnId::ScriptDoneDir);
    fields_.bind(codeEdit, TaskColumnId::TaskCode);
    // The check starts hidden until the owner calls showBackupSwitch(true).
    backupCheck_->setVisible(false);
}

bool TaskCodePanel::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses and shortcut checks on the code editor are handled here; everything else
    // goes to the base.
    if (watched != codeEdit_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+Tab and plain Tab keep their usual
    // meaning.
    if (key->key() != Qt::Key_Tab || key->modifiers() != Qt::ControlModifier)
        return QFrame::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key press to the editor instead of treating
        // it as a shortcut.
        event->accept();  // the key press comes to the field, whatever shortcut it might start
        return true;
    }
    // A read-only editor gets no tab, but the key is still consumed, so focus does not move.
    if (!codeEdit_->isReadOnly()) codeEdit_->insertPlainText("\t");
    return true;
}

// The temporary folders of an ftp transfer, each with its chooser.
void TaskCodePanel::createFolders() {
    folderPanel_ = new QFrame(this);
    folderPanel_->setObjectName("folderPanel");
    folderPanel_->setFrameShape(QFrame::NoFrame);
    const auto [scriptFolderEdit, scriptFolderButton] =
        newFolderRow("scriptFolderEdit", "scriptFolderButton", TaskColumnId::ScriptDir);
    const auto [doneFolderEdit, doneFolderButton] =
        newFolderRow("doneFolderEdit", "doneFolderButton", TaskColumnId::ScriptDoneDir);
    scriptFolderEdit_ = scriptFolderEdit;
    doneFolderEdit_ = doneFolderEdit;
    auto* grid = new QGridLayout(folderPanel_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(fieldCaption("Temp d&ir", scriptFolderEdit_, folderPanel_), 0, 0);
    grid->addWidget(scriptFolderEdit_, 0, 1);
    grid->addWidget(scriptFolderButton, 0, 2);
    grid->addWidget(fieldCaption("Temp Done dir", doneFolderEdit_, folderPanel_), 1, 0);
    grid->addWidget(doneFolderEdit_, 1, 1);
    grid->addWidget(doneFolderButton, 1, 2);
    // The frame stays hidden until showFolders(true).
    folderPanel_->setVisible(false);
}

std::pair<QLineEdit*, QPushButton*> TaskCodePanel::newFolderRow(const char* editName, const char* buttonName,
                                                                TaskColumnId column) {
    auto* edit = new QLineEdit(folderPanel_);
    edit->setObjectName(editName);
    QPushButton* button = newChooserButton(buttonName, folderPanel_);
    // The column is captured by value, so each button keeps asking for its own column after this
    // call returns.
    connect(button, &QPushButton::clicked, this, guarded([this, column] { chooseFolder(column); }));
    return {edit, button};
}

QString TaskCodePanel::loadTextFile(const QString& path) {
    QFile file(path);
    // A failed open or a read error both give the empty text, as the header promises.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    // Stateless decoding lets hasError report invalid bytes anywhere in the file. On any error,
    // the whole file is decoded again as WIN1251.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) text = win1251ToUnicode(bytes.toStdString());
    QString result;
    qsizetype start = 0;
    // Every line end is rewritten as CR LF. "a\nb\r\nc\rd" becomes "a\r\nb\r\nc\r\nd\r\n". The CR
    // at 3 is followed by LF, so i skips the LF and the pair yields a single line end. The final
    // "d" has no line end and gets one after the loop.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        result += QStringView(text).mid(start, i - start);
        result += "\r\n";
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A text that already ends with a line end adds nothing here, so no empty line is appended. An
    // empty file stays empty.
    if (start < text.size()) {
        result += QStringView(text).mid(start);
        result += "\r\n";
    }
    return result;
}

// Into a File task the file's path, into any other its text.
void TaskCodePanel::loadCodeFromFile() {
    // Without a current task there is nothing to write into.
    if (fields_.currentRow() < 0) return;
    const QString path = choosers_.codeFile();
    if (path.isEmpty()) return;
    WaitCursor wait;
    const QVariant codeType = codeTypeCombo_->currentData();
    // When the combo has no current item its data is invalid, and the file's text is loaded as for
    // a non-File task.
    if (codeType.isValid() && codeType.toLongLong() == storedValue(TaskKind::File))
        fields_.setValue(TaskColumnId::TaskCode, QFileInfo(path).absoluteFilePath());
    else
        fields_.setValue(TaskColumnId::TaskCode, loadTextFile(path));
}

void TaskCodePanel::chooseFolder(TaskColumnId column) {
    if (fields_.currentRow() < 0) return;
    // The chooser opens at the folder the field already holds.
    const QString directory = choosers_.directory(fields_.value(column).toString());
    if (directory.isEmpty()) return;
    fields_.setValue(column, directory);
}

void TaskCodePanel::showBackupSwitch(bool shown) {
    backupCheck_->setVisible(shown);
}

void TaskCodePanel::showFolders(bool shown) {
    folderPanel_->setVisible(shown);
}

void TaskCodePanel::markMissing(const std::vector<EntryField>& missing) {
    const auto fails = [&missing](EntryField entry) {
        return std::find(missing.begin(), missing.end(), entry) != missing.end();
    };
    // Only these two fields are tinted or cleared; any other missing entry is left to other
    // panels.
    markFieldFailed(scriptFolderEdit_, fails(EntryField::ScriptDir));
    markFieldFailed(doneFolderEdit_, fails(EntryField::DoneDir));
}

void TaskCodePanel::enableForTask(bool hasTask) {
    loadCodeButton_->setEnabled(hasTask);
}

}  // namespace tavrix
