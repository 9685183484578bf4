/*
 * Implements the task editor's item delegate for QDataWidgetMapper by switching on the editor's
 * widget type. stateFor turns a model value into the form a field would show, shownState reads
 * what the field shows now, and valueOf turns what it shows into a model value. setEditorData and
 * setModelData act only when the first two differ. Per-field behaviour rides on dynamic properties
 * set by the static mark functions, so one delegate serves every field.
 */
#include "manager/task_field_delegate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimeEdit>
#include <algorithm>
#include <cmath>

#include "common/date_time.h"
#include "config/smtp_password.h"
#include "manager/display.h"
#include "manager/task_model.h"
#include "manager/task_schedule_panel.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

const QDate kNullDate(1900, 1, 1);  // the date fields show an empty text for it
// These dynamic property names are read back by stateFor and valueOf. A field that was never
// marked has the property unset, which reads as false.
const char* const kPasswordProperty = "taskSmtpPassword";
const char* const kNullAtMinimumProperty = "taskNullAtMinimum";
const char* const kCheckedWhenSetProperty = "taskCheckedWhenSet";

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
    result.replace("\r\n", "\n").replace('\r', '\n');
    return result.replace('\n', "\r\n");
}

QString withoutCr(const QString& text) {
    QString result = text;
    return result.replace("\r\n", "\n").replace('\r', '\n');
}

// The server, port and account of the task that a password belongs to.
SmtpBinding smtpBindingOf(const QModelIndex& index) {
    // A model other than TaskModel, or the invalid index that TaskFields::clear passes, gives a
    // default SmtpBinding.
    const auto* tasks = qobject_cast<const TaskModel*>(index.model());
    return tasks ? tasks->smtpBinding(index.row()) : SmtpBinding();
}

// The clear password of a stored one; an unreadable one, or one that belongs
// to another server, shows empty, to be typed anew.
QString clearPassword(const QVariant& stored, const QModelIndex& index) {
    try {
        // The stored text becomes Win-1251 bytes, is decoded with the row's binding, and is shown
        // as Unicode. Any conversion or decoding exception yields an empty field.
        return win1251ToUnicode(
            decodeSmtpPassword(unicodeToWin1251(stored.toString(), "SMTPPassword"), smtpBindingOf(index)));
    } catch (const std::exception&) {
        return {};
    }
}

// What a field shows of a model value, and what it shows now, in one form
// that compares.
QVariant stateFor(const QWidget* editor, const QModelIndex& index) {
    const QVariant value = index.data(Qt::EditRole);
    if (const auto* edit = qobject_cast<const QLineEdit*>(editor))
        return edit->property(kPasswordProperty).toBool() ? clearPassword(value, index) : value.toString();
    if (qobject_cast<const QPlainTextEdit*>(editor)) return withoutCr(value.toString());
    if (const auto* spin = qobject_cast<const QSpinBox*>(editor)) {
        // NULL shows the minimum, and a stored number outside the range is clamped as the spin
        // would clamp it. For example, 70000 in 0..65535 compares as 65535, so an untouched spin
        // writes nothing and the 70000 stays.
        const qlonglong number = value.isValid() ? value.toLongLong() : spin->minimum();
        return static_cast<int>(std::clamp<qlonglong>(number, spin->minimum(), spin->maximum()));
    }
    if (const auto* real = qobject_cast<const QDoubleSpinBox*>(editor)) {
        // As the field rounds it, so that a value it shows unchanged is not written back rounded.
        const double scale = std::pow(10.0, real->decimals());
        // With 2 decimals, 1.2345 becomes round(123.45) / 100 = 1.23, which is the value the field
        // shows.
        const double number =
            value.isValid() ? std::round(value.toDouble() * scale) / scale : real->minimum();
        return std::clamp(number, real->minimum(), real->maximum());
    }
    if (qobject_cast<const QTimeEdit*>(editor)) return timeOfDay(value);
    if (qobject_cast<const QDateEdit*>(editor)) return dateOf(value);
    if (qobject_cast<const QCheckBox*>(editor))
        return editor->property(kCheckedWhenSetProperty).toBool() ? intOrZero(value) != 0
                                                                  : intOrZero(value) == 1;
    if (const auto* combo = qobject_cast<const QComboBox*>(editor))
        return value.isValid() ? combo->findData(value.toLongLong()) : -1;
    if (const auto* list = qobject_cast<const QListWidget*>(editor))
        return static_cast<int>(intOrZero(value) & ((1 << list->count()) - 1));
    // Any other widget has no state. Both sides are then invalid and equal, so such a field is
    // never filled or written.
    return {};
}

// Each widget type returns the same kind of value that stateFor gives for it, so the two compare
// with QVariant equality.
QVariant shownState(const QWidget* editor) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(editor)) return edit->text();
    if (const auto* text = qobject_cast<const QPlainTextEdit*>(editor)) return text->toPlainText();
    if (const auto* spin = qobject_cast<const QSpinBox*>(editor)) return spin->value();
    if (const auto* real = qobject_cast<const QDoubleSpinBox*>(editor)) return real->value();
    if (const auto* time = qobject_cast<const QTimeEdit*>(editor)) return time->time();
    if (const auto* date = qobject_cast<const QDateEdit*>(editor)) return date->date();
    if (const auto* check = qobject_cast<const QCheckBox*>(editor)) return check->isChecked();
    if (const auto* combo = qobject_cast<const QComboBox*>(editor)) return combo->currentIndex();
    if (const auto* list = qobject_cast<const QListWidget*>(editor)) return TaskSchedulePanel::monthMask(list);
    return {};
}

// The model value of what a field shows.
QVariant valueOf(const QWidget* editor, const QModelIndex& index) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(editor)) {
        if (!edit->property(kPasswordProperty).toBool()) return edit->text();
        const std::string clear = unicodeToWin1251(edit->text(), "Password");
        // Encoding uses the current row's SMTP binding, the same binding clearPassword decodes
        // with.
        return QString::fromLatin1(encodeSmtpPassword(clear, smtpBindingOf(index)));
    }
    if (const auto* text = qobject_cast<const QPlainTextEdit*>(editor)) return withCrLf(text->toPlainText());
    if (const auto* spin = qobject_cast<const QSpinBox*>(editor)) {
        // A marked spin writes NULL at its minimum, so a blank minimum stays NULL in the model.
        if (spin->property(kNullAtMinimumProperty).toBool() && spin->value() == spin->minimum()) return {};
        return spin->value();
    }
    if (const auto* real = qobject_cast<const QDoubleSpinBox*>(editor)) return real->value();
    if (const auto* time = qobject_cast<const QTimeEdit*>(editor)) return dayFraction(time->time());
    if (const auto* date = qobject_cast<const QDateEdit*>(editor))
        return date->date() == kNullDate ? QVariant() : QVariant(daysOf(date->date()));
    if (const auto* check = qobject_cast<const QCheckBox*>(editor)) return check->isChecked() ? 1 : 0;
    if (const auto* combo = qobject_cast<const QComboBox*>(editor))
        return combo->currentIndex() < 0 ? QVariant() : QVariant(combo->currentData().toLongLong());
    if (const auto* list = qobject_cast<const QListWidget*>(editor)) return TaskSchedulePanel::monthMask(list);
    return {};
}

}  // namespace

void TaskFieldDelegate::markPassword(QLineEdit* edit) {
    edit->setProperty(kPasswordProperty, true);
}

void TaskFieldDelegate::markNullAtMinimum(QSpinBox* spin) {
    spin->setProperty(kNullAtMinimumProperty, true);
}

void TaskFieldDelegate::markCheckedWhenSet(QCheckBox* check) {
    check->setProperty(kCheckedWhenSetProperty, true);
}

void TaskFieldDelegate::prepareDateEdit(QDateEdit* edit) {
    edit->setDisplayFormat("dd.MM.yyyy");
    edit->setCalendarPopup(true);
    edit->setMinimumDate(kNullDate);
    edit->setSpecialValueText(" ");
}

void TaskFieldDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QVariant state = stateFor(editor, index);
    // Skipping an equal value also spares the change signals that TaskFields connects to
    // submitEdit.
    if (state == shownState(editor)) return;  // a text keeps its cursor
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) return edit->setText(state.toString());
    if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) return text->setPlainText(state.toString());
    if (auto* spin = qobject_cast<QSpinBox*>(editor)) return spin->setValue(state.toInt());
    if (auto* real = qobject_cast<QDoubleSpinBox*>(editor)) return real->setValue(state.toDouble());
    if (auto* time = qobject_cast<QTimeEdit*>(editor)) return time->setTime(state.toTime());
    if (auto* date = qobject_cast<QDateEdit*>(editor)) return date->setDate(state.toDate());
    if (auto* check = qobject_cast<QCheckBox*>(editor)) return check->setChecked(state.toBool());
    // Here state is an item index from stateFor, and -1 clears the selection.
    if (auto* combo = qobject_cast<QComboBox*>(editor)) return combo->setCurrentIndex(state.toInt());
    if (auto* list = qobject_cast<QListWidget*>(editor)) {
        const int mask = state.toInt();
        // Bit i of the mask checks item i. With mask 5, items 0 and 2 are checked.
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(mask & (1 << i) ? Qt::Checked : Qt::Unchecked);
    }
}

void TaskFieldDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                     const QModelIndex& index) const {
    // An unchanged field writes nothing, so a NULL it shows as the minimum, or a value it clamps
    // or rounds, stays as stored.
    if (shownState(editor) == stateFor(editor, index)) return;
    model->setData(index, valueOf(editor, index), Qt::EditRole);
}

bool TaskFieldDelegate::eventFilter(QObject* object, QEvent* event) {
    Q_UNUSED(object);
    Q_UNUSED(event);
    // Returning false for every event leaves Tab, Esc and Enter to the window rather than to the
    // base delegate's key handling.
    return false;
}

}  // namespace tavrix
