/*
 * Keeps line edits, time edits and check boxes in step with named fields of a RecordTable's
 * current record. Each bind connects the control's change signal to store and records a closure
 * that loads the control from the table. setTable and the table's valueChanged signal run these
 * closures, either for all of them or for those whose field matches without regard to case.
 * loading_ stops the change signals that setText, setTime and setChecked raise during loading from
 * being written back.
 */
#include "manager/field_binder.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimeEdit>

#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/record_table.h"

namespace tavrix {

void FieldBinder::setTable(RecordTable* table) {
    // Dropping the old connection keeps a table that was replaced from reloading the controls.
    if (connection_) disconnect(connection_);
    table_ = table;
    if (table) {
        connection_ = connect(table, &RecordTable::valueChanged, this, [this](const QString& f) { load(f); });
    }
    // An empty name loads every binding; with no table, each control shows the empty value.
    load({});
}

void FieldBinder::bind(QLineEdit* edit, const QString& field) {
    connect(edit, &QLineEdit::textEdited, this,
            [this, field](const QString& text) { runHandler([&] { store(field, text); }); });
    bindings_.push_back({field, [this, edit, field] {
                             const QString text = table_ ? table_->value(field).toString() : QString();
                             if (edit->text() != text) edit->setText(text);
                         }});
}

void FieldBinder::bind(QTimeEdit* edit, const QString& field) {
    edit->setKeyboardTracking(false);
    connect(edit, &QTimeEdit::timeChanged, this,
            [this, field](QTime time) { runHandler([&] { store(field, dayFraction(time)); }); });
    bindings_.push_back({field, [this, edit, field] {
                             const QTime time = timeOfDay(table_ ? table_->value(field) : QVariant());
                             if (edit->time() != time) edit->setTime(time);
                         }});
}

void FieldBinder::bind(QCheckBox* check, const QString& field) {
    connect(check, &QCheckBox::toggled, this,
            [this, field](bool checked) { runHandler([&] { store(field, checked ? 1 : 0); }); });
    bindings_.push_back({field, [this, check, field] {
                             const QVariant value = table_ ? table_->value(field) : QVariant();
                             const bool checked = value.isValid() && value.toLongLong() == 1;
                             if (check->isChecked() != checked) check->setChecked(checked);
                         }});
}

void FieldBinder::load(const QString& field) {
    // The earlier flag is restored rather than false because load can run inside another load,
    // through store or valueChanged. The catch puts it back before the exception goes on.
    const bool wasLoading = loading_;
    loading_ = true;
    try {
        for (const Binding& binding : bindings_) {
            if (field.isEmpty() || binding.field.compare(field, Qt::CaseInsensitive) == 0) binding.load();
        }
    } catch (...) {
        loading_ = wasLoading;
        throw;
    }
    loading_ = wasLoading;
}

// Values reach the table only while its record is edited or inserted: a
// control that is changed while the table is browsed is put back.
void FieldBinder::store(const QString& field, const QVariant& value) {
    if (loading_ || !table_) return;
    if (!table_->editing()) {
        // Putting the table's value back undoes the user's change in the control.
        load(field);
        return;
    }
    table_->setValue(field, value);
}

}  // namespace tavrix
