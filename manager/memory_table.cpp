/*
 * Keeps a table's rows, an edit buffer and a current row number, and moves the record through
 * Inactive, Browse, Edit and Insert states: Edit copies the current row into the buffer, Insert
 * starts an empty buffer, and post writes the buffer back or appends it while cancel drops it.
 * Every change of the current record emits dataChange, so DataSource reloads its bound controls.
 * Controls write back through store only while the table is editing; otherwise they are reset to
 * the stored value. The model methods map columns to visible fields through visibleFields, which
 * is rebuilt on each call.
 */
#include "manager/memory_table.h"

#include <QLineEdit>
#include <QTime>
#include <QTimeEdit>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "manager/manager_application.h"

namespace tavrix {

namespace {

// A double, so that dividing milliseconds by it gives a fraction of a day: 06:00 is 21600000 /
// 86400000 = 0.25.
constexpr double kMsecsPerDay = 86400000.0;

// Keeps only the fractional part of a day count. For example, 1.25 gives 0.25, which is 06:00, and
// -0.25 floors to -1, giving 0.75, which is 18:00. An empty field is midnight.
QTime TimeOfDay(const QVariant& value) {
    if (!value.isValid()) return QTime(0, 0);
    const double days = value.toDouble();
    const long long msecs = std::llround((days - std::floor(days)) * kMsecsPerDay);
    // Rounding can reach a whole day, for example 0.99999999999 gives 86400000 ms. The modulo
    // turns that into 00:00 instead of an invalid time.
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs % 86400000));
}

}  // namespace

// --- MemoryTable ---

void MemoryTable::addField(TableField field) {
    if (active()) throw UserError("Fields cannot be added to an open table");
    // An empty label falls back to the name, so headerData always has text.
    if (field.displayLabel.isEmpty()) field.displayLabel = field.name;
    // The column count depends on the field list, so attached views are reset.
    beginResetModel();
    fields_.push_back(std::move(field));
    endResetModel();
}

int MemoryTable::fieldIndex(const QString& name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name.compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    }
    return -1;
}

int MemoryTable::checkedIndex(const QString& field) const {
    const int index = fieldIndex(field);
    if (index < 0) throw UserError("Field '" + field.toStdString() + "' not found");
    return index;
}

void MemoryTable::open() {
    if (active()) return;
    setState(State::Browse);
    emit dataChange({});
}

void MemoryTable::close() {
    if (!active()) return;
    dropRows(State::Inactive);
}

void MemoryTable::emptyTable() {
    if (!active()) throw UserError("The table is not open");
    dropRows(State::Browse);
}

// Shared by close and emptyTable. The model reset brackets the clearing, then the state and the
// whole record are signalled.
void MemoryTable::dropRows(State stateAfter) {
    beginResetModel();
    rows_.clear();
    fBuffer.clear();
    recNo_ = -1;
    modified_ = false;
    endResetModel();
    setState(stateAfter);
    emit dataChange({});
}

QVariant MemoryTable::value(const QString& field) const {
    const int index = checkedIndex(field);
    // While editing, reads come from the buffer, so unposted changes are visible. In browse mode
    // on an empty table the result is empty.
    if (editing()) return fBuffer[static_cast<size_t>(index)];
    if (recNo_ < 0) return {};
    return rows_[static_cast<size_t>(recNo_)][static_cast<size_t>(index)];
}

QVariant MemoryTable::value(int row, const QString& field) const {
    const int index = checkedIndex(field);
    if (row < 0 || row >= recordCount()) throw UserError("Row " + std::to_string(row) + " out of range");
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(index)];
}

QVariant MemoryTable::normalized(const TableField& field, const QVariant& value) const {
    // Both invalid and null values become an invalid QVariant, which is the table's single form of
    // an empty field.
    if (!value.isValid() || value.isNull()) return {};
    switch (field.type) {
        case FieldType::Integer:
            return value.toInt();
        case FieldType::DateTime:
            return value.toDouble();
        case FieldType::Text: {
            const QString text = value.toString();
            // With a size of 3, "abcdef" is stored as "abc". A size of 0 keeps the whole text.
            return field.size > 0 ? text.left(field.size) : text;
        }
    }
    return value;
}

void MemoryTable::setValue(const QString& field, const QVariant& value) {
    const int index = checkedIndex(field);
    if (!editing()) throw UserError("The table is not in edit or insert mode");
    const TableField& definition = fields_[static_cast<size_t>(index)];
    QVariant& slot = fBuffer[static_cast<size_t>(index)];
    const QVariant stored = normalized(definition, value);
    // Setting the same value again neither marks the record modified nor runs any event. The
    // validity check also requires both sides to be empty or both set.
    if (slot == stored && slot.isValid() == stored.isValid()) return;
    slot = stored;
    modified_ = true;
    // The controls are told first, so onChange runs with the new value already shown.
    emit dataChange(definition.name);
    if (definition.onChange) definition.onChange(definition.name);
}

void MemoryTable::Insert() {
    if (!active()) throw UserError("The table is not open");
    // A pending edit is posted first. If beforePost throws, Insert stops and the edit stays open.
    checkBrowseMode();
    // Cancel restores this row, because an insert into an empty table leaves recNo_ at -1.
    recNoBeforeInsert_ = recNo_;
    fBuffer.assign(fields_.size(), QVariant());
    modified_ = false;
    setState(State::Insert);
    emit dataChange({});
}

void MemoryTable::Edit() {
    if (editing()) return;
    if (!active()) throw UserError("The table is not open");
    if (recNo_ < 0) throw UserError("Cannot perform this operation on an empty data set");
    // Changes go into a copy, so rows_ stays as stored until post.
    fBuffer = rows_[static_cast<size_t>(recNo_)];
    modified_ = false;
    setState(State::Edit);
}

void MemoryTable::post() {
    if (!editing()) return;
    // This runs before anything changes, so if it throws, the state, buffer and row stay as they
    // were.
    if (beforePost) beforePost();
    if (state_ == State::Insert) {
        // The record is appended at the end. With 3 rows it becomes row 3, which becomes the
        // current row.
        const int row = recordCount();
        beginInsertRows({}, row, row);
        rows_.push_back(fBuffer);
        endInsertRows();
        recNo_ = row;
    } else {
        rows_[static_cast<size_t>(recNo_)] = fBuffer;
        // The whole stored row is signalled to views, covering every visible column.
        emit dataChanged(index(recNo_, 0), index(recNo_, columnCount() - 1));
    }
    fBuffer.clear();
    modified_ = false;
    setState(State::Browse);
    if (afterPost) afterPost();
}

void MemoryTable::cancel() {
    if (!editing()) return;
    // In edit mode recNo_ already points at the edited row, so only an insert needs restoring.
    if (state_ == State::Insert) recNo_ = recNoBeforeInsert_;
    fBuffer.clear();
    modified_ = false;
    setState(State::Browse);
    // The buffer was discarded, so the controls reload every field from the stored row.
    emit dataChange({});
}

void MemoryTable::remove() {
    // Deleting an inserted record drops it; an edited one is deleted as stored.
    if (state_ == State::Insert) {
        cancel();
        return;
    }
    // Unposted edits are dropped, and the stored row is the one deleted.
    cancel();
    if (recNo_ < 0) return;
    if (beforeDelete) beforeDelete();
    beginRemoveRows({}, recNo_, recNo_);
    rows_.erase(rows_.begin() + recNo_);
    endRemoveRows();
    // The current row keeps the same index, which now holds the next row, or moves back when the
    // last row was removed. With 5 rows, deleting row 4 gives min(4, 3) = 3. Deleting the only row
    // gives -1.
    recNo_ = std::min(recNo_, recordCount() - 1);
    emit dataChange({});
    if (afterScroll) afterScroll();
}

void MemoryTable::checkBrowseMode() {
    if (editing()) post();
}

void MemoryTable::moveTo(int row) {
    if (row < 0 || row >= recordCount()) throw UserError("Row " + std::to_string(row) + " out of range");
    checkBrowseMode();
    // This check comes after the post, so moving to the current row emits nothing.
    if (row == recNo_) return;
    recNo_ = row;
    emit dataChange({});
    if (afterScroll) afterScroll();
}

void MemoryTable::setState(State state) {
    // No stateChange is emitted when the state stays the same.
    if (state_ == state) return;
    state_ = state;
    emit stateChange();
}

// These are field indexes in field order. Fields A, hidden B and C give {0, 2}, so column 1 is C.
std::vector<int> MemoryTable::visibleFields() const {
    std::vector<int> visible;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].visible) visible.push_back(static_cast<int>(i));
    }
    return visible;
}

const MemoryTable::TableField& MemoryTable::columnField(int column) const {
    const std::vector<int> visible = visibleFields();
    if (column < 0 || column >= static_cast<int>(visible.size()))
        throw UserError("Column " + std::to_string(column) + " out of range");
    return fields_[static_cast<size_t>(visible[static_cast<size_t>(column)])];
}

int MemoryTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : recordCount();
}

int MemoryTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(visibleFields().size());
}

QString MemoryTable::displayText(const TableField& field, const QVariant& value) const {
    if (!value.isValid()) return {};
    // Date-times are shown only as a time of day. The day part does not appear.
    if (field.type == FieldType::DateTime) return TimeOfDay(value).toString("HH:mm");
    return value.toString();
}

QVariant MemoryTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= recordCount() || index.column() >= columnCount()) return {};
    const TableField& field = columnField(index.column());
    // The field is found by name to reach its position in the stored row, which differs from the
    // column number once a field is hidden.
    const QVariant& value = rows_[static_cast<size_t>(index.row())][static_cast<size_t>(fieldIndex(field.name))];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return displayText(field, value);
        case Qt::EditRole:
            return value;
        case Qt::TextAlignmentRole:
            // Integer columns are right-aligned. Other types keep the view's default alignment.
            return field.type == FieldType::Integer ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
        default:
            return {};
    }
}

QVariant MemoryTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return columnField(section).displayLabel;
    return {};
}

// --- DataSource ---

void DataSource::setDataSet(MemoryTable* table) {
    // The old table's signal is dropped, so it no longer refreshes these controls.
    if (connection_) disconnect(connection_);
    table_ = table;
    if (table) connection_ = connect(table, &MemoryTable::dataChange, this, [this](const QString& f) { load(f); });
    // Every bound control is reloaded. With no table, text controls show nothing and time editors
    // show 00:00.
    load({});
}

void DataSource::bind(QLineEdit* edit, const QString& field) {
    // textEdited is emitted only for user input, not for setText, so loading a value does not
    // write it back.
    connect(edit, &QLineEdit::textEdited, this,
            [this, field](const QString& text) { runHandler([&] { store(field, text); }); });
    fBindings.push_back({field, [this, edit, field] {
                             const QString text = table_ ? table_->value(field).toString() : QString();
                             // Setting only a differing text leaves the editor alone while the
                             // user types. A text cut to the field's size is shown cut: with a
                             // size of 3, typing "abcd" shows "abc".
                             if (edit->text() != text) edit->setText(text);
                         }});
}

void DataSource::bind(QTimeEdit* edit, const QString& field) {
    // With keyboard tracking off, timeChanged waits for a committed value. It still fires on
    // setTime, and loading_ blocks that write.
    edit->setKeyboardTracking(false);
    connect(edit, &QTimeEdit::timeChanged, this, [this, field](QTime time) {
        // The time becomes a fraction of a day, so 06:00 is stored as 0.25, and any whole days in
        // the field are not kept.
        runHandler([&] { store(field, time.msecsSinceStartOfDay() / kMsecsPerDay); });
    });
    fBindings.push_back({field, [this, edit, field] {
                             const QTime time = TimeOfDay(table_ ? table_->value(field) : QVariant());
                             if (edit->time() != time) edit->setTime(time);
                         }});
}

void DataSource::load(const QString& field) {
    // The previous flag is restored rather than cleared, so a load nested in another load keeps it
    // set. It is restored before an exception is rethrown as well.
    const bool wasLoading = loading_;
    loading_ = true;
    try {
        for (const Binding& binding : fBindings) {
            // An empty name reloads every binding. Names match without letter case, as in
            // fieldIndex.
            if (field.isEmpty() || binding.Field.compare(field, Qt::CaseInsensitive) == 0) binding.load();
        }
    } catch (...) {
        loading_ = wasLoading;
        throw;
    }
    loading_ = wasLoading;
}

// Values reach the table only while its record is edited or inserted: a
// control that is changed while the table is browsed is put back.
void DataSource::store(const QString& field, const QVariant& value) {
    // Writes echoed by a control while it is being loaded are ignored.
    if (loading_ || !table_) return;
    if (!table_->editing()) {
        // In browse mode the user's entry is replaced with the stored value.
        load(field);
        return;
    }
    table_->setValue(field, value);
}

}  // namespace tavrix
