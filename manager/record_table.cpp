/*
 * Keeps records as rows of QVariant, with one slot per field in fields_ order, plus a current row
 * and a separate buffer for the record being edited or inserted. The state goes from Closed to
 * Browse on open, from Browse to Edit or Insert on edit or insert, and back to Browse on post or
 * cancel. post copies the buffer into rows_, and cancel discards it. Changes to rows_ are wrapped
 * in the model's begin/end notifications so that attached views stay in step, while valueChanged
 * tells bound controls when the current record changes. The model exposes only visible fields as
 * columns.
 */
#include "manager/record_table.h"

#include <algorithm>

#include "common/errors.h"
#include "manager/display.h"

namespace tavrix {

// Throws on an open table, since its rows already hold one slot per existing field. A missing
// label defaults to the field name. The model reset tells views that the column set changed.
void RecordTable::addField(Field field) {
    if (isOpen()) throw UserError("Fields cannot be added to an open table");
    if (field.displayLabel.isEmpty()) field.displayLabel = field.name;
    beginResetModel();
    fields_.push_back(std::move(field));
    endResetModel();
}

// Linear search where the first match wins; for example, "Login" finds a field named "LOGIN".
int RecordTable::fieldIndex(const QString& name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name.compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Same lookup, but an unknown name throws a UserError naming the field instead of returning -1.
int RecordTable::checkedIndex(const QString& field) const {
    const int index = fieldIndex(field);
    if (index < 0) throw UserError("Field '" + field.toStdString() + "' not found");
    return index;
}

void RecordTable::open() {
    if (isOpen()) return;
    state_ = State::Browse;
    // An empty name means the whole record changed, so bound controls reload.
    emit valueChanged({});
}

void RecordTable::close() {
    if (!isOpen()) return;
    dropRows(State::Closed);
}

void RecordTable::clear() {
    if (!isOpen()) throw UserError("The table is not open");
    dropRows(State::Browse);
}

// The model reset wraps the clears, so views never see rows_ disagree with the row count. The
// state is set, and valueChanged emitted, only after the reset ends.
void RecordTable::dropRows(State stateAfter) {
    beginResetModel();
    rows_.clear();
    buffer_.clear();
    currentRow_ = -1;
    modified_ = false;
    endResetModel();
    state_ = stateAfter;
    emit valueChanged({});
}

QVariant RecordTable::value(const QString& field) const {
    const int index = checkedIndex(field);
    // While editing, reads come from the buffer, so unposted changes are visible. In Browse with
    // no current row, the result is an empty QVariant.
    if (editing()) return buffer_[static_cast<size_t>(index)];
    if (currentRow_ < 0) return {};
    return rows_[static_cast<size_t>(currentRow_)][static_cast<size_t>(index)];
}

QVariant RecordTable::value(int row, const QString& field) const {
    const int index = checkedIndex(field);
    if (row < 0 || row >= recordCount()) throw UserError("Row " + std::to_string(row) + " out of range");
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(index)];
}

QVariant RecordTable::normalized(const Field& field, const QVariant& value) const {
    // Null and invalid inputs become the invalid QVariant that stands for an empty field. Text is
    // cut to field.size characters: with size 3, "ABCDE" becomes "ABC", while size 0 keeps the
    // whole text.
    if (!value.isValid() || value.isNull()) return {};
    switch (field.type) {
        case FieldType::Integer:
            return value.toInt();
        case FieldType::DateTime:
            return value.toDouble();
        case FieldType::Text: {
            const QString text = value.toString();
            return field.size > 0 ? text.left(field.size) : text;
        }
    }
    return value;
}

void RecordTable::setValue(const QString& field, const QVariant& value) {
    const int index = checkedIndex(field);
    if (!editing()) throw UserError("The table is not in edit or insert mode");
    const Field& definition = fields_[static_cast<size_t>(index)];
    QVariant& slot = buffer_[static_cast<size_t>(index)];
    const QVariant stored = normalized(definition, value);
    // A set is skipped only when the stored value is equal and both agree on emptiness, so going
    // between empty and a value always counts as a change. Only real changes set modified_, emit
    // valueChanged and run onChange.
    if (slot == stored && slot.isValid() == stored.isValid()) return;
    slot = stored;
    modified_ = true;
    emit valueChanged(definition.name);
    if (definition.onChange) definition.onChange(definition.name);
}

void RecordTable::insert() {
    if (!isOpen()) throw UserError("The table is not open");
    // An edit in progress is posted first; if beforePost throws, the insert does not start.
    postPending();
    // Saved so that cancel can return to the row that was current. currentRow_ itself is left
    // unchanged during the insert.
    rowBeforeInsert_ = currentRow_;
    buffer_.assign(fields_.size(), QVariant());
    modified_ = false;
    state_ = State::Insert;
    emit valueChanged({});
}

void RecordTable::edit() {
    if (editing()) return;
    if (!isOpen()) throw UserError("The table is not open");
    if (currentRow_ < 0) throw UserError("Cannot perform this operation on an empty data set");
    // The buffer starts as a copy of the stored row. No valueChanged is emitted, since the shown
    // values do not change.
    buffer_ = rows_[static_cast<size_t>(currentRow_)];
    modified_ = false;
    state_ = State::Edit;
}

void RecordTable::post() {
    if (!editing()) return;
    // If beforePost throws here, the state, buffer and rows stay untouched.
    if (beforePost) beforePost();
    if (state_ == State::Insert) {
        // An inserted record is appended at the end and becomes current: with 4 rows it goes to
        // row 4, and currentRow_ becomes 4.
        const int row = recordCount();
        beginInsertRows({}, row, row);
        rows_.push_back(buffer_);
        endInsertRows();
        currentRow_ = row;
    } else {
        rows_[static_cast<size_t>(currentRow_)] = buffer_;
        // An edited row is replaced in place, and views are told that its whole visible span
        // changed.
        emit dataChanged(index(currentRow_, 0), index(currentRow_, columnCount() - 1));
    }
    buffer_.clear();
    modified_ = false;
    state_ = State::Browse;
    if (afterPost) afterPost();
}

void RecordTable::cancel() {
    if (!editing()) return;
    // Cancelling an insert restores the row that was current before it; cancelling an edit keeps
    // the current row.
    if (state_ == State::Insert) currentRow_ = rowBeforeInsert_;
    buffer_.clear();
    modified_ = false;
    state_ = State::Browse;
    emit valueChanged({});
}

void RecordTable::remove() {
    // Deleting an inserted record drops it; an edited one is deleted as stored.
    if (state_ == State::Insert) {
        cancel();
        return;
    }
    // In the Edit state the unposted changes are dropped first, then the stored row is deleted.
    cancel();
    if (currentRow_ < 0) return;
    if (beforeDelete) beforeDelete();
    beginRemoveRows({}, currentRow_, currentRow_);
    rows_.erase(rows_.begin() + currentRow_);
    endRemoveRows();
    // The current row keeps its position or moves to the new last row. Deleting row 2 of 3 leaves
    // 2 rows with current row 1, and deleting the only row leaves -1.
    currentRow_ = std::min(currentRow_, recordCount() - 1);
    emit valueChanged({});
    if (afterMove) afterMove();
}

void RecordTable::postPending() {
    if (editing()) post();
}

void RecordTable::moveTo(int row) {
    if (row < 0 || row >= recordCount()) throw UserError("Row " + std::to_string(row) + " out of range");
    // Posting comes before the same-row check, so moveTo on the current row still stores a pending
    // edit. A throwing beforePost stops the move.
    postPending();
    if (row == currentRow_) return;
    currentRow_ = row;
    emit valueChanged({});
    if (afterMove) afterMove();
}

std::vector<int> RecordTable::visibleFields() const {
    std::vector<int> visible;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].visible) visible.push_back(static_cast<int>(i));
    }
    return visible;
}

// Model columns count visible fields only: with fields A (hidden), B and C, column 1 maps to C.
const RecordTable::Field& RecordTable::columnField(int column) const {
    const std::vector<int> visible = visibleFields();
    if (column < 0 || column >= static_cast<int>(visible.size()))
        throw UserError("Column " + std::to_string(column) + " out of range");
    return fields_[static_cast<size_t>(visible[static_cast<size_t>(column)])];
}

int RecordTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : recordCount();
}

int RecordTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(visibleFields().size());
}

QString RecordTable::displayText(const Field& field, const QVariant& value) const {
    if (!value.isValid()) return {};
    // A date-time goes through timeOfDay and shows only hours and minutes.
    if (field.type == FieldType::DateTime) return timeOfDay(value).toString("HH:mm");
    return value.toString();
}

QVariant RecordTable::data(const QModelIndex& index, int role) const {
    // Indexes beyond the current rows or columns return an empty QVariant instead of reaching the
    // throw in columnField.
    if (!index.isValid() || index.row() >= recordCount() || index.column() >= columnCount()) return {};
    const Field& field = columnField(index.column());
    // The column's field is mapped back to its slot in the row through the field's name.
    const QVariant& value =
        rows_[static_cast<size_t>(index.row())][static_cast<size_t>(fieldIndex(field.name))];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return displayText(field, value);
        case Qt::EditRole:
            return value;
        case Qt::TextAlignmentRole:
            // Integers are right-aligned; other types keep the view's default alignment.
            return field.type == FieldType::Integer ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                                    : QVariant();
        default:
            return {};
    }
}

QVariant RecordTable::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers carry labels; row headers are left to the view.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return columnField(section).displayLabel;
    return {};
}

}  // namespace tavrix
