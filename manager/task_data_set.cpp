#include "manager/task_data_set.h"

#include <algorithm>
#include <cmath>

#include "config/exceptions.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/win1251.h"

const char* const TTaskDataSet::SelectSql =
    "select *\n"
    "from shd$tasks t\n"
    "  left join Shd$Last L on l.Id=t.Id\n"
    "where t.ID >= 0\n"
    "order by t.ID";
const char* const TTaskDataSet::DeleteSql =
    "DELETE FROM\n"
    "    SHD$TASKS\n"
    "WHERE\n"
    "        ID = :OLD_ID";
const char* const TTaskDataSet::RefreshSql =
    "select * from shd$tasks\n"
    " WHERE \n"
    "        SHD$TASKS.ID = :OLD_ID";
const char* const TTaskDataSet::GeneratorSql = "select gen_id(Gen_Shd$Tasks_Id, 1) from rdb$database";

const std::vector<TTaskColumn>& TaskColumns() {
    using K = TColumnKind;
    static const std::vector<TTaskColumn> columns = {
        {"ID", K::Integer, true, 0},
        {"NAME", K::Text, true, 60},
        {"SH_TYPE", K::Integer, true, 0},
        {"TASK_ACTIVE", K::Integer, true, 0},
        {"FIRST_RUN", K::Date, true, 0},
        {"END_RUN", K::Date, true, 0},
        {"EVENT_NAME", K::Text, true, 127},
        {"ABSOLUTE_TIME", K::Time, true, 0},
        {"TIME_INTERVAL", K::Time, true, 0},
        {"DATE_INTERVAL", K::Integer, true, 0},
        {"WEEK_DAY", K::Integer, true, 0},
        {"MONTHS", K::Integer, true, 0},
        {"DAY_OR_WEEK", K::Integer, true, 0},
        {"DAY_OF_MONTH", K::Integer, true, 0},
        {"TASK_TYPE", K::Integer, true, 0},
        {"TASK_CODE", K::Text, true, 0},
        {"BACKUP_DB", K::Integer, true, 0},
        {"SEND_EMAIL", K::Integer, true, 0},
        {"SMTPServer", K::Text, true, 255},
        {"SMTPPort", K::Integer, true, 0},
        {"SMTPAccount", K::Text, true, 255},
        {"SMTPPassword", K::Text, true, 255},
        {"OwnEmailAddress", K::Text, true, 255},
        {"EMailToAddress", K::Text, true, 1024},
        {"SubjectBeginTemplate", K::Text, true, 255},
        {"BodyBeginTemplate", K::Text, true, 4096},
        {"ScriptDir", K::Text, true, 1024},
        {"ScriptDoneDir", K::Text, true, 1024},
        {"LAST_TIME", K::Timestamp, false, 0},
        {"NEXT_TIME", K::Timestamp, false, 0},
        {"ERROR_FLAG", K::Integer, false, 0},
    };
    return columns;
}

namespace {

constexpr int IdColumn = 0;

QVariant ReadField(const fb::Field& field, TColumnKind kind) {
    if (field.isNull()) return {};
    switch (kind) {
        case TColumnKind::Integer:
            return QVariant(static_cast<qlonglong>(field.asInt64()));
        case TColumnKind::Text:
            return QVariant(Win1251ToUnicode(field.asString()));
        default:
            return QVariant(field.asDateTime().days());
    }
}

QVariant Converted(const QVariant& value, TColumnKind kind) {
    if (!value.isValid()) return {};
    switch (kind) {
        case TColumnKind::Integer:
            return QVariant(value.toLongLong());
        case TColumnKind::Text:
            return QVariant(value.toString());
        default:
            return QVariant(value.toDouble());
    }
}

// Day counts are equal when they name the same millisecond.
bool SameValue(const QVariant& a, const QVariant& b, TColumnKind kind) {
    if (a.isValid() != b.isValid()) return false;
    if (!a.isValid()) return true;
    switch (kind) {
        case TColumnKind::Integer:
            return a.toLongLong() == b.toLongLong();
        case TColumnKind::Text:
            return a.toString() == b.toString();
        default:
            return std::llround(a.toDouble() * 86400000.0) == std::llround(b.toDouble() * 86400000.0);
    }
}

void SetParam(fb::Param& param, const QVariant& value, const TTaskColumn& column) {
    if (!value.isValid()) return param.setNull();
    switch (column.Kind) {
        case TColumnKind::Integer:
            return param.setInt(value.toLongLong());
        case TColumnKind::Text:
            return param.setString(UnicodeToWin1251(value.toString(), column.Name));
        case TColumnKind::Date:
            return param.setDateTime(DateTime(value.toDouble()).datePart());
        case TColumnKind::Time:
            return param.setDateTime(DateTime(value.toDouble()).timePart());
        case TColumnKind::Timestamp:
            return param.setDateTime(DateTime(value.toDouble()));
    }
}

}  // namespace

TTaskDataSet::TTaskDataSet(QObject* parent) : QObject(parent), FPresent(TaskColumns().size(), false) {}

const TTaskColumn* TTaskDataSet::Column(const QString& name) {
    for (const TTaskColumn& column : TaskColumns())
        if (name.compare(QLatin1String(column.Name), Qt::CaseInsensitive) == 0) return &column;
    return nullptr;
}

int TTaskDataSet::Index(const QString& field) const {
    const auto& columns = TaskColumns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (field.compare(QLatin1String(columns[i].Name), Qt::CaseInsensitive) == 0)
            return FPresent[i] ? static_cast<int>(i) : -1;
    return -1;
}

bool TTaskDataSet::HasField(const QString& name) const {
    return Index(name) >= 0;
}

void TTaskDataSet::CheckActive() const {
    if (FState == TDataSetState::Inactive) throw EMyException("The task list is not open.");
}

void TTaskDataSet::Open(fb::Database& db, fb::Transaction& readTransaction) {
    Close();
    fb::Query query(db, readTransaction);
    query.setAutoStartTransaction(true);
    query.setSql(SelectSql);
    query.execute();

    const auto& columns = TaskColumns();
    std::vector<int> source(columns.size(), -1);  // known column -> field index
    for (size_t f = 0; f < query.fieldCount(); ++f) {
        const QString name = QString::fromStdString(query.field(f).name());
        const TTaskColumn* column = Column(name);
        if (!column) continue;
        const auto i = static_cast<size_t>(column - columns.data());
        if (source[i] < 0) source[i] = static_cast<int>(f);  // the first ID is the task's
    }
    std::vector<TRow> rows;
    for (; !query.eof(); query.next()) {
        TRow row;
        row.Current.resize(columns.size());
        for (size_t i = 0; i < columns.size(); ++i)
            if (source[i] >= 0) row.Current[i] = ReadField(query.field(static_cast<size_t>(source[i])), columns[i].Kind);
        row.Original = row.Current;
        rows.push_back(std::move(row));
    }
    query.close();
    readTransaction.commit();

    for (size_t i = 0; i < columns.size(); ++i) FPresent[i] = source[i] >= 0;
    if (!FPresent[IdColumn]) throw EMyException("The task list has no ID column.");
    FRows = std::move(rows);
    FDeleted.clear();
    FState = TDataSetState::Browse;
    FCurrent = FRows.empty() ? -1 : 0;
    emit RowsReset();
    emit StateChange();
    emit AfterScroll();
    emit DataChange(QString());
}

void TTaskDataSet::Close() {
    FRows.clear();
    FDeleted.clear();
    FCurrent = -1;
    FState = TDataSetState::Inactive;
    emit RowsReset();
}

QVariant TTaskDataSet::Value(const QString& field) const {
    return Value(FCurrent, field);
}

QVariant TTaskDataSet::Value(int row, const QString& field) const {
    const int i = Index(field);
    if (i < 0 || row < 0 || row >= RecordCount()) return {};
    return FRows[static_cast<size_t>(row)].Current[static_cast<size_t>(i)];
}

TUpdateStatus TTaskDataSet::UpdateStatus() const {
    return UpdateStatus(FCurrent);
}

TUpdateStatus TTaskDataSet::UpdateStatus(int row) const {
    if (row < 0 || row >= RecordCount()) return TUpdateStatus::Unmodified;
    return FRows[static_cast<size_t>(row)].Status;
}

void TTaskDataSet::SetCurrent(int row) {
    FCurrent = FRows.empty() ? -1 : std::clamp(row, 0, RecordCount() - 1);
}

void TTaskDataSet::Edit() {
    CheckActive();
    if (FState != TDataSetState::Browse) return;
    if (FCurrent < 0) return Append();
    FEditBackup = FRows[static_cast<size_t>(FCurrent)].Current;
    FState = TDataSetState::Edit;
    emit StateChange();
}

void TTaskDataSet::Append() {
    CheckActive();
    Post();
    TRow row;
    row.Current.resize(TaskColumns().size());
    row.Status = TUpdateStatus::Inserted;
    FRows.push_back(std::move(row));
    FCurrent = RecordCount() - 1;
    FState = TDataSetState::Insert;
    emit RowInserted(FCurrent);
    emit StateChange();
    if (OnNewRecord) OnNewRecord();
    emit AfterScroll();
    emit DataChange(QString());
}

void TTaskDataSet::SetValue(const QString& field, const QVariant& value) {
    if (FState != TDataSetState::Edit && FState != TDataSetState::Insert)
        throw EMyException("The task is not being edited (field " + field.toStdString() + ").");
    const int i = Index(field);
    if (i < 0) throw EMyException("Field '" + field.toStdString() + "' not found.");
    const TTaskColumn& column = TaskColumns()[static_cast<size_t>(i)];
    if (!column.Writable && FState != TDataSetState::Insert)
        throw EMyException("Field '" + field.toStdString() + "' cannot be modified.");
    QVariant& slot = FRows[static_cast<size_t>(FCurrent)].Current[static_cast<size_t>(i)];
    const QVariant converted = Converted(value, column.Kind);
    if (SameValue(slot, converted, column.Kind) && slot.isValid() == converted.isValid()) return;
    slot = converted;
    emit RowChanged(FCurrent);
    emit DataChange(QLatin1String(column.Name));
}

void TTaskDataSet::ValidateTexts(const TRow& row) const {
    const auto& columns = TaskColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].Kind != TColumnKind::Text || !columns[i].Writable || !row.Current[i].isValid()) continue;
        const QString text = row.Current[i].toString();
        UnicodeToWin1251(text, columns[i].Name);
        if (columns[i].MaxLength > 0 && text.size() > columns[i].MaxLength)
            throw EMyException(QString("%1: the text is longer than %2 characters.")
                                   .arg(QLatin1String(columns[i].Name))
                                   .arg(columns[i].MaxLength)
                                   .toStdString());
    }
}

void TTaskDataSet::MarkStored(TRow& row) {
    if (row.Status == TUpdateStatus::Inserted) {
        if (row.ChangeOrder == 0) row.ChangeOrder = FNextChangeOrder++;
        return;
    }
    const auto& columns = TaskColumns();
    bool changed = false;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].Writable && !SameValue(row.Current[i], row.Original[i], columns[i].Kind)) changed = true;
    if (changed) {
        row.Status = TUpdateStatus::Modified;
        if (row.ChangeOrder == 0) row.ChangeOrder = FNextChangeOrder++;
    } else {
        row.Status = TUpdateStatus::Unmodified;
        row.ChangeOrder = 0;
    }
}

void TTaskDataSet::Post() {
    if (FState != TDataSetState::Edit && FState != TDataSetState::Insert) return;
    if (OnBeforePost) OnBeforePost();
    TRow& row = FRows[static_cast<size_t>(FCurrent)];
    ValidateTexts(row);
    if (FState == TDataSetState::Insert && !row.Current[IdColumn].isValid()) {
        if (!OnGenerateId) throw EMyException("No generator for the new task's ID.");
        row.Current[IdColumn] = QVariant(OnGenerateId());
    }
    MarkStored(row);
    FState = TDataSetState::Browse;
    emit RowChanged(FCurrent);
    emit StateChange();
    emit DataChange(QLatin1String("ID"));
}

void TTaskDataSet::RemoveRow(int row) {
    FRows.erase(FRows.begin() + row);
    emit RowRemoved(row);
    SetCurrent(row);
}

void TTaskDataSet::Cancel() {
    if (FState == TDataSetState::Insert) {
        FState = TDataSetState::Browse;
        RemoveRow(FCurrent);
        emit StateChange();
        emit AfterScroll();
        emit DataChange(QString());
    } else if (FState == TDataSetState::Edit) {
        FRows[static_cast<size_t>(FCurrent)].Current = FEditBackup;
        FState = TDataSetState::Browse;
        emit RowChanged(FCurrent);
        emit StateChange();
        emit DataChange(QString());
    }
}

void TTaskDataSet::Delete() {
    CheckActive();
    if (FState == TDataSetState::Insert) return Cancel();
    if (FCurrent < 0) return;
    Cancel();
    TRow row = FRows[static_cast<size_t>(FCurrent)];
    if (row.Status != TUpdateStatus::Inserted) {
        row.Status = TUpdateStatus::Deleted;
        if (row.ChangeOrder == 0) row.ChangeOrder = FNextChangeOrder++;
        FDeleted.push_back(std::move(row));
    }
    RemoveRow(FCurrent);
    emit AfterScroll();
    emit DataChange(QString());
}

void TTaskDataSet::MoveTo(int row) {
    CheckActive();
    if (row == FCurrent || row < 0 || row >= RecordCount()) return;
    Post();
    FCurrent = row;
    emit AfterScroll();
    emit DataChange(QString());
}

int TTaskDataSet::Locate(qlonglong id) const {
    for (int row = 0; row < RecordCount(); ++row) {
        const QVariant& value = FRows[static_cast<size_t>(row)].Current[IdColumn];
        if (value.isValid() && value.toLongLong() == id) return row;
    }
    return -1;
}

bool TTaskDataSet::UpdatesPending() const {
    if (!FDeleted.empty()) return true;
    for (int row = 0; row < RecordCount(); ++row) {
        if (FState == TDataSetState::Insert && row == FCurrent) continue;  // not stored yet
        if (FRows[static_cast<size_t>(row)].Status != TUpdateStatus::Unmodified) return true;
    }
    return false;
}

void TTaskDataSet::RevertRecord() {
    CheckActive();
    if (FState == TDataSetState::Insert) return Cancel();
    Cancel();
    if (FCurrent < 0) return;
    TRow& row = FRows[static_cast<size_t>(FCurrent)];
    if (row.Status == TUpdateStatus::Inserted) {
        RemoveRow(FCurrent);
        emit AfterScroll();
    } else {
        row.Current = row.Original;
        row.Status = TUpdateStatus::Unmodified;
        row.ChangeOrder = 0;
        emit RowChanged(FCurrent);
    }
    emit DataChange(QString());
}

void TTaskDataSet::CancelUpdates() {
    CheckActive();
    Cancel();
    const QVariant currentId = FCurrent >= 0 ? FRows[static_cast<size_t>(FCurrent)].Current[IdColumn] : QVariant();
    std::vector<TRow> rows;
    for (TRow& row : FRows)
        if (row.Status != TUpdateStatus::Inserted) rows.push_back(std::move(row));
    for (TRow& row : FDeleted) rows.push_back(std::move(row));
    for (TRow& row : rows) {
        row.Current = row.Original;
        row.Status = TUpdateStatus::Unmodified;
        row.ChangeOrder = 0;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) {
        return a.Original[IdColumn].toLongLong() < b.Original[IdColumn].toLongLong();
    });
    FRows = std::move(rows);
    FDeleted.clear();
    const int located = currentId.isValid() ? Locate(currentId.toLongLong()) : -1;
    SetCurrent(located >= 0 ? located : 0);
    emit RowsReset();
    emit AfterScroll();
    emit DataChange(QString());
}

void TTaskDataSet::WriteRow(fb::Database& db, fb::Transaction& tr, const TRow& row) const {
    const auto& columns = TaskColumns();
    fb::Query query(db, tr);
    query.setAutoStartTransaction(true);
    std::vector<size_t> written;
    if (row.Status == TUpdateStatus::Deleted) {
        query.setSql(DeleteSql);
    } else if (row.Status == TUpdateStatus::Inserted) {
        QStringList names, params;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i].Writable || !FPresent[i]) continue;
            names << QLatin1String(columns[i].Name);
            params << ":" + QLatin1String(columns[i].Name);
            written.push_back(i);
        }
        query.setSql(("INSERT INTO SHD$TASKS (" + names.join(", ") + ")\nVALUES (" + params.join(", ") + ")")
                         .toStdString());
    } else {
        QStringList assignments;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i].Writable || !FPresent[i] || i == IdColumn) continue;
            if (SameValue(row.Current[i], row.Original[i], columns[i].Kind)) continue;
            assignments << QLatin1String(columns[i].Name) + " = :" + QLatin1String(columns[i].Name);
            written.push_back(i);
        }
        if (assignments.isEmpty()) return;
        query.setSql(("UPDATE SHD$TASKS SET\n    " + assignments.join(",\n    ") + "\nWHERE\n        ID = :OLD_ID")
                         .toStdString());
    }
    for (size_t i : written) SetParam(query.param(columns[i].Name), row.Current[i], columns[i]);
    if (row.Status != TUpdateStatus::Inserted) query.param("OLD_ID").setInt(row.Original[IdColumn].toLongLong());
    query.execute();
}

void TTaskDataSet::ApplyUpdates(fb::Database& db, fb::Transaction& writeTransaction) {
    CheckActive();
    std::vector<const TRow*> changes;
    for (int r = 0; r < RecordCount(); ++r) {
        if (FState == TDataSetState::Insert && r == FCurrent) continue;  // not stored yet
        const TRow& row = FRows[static_cast<size_t>(r)];
        if (row.Status != TUpdateStatus::Unmodified) changes.push_back(&row);
    }
    for (const TRow& row : FDeleted) changes.push_back(&row);
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TRow* a, const TRow* b) { return a->ChangeOrder < b->ChangeOrder; });
    for (const TRow* row : changes) {
        try {
            WriteRow(db, writeTransaction, *row);
        } catch (...) {
            const QVariant id = row->Current[IdColumn].isValid() ? row->Current[IdColumn] : row->Original[IdColumn];
            if (OnUpdateError) OnUpdateError(id.toLongLong());
            throw;
        }
    }
}

void TTaskDataSet::CommitUpdates() {
    for (int row = 0; row < RecordCount(); ++row) {
        TRow& r = FRows[static_cast<size_t>(row)];
        if (r.Status == TUpdateStatus::Unmodified) continue;
        r.Original = r.Current;
        r.Status = TUpdateStatus::Unmodified;
        r.ChangeOrder = 0;
        emit RowChanged(row);
    }
    FDeleted.clear();
}
