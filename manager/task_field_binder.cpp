/*
 * Ties each task editor control to one field of the TaskTable's current record through a load
 * function and a signal connection. refresh() runs every load with refreshing_ set, so change
 * signals raised by the loads reach store() but write nothing. User signals call store(), which
 * puts the record into edit state and sets the value unless holding() is true or the table is
 * closed. Conversions between column form and control form, such as day counts for dates, CR LF
 * text and encoded passwords, are done in both directions here.
 */
#include "manager/task_field_binder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimeEdit>

#include "common/date_time.h"
#include "config/smtp_password.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/task_table.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

// This is the minimum of every bound date edit. With its blank special text it stands for an empty
// column, and dateOf maps an invalid value to it.
const QDate kNullDate(1900, 1, 1);  // the date fields show an empty text for it

QDate dateOf(const QVariant& days) {
    if (!days.isValid()) return kNullDate;
    const DateTime::Parts p = DateTime(days.toDouble()).parts();
    return QDate(p.year, p.month, p.day);
}

double daysOf(const QDate& date) {
    return DateTime::fromDate(date.year(), date.month(), date.day()).days();
}

// CR LF line ends, as the code column keeps them.
QString withCrLf(const QString& text) {
    QString result = text;
    // Every line end is first made LF, so an existing CR LF does not become CR CR LF. For example,
    // "a\r\nb\rc" gives "a\r\nb\r\nc".
    result.replace("\r\n", "\n").replace('\r', '\n');
    return result.replace('\n', "\r\n");
}

QString withoutCr(const QString& text) {
    QString result = text;
    return result.replace("\r\n", "\n").replace('\r', '\n');
}

}  // namespace

TaskFieldBinder::TaskFieldBinder(TaskTable* tasks, std::function<bool()> paused, QObject* parent)
    : QObject(parent), tasks_(tasks), paused_(std::move(paused)) {}

void TaskFieldBinder::store(const QString& field, const QVariant& value) {
    // A closed table has no record to edit, so edits are dropped.
    if (holding() || !tasks_->isOpen()) return;
    runHandler([&] {
        tasks_->edit();
        tasks_->setValue(field, value);
    });
}

void TaskFieldBinder::refresh() {
    // The previous flag is restored rather than cleared, so a refresh nested inside a load does
    // not end the outer refresh's hold.
    const bool wasRefreshing = refreshing_;
    refreshing_ = true;
    const bool hasRecord = tasks_->currentRow() >= 0;
    for (const Binding& binding : bindings_) {
        // A control is enabled only when there is a current row and the table actually has its
        // field.
        binding.control->setEnabled(hasRecord && tasks_->hasField(binding.field));
        binding.load();
    }
    refreshing_ = wasRefreshing;
}

void TaskFieldBinder::bind(QLineEdit* edit, const QString& field) {
    if (const TaskColumn* column = TaskTable::column(field); column && column->maxLength > 0)
        edit->setMaxLength(column->maxLength);
    bindings_.push_back({field, edit, [this, edit, field] {
                             const QString text = tasks_->value(field).toString();
                             // The text is set only when it differs, so the cursor stays where it
                             // is when the text is unchanged.
                             if (edit->text() != text) edit->setText(text);
                         }});
    // textEdited fires only for user typing, not for the setText above, so loading never writes
    // back.
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) { store(field, text); });
}

void TaskFieldBinder::bindPassword(QLineEdit* edit, const QString& field) {
    bindings_.push_back({field, edit, [this, edit, field] {
                             QString clear;
                             try {
                                 const std::string stored =
                                     unicodeToWin1251(tasks_->value(field).toString(), field);
                                 // The column text is turned into Win-1251 bytes, decoded, and
                                 // turned back into Unicode for display.
                                 clear = win1251ToUnicode(decodeSmtpPassword(stored));
                             } catch (const std::exception&) {
                                 clear.clear();  // unreadable: the user types it anew
                             }
                             if (edit->text() != clear) edit->setText(clear);
                         }});
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        if (holding()) return;
        runHandler([&] {
            const std::string clear = unicodeToWin1251(text, "Password");
            // Each keystroke writes the encoded form of the whole clear text. fromLatin1 keeps
            // each encoded byte as one character.
            store(field, QString::fromLatin1(encodeSmtpPassword(clear)));
        });
    });
}

void TaskFieldBinder::bind(QSpinBox* spin, const QString& field, bool nullAtMinimum) {
    bindings_.push_back({field, spin, [this, spin, field] {
                             const QVariant value = tasks_->value(field);
                             // An empty column shows the minimum. With nullAtMinimum, that minimum
                             // writes NULL again on the next user change.
                             spin->setValue(value.isValid() ? static_cast<int>(value.toLongLong())
                                                            : spin->minimum());
                         }});
    // valueChanged also fires for setValue in the load, but refreshing_ then keeps store() from
    // writing. With minimum 0 and nullAtMinimum, choosing 0 stores NULL and choosing 5 stores 5.
    connect(spin, &QSpinBox::valueChanged, this, [this, spin, field, nullAtMinimum](int value) {
        store(field, nullAtMinimum && value == spin->minimum() ? QVariant() : QVariant(value));
    });
}

void TaskFieldBinder::bind(QTimeEdit* edit, const QString& field) {
    bindings_.push_back(
        {field, edit, [this, edit, field] { edit->setTime(timeOfDay(tasks_->value(field))); }});
    connect(edit, &QTimeEdit::timeChanged, this,
            [this, field](const QTime& time) { store(field, dayFraction(time)); });
}

void TaskFieldBinder::bind(QDateEdit* edit, const QString& field) {
    edit->setDisplayFormat("dd.MM.yyyy");
    edit->setCalendarPopup(true);
    edit->setMinimumDate(kNullDate);
    edit->setSpecialValueText(" ");
    bindings_.push_back({field, edit, [this, edit, field] { edit->setDate(dateOf(tasks_->value(field))); }});
    connect(edit, &QDateEdit::dateChanged, this, [this, field](const QDate& date) {
        // The blank minimum date writes NULL, and any other date writes its day count.
        store(field, date == kNullDate ? QVariant() : QVariant(daysOf(date)));
    });
}

void TaskFieldBinder::bind(QCheckBox* check, const QString& field) {
    bindings_.push_back(
        {field, check, [this, check, field] { check->setChecked(intOrZero(tasks_->value(field)) == 1); }});
    // clicked is emitted only by the user, so setChecked in the load writes nothing.
    connect(check, &QCheckBox::clicked, this, [this, field](bool checked) { store(field, checked ? 1 : 0); });
}

void TaskFieldBinder::bind(QComboBox* combo, const QString& field) {
    bindings_.push_back({field, combo, [this, combo, field] {
                             const QVariant value = tasks_->value(field);
                             // findData gives -1 for a key that no item holds, which leaves the
                             // combo showing no item.
                             combo->setCurrentIndex(value.isValid() ? combo->findData(value.toLongLong())
                                                                    : -1);
                         }});
    // activated is a user signal. The item's data, not its index, goes into the column.
    connect(combo, &QComboBox::activated, this,
            [this, combo, field](int index) { store(field, combo->itemData(index).toLongLong()); });
}

void TaskFieldBinder::bind(QPlainTextEdit* edit, const QString& field) {
    bindings_.push_back({field, edit, [this, edit, field] {
                             const QString text = withoutCr(tasks_->value(field).toString());
                             if (edit->toPlainText() != text) edit->setPlainText(text);
                         }});
    connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, field] {
        // textChanged fires for setPlainText as well, so loads are stopped here before any
        // conversion.
        if (holding()) return;
        store(field, withCrLf(edit->toPlainText()));
    });
}

}  // namespace tavrix
