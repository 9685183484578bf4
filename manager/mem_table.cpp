/*
 * An in-memory table that is both a record cursor and a Qt table model, plus TDataSource, which
 * binds line and time edits to its fields. Fields are added while the table is closed. Open moves
 * it to Browse, Insert and Edit fill the buffer FBuffer, Post writes the buffer into FRows, and
 * Cancel drops it. The DataChange signal, carrying a field name or empty for all fields, drives
 * TDataSource::Load into the controls. User edits flow back through Store into SetValue, but only
 * while a record is being edited.
 */
#include "manager/mem_table.h"

#include <QLineEdit>
#include <QTime>
#include <QTimeEdit>
#include <cmath>
#include <stdexcept>

#include "config/exceptions.h"
#include "manager/manager_application.h"

namespace {

// DateTime values are stored as days, with the time of day as the fraction.
constexpr double MsecsPerDay = 86400000.0;

// Takes the fractional part of the day count: 1.75 gives 0.75 × 86400000 = 64800000 ms, which is
// 18:00. An invalid value is midnight, and the modulo turns a fraction that rounds up to a full
// day into 00:00.
QTime TimeOfDay(const QVariant& value) {
    if (!value.isValid()) return QTime(0, 0);
    const double days = value.toDouble();
    const long long msecs = std::llround((days - std::floor(days)) * MsecsPerDay);
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs % 86400000));
}

}  // namespace

// --- TMemTable ---

void TMemTable::AddField(TField field) {
    // The model is reset around the change, so attached views pick up the new column. An empty
    // label falls back to the field's name.
    if (Active()) throw EMyException("Fields cannot be added to an open table");
    if (field.DisplayLabel.isEmpty()) field.DisplayLabel = field.Name;
    beginResetModel();
    FFields.push_back(std::move(field));
    endResetModel();
}

// Names match case-insensitively and the first match wins; an absent name gives -1.
int TMemTable::FieldIndex(const QString& name) const {
    for (size_t i = 0; i < FFields.size(); ++i) {
        if (FFields[i].Name.compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    }
    return -1;
}

int TMemTable::CheckedIndex(const QString& field) const {
    const int index = FieldIndex(field);
    if (index < 0) throw EMyException("Field '" + field.toStdString() + "' not found");
    return index;
}

// Opening keeps any rows and reloads every bound control, because the emitted name is empty.
void TMemTable::Open() {
    if (Active()) return;
    SetState(TState::Browse);
    emit DataChange({});
}

void TMemTable::Close() {
    if (!Active()) return;
    DropRows(TState::Inactive);
}

void TMemTable::EmptyTable() {
    if (!Active()) throw EMyException("The table is not open");
    DropRows(TState::Browse);
}

// Shared by Close and EmptyTable: rows, edit buffer and current record are all cleared inside one
// model reset.
void TMemTable::DropRows(TState stateAfter) {
    beginResetModel();
    FRows.clear();
    FBuffer.clear();
    FRecNo = -1;
    FModified = false;
    endResetModel();
    SetState(stateAfter);
    emit DataChange({});
}

// While editing, the value comes from the buffer; with no current record it is an invalid
// QVariant.
QVariant TMemTable::Value(const QString& field) const {
    const int index = CheckedIndex(field);
    if (Editing()) return FBuffer[static_cast<size_t>(index)];
    if (FRecNo < 0) return {};
    return FRows[static_cast<size_t>(FRecNo)][static_cast<size_t>(index)];
}

QVariant TMemTable::Value(int row, const QString& field) const {
    const int index = CheckedIndex(field);
    if (row < 0 || row >= RecordCount()) throw EMyException("Row " + std::to_string(row) + " out of range");
    return FRows[static_cast<size_t>(row)][static_cast<size_t>(index)];
}

// Null or invalid input is stored as an invalid QVariant. Text is cut to Size when Size is
// positive, so Size 3 turns "abcdef" into "abc".
QVariant TMemTable::Normalized(const TField& field, const QVariant& value) const {
    if (!value.isValid() || value.isNull()) return {};
    switch (field.Type) {
        case TFieldType::Integer:
            return value.toInt();
        case TFieldType::DateTime:
            return value.toDouble();
        case TFieldType::Text: {
            const QString text = value.toString();
            return field.Size > 0 ? text.left(field.Size) : text;
        }
    }
    return value;
}

void TMemTable::SetValue(const QString& field, const QVariant& value) {
    const int index = CheckedIndex(field);
    if (!Editing()) throw EMyException("The table is not in edit or insert mode");
    const TField& definition = FFields[static_cast<size_t>(index)];
    QVariant& slot = FBuffer[static_cast<size_t>(index)];
    const QVariant stored = Normalized(definition, value);
    // An unchanged value sets no modified flag and fires neither the signal nor OnChange. The
    // validity test makes a switch between an invalid and a valid value always count as a change.
    if (slot == stored && slot.isValid() == stored.isValid()) return;
    slot = stored;
    FModified = true;
    emit DataChange(definition.Name);
    // Bound controls are updated before the field's own callback runs.
    if (definition.OnChange) definition.OnChange(definition.Name);
}

// A pending edit is posted first. FRecNo is kept so that Cancel can restore it, and no row exists
// until Post.
void TMemTable::Insert() {
    if (!Active()) throw EMyException("The table is not open");
    CheckBrowseMode();
    FRecNoBeforeInsert = FRecNo;
    FBuffer.assign(FFields.size(), QVariant());
    FModified = false;
    SetState(TState::Insert);
    emit DataChange({});
}

// Editing works on a copy of the current row; with no current record it throws.
void TMemTable::Edit() {
    if (Editing()) return;
    if (!Active()) throw EMyException("The table is not open");
    if (FRecNo < 0) throw EMyException("Cannot perform this operation on an empty data set");
    FBuffer = FRows[static_cast<size_t>(FRecNo)];
    FModified = false;
    SetState(TState::Edit);
}

// BeforePost runs before anything changes, so an exception from it leaves the record in edit mode.
// An inserted row is appended and becomes current; an edited one replaces its row and repaints
// that row's columns.
void TMemTable::Post() {
    if (!Editing()) return;
    if (BeforePost) BeforePost();
    if (FState == TState::Insert) {
        const int row = RecordCount();
        beginInsertRows({}, row, row);
        FRows.push_back(FBuffer);
        endInsertRows();
        FRecNo = row;
    } else {
        FRows[static_cast<size_t>(FRecNo)] = FBuffer;
        emit dataChanged(index(FRecNo, 0), index(FRecNo, columnCount() - 1));
    }
    FBuffer.clear();
    FModified = false;
    SetState(TState::Browse);
    if (AfterPost) AfterPost();
}

void TMemTable::Cancel() {
    if (!Editing()) return;
    // A cancelled insert returns the cursor to the row that was current before it.
    if (FState == TState::Insert) FRecNo = FRecNoBeforeInsert;
    FBuffer.clear();
    FModified = false;
    SetState(TState::Browse);
    emit DataChange({});
}

void TMemTable::Delete() {
    // Deleting an inserted record drops it; an edited one is deleted as stored.
    if (FState == TState::Insert) {
        Cancel();
        return;
    }
    Cancel();
    // With no current record there is nothing to delete.
    if (FRecNo < 0) return;
    if (BeforeDelete) BeforeDelete();
    beginRemoveRows({}, FRecNo, FRecNo);
    FRows.erase(FRows.begin() + FRecNo);
    endRemoveRows();
    // The cursor stays on the same index, clamped to the new end: deleting row 2 of 3 leaves row 1
    // current, and deleting the only row leaves -1.
    FRecNo = std::min(FRecNo, RecordCount() - 1);
    emit DataChange({});
    if (AfterScroll) AfterScroll();
}

void TMemTable::CheckBrowseMode() {
    if (Editing()) Post();
}

// The row is range-checked before a pending edit is posted. Moving to the current row fires no
// AfterScroll.
void TMemTable::MoveTo(int row) {
    if (row < 0 || row >= RecordCount()) throw EMyException("Row " + std::to_string(row) + " out of range");
    CheckBrowseMode();
    if (row == FRecNo) return;
    FRecNo = row;
    emit DataChange({});
    if (AfterScroll) AfterScroll();
}

void TMemTable::SetState(TState state) {
    // StateChange is emitted only on a real change of state.
    if (FState == state) return;
    FState = state;
    emit StateChange();
}

// Model columns are the visible fields in order: with A visible, B hidden and C visible, column 1
// maps to C, field 2.
std::vector<int> TMemTable::VisibleFields() const {
    std::vector<int> visible;
    for (size_t i = 0; i < FFields.size(); ++i) {
        if (FFields[i].Visible) visible.push_back(static_cast<int>(i));
    }
    return visible;
}

const TMemTable::TField& TMemTable::ColumnField(int column) const {
    const std::vector<int> visible = VisibleFields();
    if (column < 0 || column >= static_cast<int>(visible.size()))
        throw EMyException("Column " + std::to_string(column) + " out of range");
    return FFields[static_cast<size_t>(visible[static_cast<size_t>(column)])];
}

int TMemTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RecordCount();
}

int TMemTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(VisibleFields().size());
}

QString TMemTable::DisplayText(const TField& field, const QVariant& value) const {
    if (!value.isValid()) return {};
    if (field.Type == TFieldType::DateTime) return TimeOfDay(value).toString("HH:mm");
    return value.toString();
}

// Cells show the stored rows, not the edit buffer, so edits appear only after Post. DateTime cells
// show the time of day as HH:mm, and integers are right-aligned.
QVariant TMemTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= RecordCount() || index.column() >= columnCount()) return {};
    const TField& field = ColumnField(index.column());
    const QVariant& value = FRows[static_cast<size_t>(index.row())][static_cast<size_t>(FieldIndex(field.Name))];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return DisplayText(field, value);
        case Qt::EditRole:
            return value;
        case Qt::TextAlignmentRole:
            return field.Type == TFieldType::Integer ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
        default:
            return {};
    }
}

QVariant TMemTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return ColumnField(section).DisplayLabel;
    return {};
}

// --- TDataSource ---

void TDataSource::SetDataSet(TMemTable* table) {
    // The connection to the previous table is dropped, then every binding is loaded at once. A
    // null table clears the controls: an empty text, and 00:00 for a time.
    if (FConnection) disconnect(FConnection);
    FTable = table;
    if (table) FConnection = connect(table, &TMemTable::DataChange, this, [this](const QString& f) { Load(f); });
    Load({});
}

void TDataSource::Bind(QLineEdit* edit, const QString& field) {
    // textEdited fires only on user edits, not on setText, so loading a value does not write it
    // back.
    connect(edit, &QLineEdit::textEdited, this,
            [this, field](const QString& text) { RunHandler([&] { Store(field, text); }); });
    FBindings.push_back({field, [this, edit, field] {
                             const QString text = FTable ? FTable->Value(field).toString() : QString();
                             // setText runs only when the text differs.
                             if (edit->text() != text) edit->setText(text);
                         }});
}

void TDataSource::Bind(QTimeEdit* edit, const QString& field) {
    // With keyboard tracking off, the value is stored once typing ends rather than on each
    // keystroke. It is stored as a fraction of a day: 18:00 becomes 64800000 / 86400000 = 0.75.
    edit->setKeyboardTracking(false);
    connect(edit, &QTimeEdit::timeChanged, this, [this, field](QTime time) {
        RunHandler([&] { Store(field, time.msecsSinceStartOfDay() / MsecsPerDay); });
    });
    FBindings.push_back({field, [this, edit, field] {
                             const QTime time = TimeOfDay(FTable ? FTable->Value(field) : QVariant());
                             if (edit->time() != time) edit->setTime(time);
                         }});
}

void TDataSource::Load(const QString& field) {
    // FLoading keeps changes that controls signal during loading from being stored back. The
    // earlier value is restored, also when a binding throws, so a nested Load does not clear the
    // flag early.
    const bool wasLoading = FLoading;
    FLoading = true;
    try {
        for (const TBinding& binding : FBindings) {
            if (field.isEmpty() || binding.Field.compare(field, Qt::CaseInsensitive) == 0) binding.Load();
        }
    } catch (...) {
        FLoading = wasLoading;
        throw;
    }
    FLoading = wasLoading;
}

// Values reach the table only while its record is edited or inserted: a
// control that is changed while the table is browsed is put back.
void TDataSource::Store(const QString& field, const QVariant& value) {
    if (FLoading || !FTable) return;
    if (!FTable->Editing()) {
        // Reloading the field puts the control back to the table's value.
        Load(field);
        return;
    }
    FTable->SetValue(field, value);
}
