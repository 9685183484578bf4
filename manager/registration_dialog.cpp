#include "manager/registration_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QToolButton>
#include <QValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "config/config_types.h"
#include "manager/manager_application.h"
#include "manager/memory_table.h"
#include "manager/tab_order.h"

namespace tavrix {

namespace {

// Letters typed into the field are entered in upper case.
class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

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
    QLineEdit* edit = createEdit(parent, name, 64);
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("lineedit-password-character: 42");  // "*"
    return edit;
}

void setBaseColor(QLineEdit* edit, const QColor& color) {
    QPalette palette = edit->palette();
    if (palette.color(QPalette::Base) == color) return;
    palette.setColor(QPalette::Base, color);
    edit->setPalette(palette);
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

QString workTimeField(int day, bool start) {
    return QString("WT%1_%2").arg(day).arg(start ? "Start" : "End");
}

RegistrationDialog::RegistrationDialog(QWidget* owner) : QDialog(owner) {
    createComponents();
    formCreate();
}

void RegistrationDialog::createComponents() {
    setObjectName("DBForm");
    setWindowTitle("Edit Database");
    resize(424, 448);

    ds1 = new DataSource(this);
    ds1->setObjectName("ds1");

    lblDatabase = createLabel(this, "lblDatabase", "Database Path");
    edtDatabase = createEdit(this, "edtDatabase", 500);
    edtDatabaseButton = new QToolButton(this);
    edtDatabaseButton->setObjectName("edtDatabaseButton");
    edtDatabaseButton->setText("...");
    edtDatabaseButton->setToolTip("Select Database");
    connect(edtDatabaseButton, &QToolButton::clicked, this, guarded([this] { edtDatabaseButtonClick(); }));

    lblUser = createLabel(this, "lblUser", "USER");
    edtUSER = createEdit(this, "edtUSER", 64);
    edtUSER->setValidator(new UpperCaseValidator(edtUSER));

    lblPass = createLabel(this, "lblPass", "Password");
    edtPassword = createPasswordEdit(this, "edtPassword");
    lblPass2 = createLabel(this, "lblPass2", "Repeat password");
    edtPassword2 = createPasswordEdit(this, "edtPassword2");
    for (QLineEdit* edit : {edtPassword, edtPassword2})
        connect(edit, &QLineEdit::textChanged, this, guarded([this] { edtPasswordChange(); }));

    ds1->bind(edtDatabase, kDatabasePathField);
    ds1->bind(edtUSER, kLoginField);
    ds1->bind(edtPassword, kPassField);

    grpWorkTime = new QGroupBox(" Work Time ", this);
    grpWorkTime->setObjectName("grpWorkTime");

    pnl1 = new QFrame(this);
    pnl1->setObjectName("pnl1");
    pnl1->setFixedHeight(44);
    btnOK = new QPushButton("OK", pnl1);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", pnl1);
    btnCancel->setObjectName("btnCancel");
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout(pnl1);
    buttons->setContentsMargins(8, 8, 8, 8);
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    auto* path = new QHBoxLayout;
    path->setSpacing(2);
    path->addWidget(edtDatabase, 1);
    path->addWidget(edtDatabaseButton);

    auto* fields = new QGridLayout;
    fields->setContentsMargins(8, 12, 12, 0);
    fields->setHorizontalSpacing(8);
    fields->addWidget(lblDatabase, 0, 0);
    fields->addLayout(path, 0, 1);
    fields->addWidget(lblUser, 1, 0);
    fields->addWidget(edtUSER, 1, 1);
    fields->addWidget(lblPass, 2, 0);
    fields->addWidget(edtPassword, 2, 1);
    fields->addWidget(lblPass2, 3, 0);
    fields->addWidget(edtPassword2, 3, 1);
    fields->addWidget(grpWorkTime, 4, 1, Qt::AlignLeft | Qt::AlignTop);
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addWidget(pnl1);

    chainTabOrder({edtDatabase, edtDatabaseButton, edtUSER, edtPassword, edtPassword2});
    edtDatabase->setFocus();
}

// Seven rows, Sunday to Saturday: the day's name, its start editor and its
// end editor. Rows are as far apart as the taller of label and editor needs,
// so that editors never overlap.
void RegistrationDialog::formCreate() {
    QWidget* previous = edtPassword2;
    int labelWidth = 0;
    for (int n = 0; n < 7; ++n) {
        lblWeekDay[n] = new QLabel(QString::fromUtf8(kWeekDays[n].data(), kWeekDays[n].size()), grpWorkTime);
        lblWeekDay[n]->setObjectName(QString("lblWeekDay%1").arg(n));
        labelWidth = std::max(labelWidth, lblWeekDay[n]->sizeHint().width());
    }
    const auto createEditor = [this, &previous](int n, bool start) {
        auto* edit = new QTimeEdit(grpWorkTime);
        edit->setObjectName(workTimeField(n, start));
        edit->setDisplayFormat("HH:mm");
        edit->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        edit->setToolTip(QString("%1 of the work time on %2")
                             .arg(start ? "Start" : "End", lblWeekDay[n]->text()));
        ds1->bind(edit, workTimeField(n, start));
        setTabOrder(previous, edit);
        previous = edit;
        return edit;
    };
    for (int n = 0; n < 7; ++n) {
        edtStart[n] = createEditor(n, true);
        edtEnd[n] = createEditor(n, false);
    }

    const int labelHeight = lblWeekDay[0]->sizeHint().height();
    const int editorHeight = edtStart[0]->sizeHint().height();
    const int editorWidth = std::max(kEditorWidth, edtStart[0]->sizeHint().width());
    const int startLeft = std::max(kEditorLeft, kRowLabelLeft + labelWidth + kEditorGap);
    const int rowHeight = std::max(labelHeight, editorHeight);
    for (int n = 0; n < 7; ++n) {
        const int editorTop = n * (rowHeight + kRowGap) + kRowFirstTop;
        lblWeekDay[n]->setGeometry(kRowLabelLeft, editorTop + (editorHeight - labelHeight) / 2, labelWidth,
                                   labelHeight);
        edtStart[n]->setGeometry(startLeft, editorTop, editorWidth, editorHeight);
        edtEnd[n]->setGeometry(startLeft + editorWidth + kEditorGap, editorTop, editorWidth, editorHeight);
    }
    setTabOrder(previous, btnOK);
    setTabOrder(btnOK, btnCancel);

    const QRect last = edtEnd[6]->geometry();
    grpWorkTime->setFixedSize(std::max(kGroupWidth, last.right() + 1 + kGroupBottomMargin + 5),
                              last.bottom() + 1 + kGroupBottomMargin);
    // The dialog ends right below the group box, with the button strip.
    resize(width(), std::max(sizeHint().height(), minimumSizeHint().height()));
}

int RegistrationDialog::editRecord(MemoryTable& table) {
    ds1->setDataSet(&table);
    edtPassword2->setText(edtPassword->text());
    edtPasswordChange();
    edtDatabase->setFocus();
    return exec();
}

// OK only when both passwords are the same (letter case counts); fields that
// differ are tinted light red.
void RegistrationDialog::edtPasswordChange() {
    const bool same = edtPassword->text() == edtPassword2->text();
    btnOK->setEnabled(same);
    const QColor color = same ? QApplication::palette(edtPassword).color(QPalette::Base) : kPasswordMismatchColor;
    setBaseColor(edtPassword, color);
    setBaseColor(edtPassword2, color);
}

void RegistrationDialog::edtDatabaseButtonClick() {
    const QString chosen = selectDatabaseFile(edtDatabase->text());
    if (chosen.isEmpty()) return;
    edtDatabase->setText(chosen);
    emit edtDatabase->textEdited(chosen);
}

QString RegistrationDialog::selectDatabaseFile(const QString& fileName) {
    QFileDialog dlgOpen1(this, "Select Database");
    dlgOpen1.setObjectName("dlgOpen1");
    dlgOpen1.setAcceptMode(QFileDialog::AcceptOpen);
    dlgOpen1.setFileMode(QFileDialog::ExistingFile);
    dlgOpen1.setNameFilters({"Databases (*.gdb *.fdb *.ib)", "All files (*)"});
    dlgOpen1.setSizeGripEnabled(true);
    if (!fileName.isEmpty()) dlgOpen1.selectFile(fileName);
    if (dlgOpen1.exec() != QDialog::Accepted || dlgOpen1.selectedFiles().isEmpty()) return {};
    return QFileInfo(dlgOpen1.selectedFiles().constFirst()).absoluteFilePath();
}

void RegistrationDialog::done(int result) {
    MemoryTable* table = ds1->dataSet();
    if (table && result == QDialog::Accepted) {
        try {
            table->post();
        } catch (...) {
            // The record could not be stored: say why and keep the values.
            ManagerApplication::handleException(std::current_exception());
            return;
        }
    } else if (table) {
        table->cancel();
    }
    ds1->setDataSet(nullptr);
    QDialog::done(result);
}

}  // namespace tavrix
