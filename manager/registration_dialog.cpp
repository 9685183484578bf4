/*
 * Edits one RecordTable record that describes a database for the service: path, login, password,
 * connection options, log retention, parallel runs and a working window for each weekday. A
 * FieldBinder ties the path, login and password edits, the check box and the fourteen time editors
 * to fields by name. This class loads and stores the spin boxes and combo boxes itself, with their
 * signals blocked while loading so that loading writes nothing back. editRecord binds the table,
 * loads these controls and runs the dialog. done then posts the record on OK, or cancels it
 * otherwise, and unbinds the table. OK is enabled only while the two password fields match.
 */
#include "manager/registration_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>

#include "config/config_types.h"
#include "config/registration.h"
#include "manager/display.h"
#include "manager/field_binder.h"
#include "manager/manager_application.h"
#include "manager/record_table.h"
#include "manager/tab_order.h"

namespace tavrix {

namespace {

// Letters typed into the field are entered in upper case.
class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // Replaces the typed text with its upper-case form in place and accepts any input, so the edit
    // never refuses a keystroke.
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

// day runs from 0 to 6, Sunday first, and indexes the string views in kWeekDays.
QString weekDayName(int day) {
    return QString::fromUtf8(kWeekDays[day].data(), kWeekDays[day].size());
}

// The day's name with an Alt key of its own: the first letter, or for the
// second day of a letter its second one.
QString weekDayCaption(int day) {
    static const int kKeyPosition[7] = {0, 0, 0, 0, 1, 0, 1};  // Thursday: h, Saturday: a
    // The '&' placed before the chosen letter makes that letter the mnemonic; position 1 gives
    // "T&hursday".
    return weekDayName(day).insert(kKeyPosition[day], '&');
}

QLabel* createLabel(QWidget* parent, const char* name, const QString& caption) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QLineEdit* createEdit(QWidget* parent, const char* name, int maxLength) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMaxLength(maxLength);
    return edit;
}

QLineEdit* createPasswordEdit(QWidget* parent, const char* name) {
    // Password fields accept up to 64 characters.
    QLineEdit* edit = createEdit(parent, name, 64);
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("lineedit-password-character: 42");  // "*"
    return edit;
}

// Sizes of the weekday rows of the work time group: the design's measures,
// widened where this platform's fonts and controls need more room.
constexpr int kRowLabelLeft = 4;
constexpr int kRowFirstTop = 20;
constexpr int kRowGap = 4;
constexpr int kEditorLeft = 80;
constexpr int kEditorWidth = 56;
constexpr int kEditorGap = 8;
constexpr int kGroupWidth = 213;
constexpr int kGroupBottomMargin = 8;

}  // namespace

// The name both of the record field and of the editor for a day's start or end; day 3 start gives
// "WT3_Start". Binding relies on the two sharing this name.
QString workTimeField(int day, bool start) {
    return QString("WT%1_%2").arg(day).arg(start ? "Start" : "End");
}

// The order matters: createWorkTimeRows uses the work time group, the charset combo and the OK and
// Cancel buttons that createComponents makes.
RegistrationDialog::RegistrationDialog(QWidget* owner) : QDialog(owner) {
    createComponents();
    createWorkTimeRows();
}

void RegistrationDialog::createComponents() {
    setObjectName("registrationDialog");
    setWindowTitle("Edit Database");
    resize(424, 448);

    // Created first, because the bind calls below register controls with it.
    binder_ = new FieldBinder(this);
    binder_->setObjectName("binder");

    databaseLabel_ = createLabel(this, "databaseLabel", "&Database Path");
    databaseEdit_ = createEdit(this, "databaseEdit", 500);
    databaseBrowseButton_ = new QToolButton(this);
    databaseBrowseButton_->setObjectName("databaseBrowseButton");
    databaseBrowseButton_->setText("...");
    databaseBrowseButton_->setToolTip("Select Database");
    connect(databaseBrowseButton_, &QToolButton::clicked, this, guarded([this] { onDatabaseBrowse(); }));

    userLabel_ = createLabel(this, "userLabel", "&USER");
    userEdit_ = createEdit(this, "userEdit", 64);
    // The validator is parented to the edit, which owns it.
    userEdit_->setValidator(new UpperCaseValidator(userEdit_));

    passwordLabel_ = createLabel(this, "passwordLabel", "&Password");
    passwordEdit_ = createPasswordEdit(this, "passwordEdit");
    repeatPasswordLabel_ = createLabel(this, "repeatPasswordLabel", "&Repeat password");
    repeatPasswordEdit_ = createPasswordEdit(this, "repeatPasswordEdit");
    // Every change to either password field checks the match again.
    for (QLineEdit* edit : {passwordEdit_, repeatPasswordEdit_})
        connect(edit, &QLineEdit::textChanged, this, guarded([this] { onPasswordChanged(); }));

    databaseLabel_->setBuddy(databaseEdit_);
    userLabel_->setBuddy(userEdit_);
    passwordLabel_->setBuddy(passwordEdit_);
    repeatPasswordLabel_->setBuddy(repeatPasswordEdit_);

    keepConnectedCheck_ = new QCheckBox("&Keep connected", this);
    keepConnectedCheck_->setObjectName("keepConnectedCheck");
    keepConnectedCheck_->setToolTip(
        "Each task keeps its connection between runs: worth it for frequent tasks and many tasks due "
        "at once; one connection per task stays open through the working window");

    keepLogDaysSpin_ = new QSpinBox(this);
    keepLogDaysSpin_->setObjectName("keepLogDaysSpin");
    keepLogDaysSpin_->setRange(0, kMaxKeepLogDays);
    keepLogDaysSpin_->setToolTip(
        "The service deletes the runs logged more than this many days ago, once a day; 0 keeps all");
    keepLogDaysLabel_ = createLabel(this, "keepLogDaysLabel", "Keep run h&istory (days)");
    keepLogDaysLabel_->setBuddy(keepLogDaysSpin_);
    // The spin boxes are not bound through the binder. Each change is written straight to the
    // table by the store methods.
    connect(keepLogDaysSpin_, &QSpinBox::valueChanged, this, [this](int days) { storeKeepLogDays(days); });

    maxParallelRunsSpin_ = new QSpinBox(this);
    maxParallelRunsSpin_->setObjectName("maxParallelRunsSpin");
    maxParallelRunsSpin_->setRange(0, kMaxParallelRunsLimit);
    // The minimum value, 0, is shown as "any".
    maxParallelRunsSpin_->setSpecialValueText("any");
    maxParallelRunsSpin_->setToolTip(
        "At most this many runs of the database's tasks at once; the others wait their turn in the "
        "order they fall due. 0 (any) leaves only the service's own bound");
    maxParallelRunsLabel_ = createLabel(this, "maxParallelRunsLabel", "Ru&ns at once");
    maxParallelRunsLabel_->setBuddy(maxParallelRunsSpin_);
    connect(maxParallelRunsSpin_, &QSpinBox::valueChanged, this,
            [this](int runs) { storeMaxParallelRuns(runs); });

    dialectCombo_ = new QComboBox(this);
    dialectCombo_->setObjectName("dialectCombo");
    // The dialect is stored as the number of the chosen item, so only 1 or 3 is written.
    dialectCombo_->addItems({"1", "3"});
    dialectCombo_->setToolTip(
        "The SQL dialect the service runs the tasks in: 3 for a database created in dialect 3 "
        "(CURRENT_DATE, DATE without time, quoted names); 1 for older databases");
    dialectLabel_ = createLabel(this, "dialectLabel", "SQL dia&lect");
    dialectLabel_->setBuddy(dialectCombo_);
    charsetCombo_ = new QComboBox(this);
    charsetCombo_->setObjectName("charsetCombo");
    for (std::string_view charset : kRegistrationCharsets) 
        charsetCombo_->addItem(QString::fromLatin1(charset.data(), static_cast<qsizetype>(charset.size())));
    charsetCombo_->setToolTip(
        "The character set the service connects with: the database's default character set (UTF8, "
        "WIN1251), or NONE to pass text through as stored");
    charsetLabel_ = createLabel(this, "charsetLabel", "Charact&er set");
    charsetLabel_->setBuddy(charsetCombo_);
    // A change to either combo box stores both settings.
    for (QComboBox* combo : {dialectCombo_, charsetCombo_})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { storeConnectionSettings(); });

    // Only these four controls are bound here; the time editors are bound in createWorkTimeRows.
    binder_->bind(databaseEdit_, kDatabasePathField);
    binder_->bind(keepConnectedCheck_, kKeepConnectedField);
    binder_->bind(userEdit_, kLoginField);
    binder_->bind(passwordEdit_, kPasswordField);

    workTimeGroup_ = new QGroupBox(" Work Time ", this);
    workTimeGroup_->setObjectName("workTimeGroup");

    buttonStrip_ = new QFrame(this);
    buttonStrip_->setObjectName("buttonStrip");
    buttonStrip_->setFixedHeight(44);
    okButton_ = new QPushButton("&OK", buttonStrip_);
    okButton_->setObjectName("okButton");
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton("&Cancel", buttonStrip_);
    cancelButton_->setObjectName("cancelButton");
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout(buttonStrip_);
    buttons->setContentsMargins(8, 8, 8, 8);
    buttons->addStretch(1);
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);

    auto* path = new QHBoxLayout;
    path->setSpacing(2);
    path->addWidget(databaseEdit_, 1);
    path->addWidget(databaseBrowseButton_);

    auto* fields = new QGridLayout;
    fields->setContentsMargins(8, 12, 12, 0);
    fields->setHorizontalSpacing(8);
    fields->addWidget(databaseLabel_, 0, 0);
    fields->addLayout(path, 0, 1);
    fields->addWidget(userLabel_, 1, 0);
    fields->addWidget(userEdit_, 1, 1);
    fields->addWidget(passwordLabel_, 2, 0);
    fields->addWidget(passwordEdit_, 2, 1);
    fields->addWidget(repeatPasswordLabel_, 3, 0);
    fields->addWidget(repeatPasswordEdit_, 3, 1);
    auto* keep = new QHBoxLayout;
    keep->setSpacing(8);
    keep->addWidget(keepConnectedCheck_);
    keep->addStretch(1);
    keep->addWidget(keepLogDaysLabel_);
    keep->addWidget(keepLogDaysSpin_);
    keep->addWidget(maxParallelRunsLabel_);
    keep->addWidget(maxParallelRunsSpin_);
    fields->addLayout(keep, 4, 1);
    auto* connection = new QHBoxLayout;
    connection->setSpacing(8);
    connection->addWidget(dialectLabel_);
    connection->addWidget(dialectCombo_);
    connection->addStretch(1);
    connection->addWidget(charsetLabel_);
    connection->addWidget(charsetCombo_);
    fields->addLayout(connection, 5, 1);
    // The group box keeps its fixed size and sits at the top left of its cell instead of being
    // stretched.
    fields->addWidget(workTimeGroup_, 6, 1, Qt::AlignLeft | Qt::AlignTop);
    closedDaysLabel_ = new QLabel(this);
    closedDaysLabel_->setObjectName("closedDaysLabel");
    closedDaysLabel_->setWordWrap(true);
    // The warning text uses the problem colour, resolved against the label's own palette. The
    // label stays hidden until some day is closed.
    QPalette warning = closedDaysLabel_->palette();
    warning.setColor(QPalette::WindowText, textColourFor(kProblemText, warning));
    closedDaysLabel_->setPalette(warning);
    closedDaysLabel_->hide();
    fields->addWidget(closedDaysLabel_, 7, 1);
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addWidget(buttonStrip_);

    // Sets the tab order up to the charset combo. createWorkTimeRows continues it from there
    // through the time editors to OK and Cancel.
    chainTabOrder({databaseEdit_, databaseBrowseButton_, userEdit_, passwordEdit_, repeatPasswordEdit_,
                   keepConnectedCheck_, keepLogDaysSpin_, maxParallelRunsSpin_, dialectCombo_, charsetCombo_});
    databaseEdit_->setFocus();
}

// Seven rows, Sunday to Saturday: the day's name, its start editor and its
// end editor. Rows are as far apart as the taller of label and editor needs,
// so that editors never overlap.
void RegistrationDialog::createWorkTimeRows() {
    // previous carries the tab chain from the charset combo through each new editor.
    QWidget* previous = charsetCombo_;
    int labelWidth = 0;
    // The labels are made first, so the widest caption is known before any editor is placed.
    for (int n = 0; n < 7; ++n) {
        weekDayLabels_[n] = new QLabel(weekDayCaption(n), workTimeGroup_);
        weekDayLabels_[n]->setObjectName(QString("weekDayLabel%1").arg(n));
        labelWidth = std::max(labelWidth, weekDayLabels_[n]->sizeHint().width());
    }
    // Each editor is named after its field, bound to that field, and chained into the tab order
    // right after the previous editor, with start before end for each day.
    const auto createEditor = [this, &previous](int n, bool start) {
        auto* edit = new QTimeEdit(workTimeGroup_);
        edit->setObjectName(workTimeField(n, start));
        edit->setDisplayFormat("HH:mm");
        edit->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        edit->setToolTip(
            QString("%1 of the work time on %2").arg(start ? "Start" : "End", weekDayName(n)));
        binder_->bind(edit, workTimeField(n, start));
        setTabOrder(previous, edit);
        previous = edit;
        return edit;
    };
    for (int n = 0; n < 7; ++n) {
        startEdits_[n] = createEditor(n, true);
        endEdits_[n] = createEditor(n, false);
        for (QTimeEdit* edit : {startEdits_[n], endEdits_[n]})
            connect(edit, &QTimeEdit::timeChanged, this, [this] { showClosedDays(); });
        weekDayLabels_[n]->setBuddy(startEdits_[n]);
    }

    const int labelHeight = weekDayLabels_[0]->sizeHint().height();
    const int editorHeight = startEdits_[0]->sizeHint().height();
    // Editor width and left edge grow when the fonts need more than the design measures. A widest
    // label of 70 pixels gives a left edge of max(80, 4 + 70 + 8) = 82.
    const int editorWidth = std::max(kEditorWidth, startEdits_[0]->sizeHint().width());
    const int startLeft = std::max(kEditorLeft, kRowLabelLeft + labelWidth + kEditorGap);
    const int rowHeight = std::max(labelHeight, editorHeight);
    for (int n = 0; n < 7; ++n) {
        // Row n's top is n times the row pitch plus the first row's offset; with a row height of
        // 24, row 6 starts at 6 * 28 + 20 = 188. Each label is centred on its editor's height.
        const int editorTop = n * (rowHeight + kRowGap) + kRowFirstTop;
        weekDayLabels_[n]->setGeometry(kRowLabelLeft, editorTop + (editorHeight - labelHeight) / 2,
                                       labelWidth, labelHeight);
        startEdits_[n]->setGeometry(startLeft, editorTop, editorWidth, editorHeight);
        endEdits_[n]->setGeometry(startLeft + editorWidth + kEditorGap, editorTop, editorWidth, editorHeight);
    }
    setTabOrder(previous, okButton_);
    setTabOrder(okButton_, cancelButton_);

    // The group's size follows the last end editor's geometry. With start editors at 80 and 56
    // wide, the end editor's left is 144 and its right 199, so the width is max(213, 199 + 1 + 8 +
    // 5) = 213. With top 188 and height 24, the bottom is 211 and the height 220.
    const QRect last = endEdits_[6]->geometry();
    workTimeGroup_->setFixedSize(std::max(kGroupWidth, last.right() + 1 + kGroupBottomMargin + 5),
                                 last.bottom() + 1 + kGroupBottomMargin);
    // The dialog ends right below the group box, with the button strip.
    resize(width(), std::max(sizeHint().height(), minimumSizeHint().height()));
}

// A day whose working window starts where it ends is never served: said
// under the work time, so that an empty window is not mistaken for all day.
void RegistrationDialog::showClosedDays() {
    // Monday at 09:00 to 09:00 and Saturday at 00:00 to 00:00 give "Not served on Monday,
    // Saturday.".
    QStringList closed;
    for (int n = 0; n < 7; ++n)
        if (startEdits_[n]->time() == endEdits_[n]->time()) closed << weekDayName(n);
    closedDaysLabel_->setText(closed.isEmpty() ? QString() : "Not served on " + closed.join(", ") + ".");
    closedDaysLabel_->setVisible(!closed.isEmpty());
}

// The controls write through setValue, which throws unless the table is in the edit or insert
// state.
int RegistrationDialog::editRecord(RecordTable& table) {
    binder_->setTable(&table);
    loadKeepLogDays();
    loadMaxParallelRuns();
    loadConnectionSettings();
    showClosedDays();
    // The repeat field is not bound. It starts as a copy of the stored password, so the pair
    // matches and OK is enabled when the dialog opens.
    repeatPasswordEdit_->setText(passwordEdit_->text());
    onPasswordChanged();
    databaseEdit_->setFocus();
    // Returns the result of exec; by then done has already posted or cancelled the record.
    return exec();
}

void RegistrationDialog::loadKeepLogDays() {
    RecordTable* table = binder_->table();
    // Without the blocker, setting the spin would fire valueChanged and write the value back. An
    // empty field read as 0 would then become a stored 0 and mark the record modified.
    const QSignalBlocker quiet(keepLogDaysSpin_);
    // Without a table the spin shows 0, which keeps all runs.
    keepLogDaysSpin_->setValue(table ? table->value(kKeepLogDaysField).toInt() : 0);
}

void RegistrationDialog::storeKeepLogDays(int days) {
    if (RecordTable* table = binder_->table()) table->setValue(kKeepLogDaysField, days);
}

void RegistrationDialog::loadMaxParallelRuns() {
    RecordTable* table = binder_->table();
    const QSignalBlocker quiet(maxParallelRunsSpin_);
    maxParallelRunsSpin_->setValue(table ? table->value(kMaxParallelRunsField).toInt() : 0);
}

void RegistrationDialog::storeMaxParallelRuns(int runs) {
    if (RecordTable* table = binder_->table()) table->setValue(kMaxParallelRunsField, runs);
}

void RegistrationDialog::loadConnectionSettings() {
    RecordTable* table = binder_->table();
    // Missing values read as empty strings. findText then returns -1, and max(0, ...) falls back
    // to the first item, for example dialect "1".
    const QString dialect = table ? table->value(kSqlDialectField).toString() : QString();
    const QString charset = table ? table->value(kCharsetField).toString() : QString();
    const QSignalBlocker quietDialect(dialectCombo_);
    const QSignalBlocker quietCharset(charsetCombo_);
    dialectCombo_->setCurrentIndex(std::max(0, dialectCombo_->findText(dialect)));
    charsetCombo_->setCurrentIndex(std::max(0, charsetCombo_->findText(charset)));
}

void RegistrationDialog::storeConnectionSettings() {
    RecordTable* table = binder_->table();
    if (!table) return;
    // Each call writes both fields.
    table->setValue(kSqlDialectField, dialectCombo_->currentText().toInt());
    table->setValue(kCharsetField, charsetCombo_->currentText());
}

// OK only when both passwords are the same (letter case counts); fields that
// differ are tinted light red.
void RegistrationDialog::onPasswordChanged() {
    const bool same = passwordEdit_->text() == repeatPasswordEdit_->text();
    okButton_->setEnabled(same);
    markFieldFailed(passwordEdit_, !same);
    markFieldFailed(repeatPasswordEdit_, !same);
}

void RegistrationDialog::onDatabaseBrowse() {
    const QString chosen = selectDatabaseFile(databaseEdit_->text());
    if (chosen.isEmpty()) return;
    databaseEdit_->setText(chosen);
    // setText emits textChanged but not textEdited. Emitting textEdited here lets listeners for
    // user edits pick up the chosen path as if it had been typed.
    emit databaseEdit_->textEdited(chosen);
}

QString RegistrationDialog::selectDatabaseFile(const QString& fileName) {
    QFileDialog fileDialog(this, "Select Database");
    fileDialog.setObjectName("fileDialog");
    fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
    fileDialog.setFileMode(QFileDialog::ExistingFile);
    fileDialog.setNameFilters({"Databases (*.gdb *.fdb *.ib)", "All files (*)"});
    fileDialog.setSizeGripEnabled(true);
    // Preselects the current path.
    if (!fileName.isEmpty()) fileDialog.selectFile(fileName);
    // Cancelling, or choosing nothing, returns an empty string, which onDatabaseBrowse ignores.
    if (fileDialog.exec() != QDialog::Accepted || fileDialog.selectedFiles().isEmpty()) return {};
    // A relative selection becomes an absolute path.
    return QFileInfo(fileDialog.selectedFiles().constFirst()).absoluteFilePath();
}

// Every way of closing the dialog, including OK, Cancel and the window's close button, passes
// through here, so the record is always either posted or cancelled.
void RegistrationDialog::done(int result) {
    RecordTable* table = binder_->table();
    if (table && result == QDialog::Accepted) {
        try {
            // beforePost may throw to refuse the record.
            table->post();
        } catch (...) {
            // The record could not be stored: say why and keep the values.
            ManagerApplication::handleException(std::current_exception());
            // Returning before QDialog::done keeps the dialog open, the table bound and the typed
            // values in place.
            return;
        }
    } else if (table) {
        // A rejection discards the unposted changes.
        table->cancel();
    }
    // The table is unbound before the dialog closes, so the controls no longer write into it.
    binder_->setTable(nullptr);
    QDialog::done(result);
}

}  // namespace tavrix
