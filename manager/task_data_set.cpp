/*
 * Holds the task list in memory as rows of per-column QVariants, together with every change not
 * yet written, and writes those changes to SHD$TASKS when asked. open maps the fields of the
 * select onto the known columns by name and keeps each row twice, as current and original values.
 * Edit, append, setValue, post, cancel and remove move the set between Browse, Edit and Insert and
 * mark rows Inserted, Modified or Deleted with a change order. applyUpdates turns each marked row
 * into one INSERT, UPDATE or DELETE in that order, and commitUpdates makes the current values the
 * new originals once the caller has committed.
 */
#include "manager/task_data_set.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/win1251.h"

namespace tavrix {

// The join brings a second ID field (SHD$LAST's) and the LAST_TIME, NEXT_TIME and ERROR_FLAG
// columns; open keeps the first ID field, which is SHD$TASKS'. Tasks with a negative ID are never
// listed.
const char* const TaskDataSet::kSelectSql =
    "select *\n"
    "from shd$tasks t\n"
    "  left join Shd$Last L on l.Id=t.Id\n"
    "where t.ID >= 0\n"
    "order by t.ID";
// OLD_ID is the row's original ID, bound by writeRow, so a delete reaches the stored row even if
// its current ID differs.
const char* const TaskDataSet::kDeleteSql =
    "DELETE FROM\n"
    "    SHD$TASKS\n"
    "WHERE\n"
    "        ID = :OLD_ID";
const char* const TaskDataSet::kRefreshSql =
    "select * from shd$tasks\n"
    " WHERE \n"
    "        SHD$TASKS.ID = :OLD_ID";
const char* const TaskDataSet::kGeneratorSql = "select gen_id(Gen_Shd$Tasks_Id, 1) from rdb$database";

// The position of a column in this vector is its slot in every Row and in present_, so ID must
// stay first (kIdColumn). The columns marked not writable are never written and can only be set
// while a record is inserted.
const std::vector<TaskColumn>& kTaskColumns() {
    using K = ColumnKind;
    // A function-local static: it is built on the first call and shared by every data set.
    static const std::vector<TaskColumn> columns = {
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

// Slot of ID in kTaskColumns and in every row; post, locate, cancelUpdates and writeRow depend on
// it.
constexpr int kIdColumn = 0;

// NULL becomes an invalid QVariant. Integers are read as 64-bit values and texts are converted
// from WIN1251. Date, Time and Timestamp fields all arrive as a day count taken from the full
// date-time.
QVariant readField(const fb::Field& field, ColumnKind kind) {
    if (field.isNull()) return {};
    switch (kind) {
        case ColumnKind::Integer:
            return QVariant(static_cast<qlonglong>(field.asInt64()));
        case ColumnKind::Text:
            return QVariant(win1251ToUnicode(field.asString()));
        default:
            return QVariant(field.asDateTime().days());
    }
}

// Brings a value from the form to the column's stored type, so that sameValue and setParam only
// ever see one type per column. For example, an integer 5 given for a text column is stored as
// "5". NULL stays NULL.
QVariant convertedTo(const QVariant& value, ColumnKind kind) {
    if (!value.isValid()) return {};
    switch (kind) {
        case ColumnKind::Integer:
            return QVariant(value.toLongLong());
        case ColumnKind::Text:
            return QVariant(value.toString());
        default:
            return QVariant(value.toDouble());
    }
}

// Day counts are equal when they name the same millisecond.
bool sameValue(const QVariant& a, const QVariant& b, ColumnKind kind) {
    // NULL equals only NULL. For example, 0.5 and 0.5000000001 days both round to 43200000 ms, so
    // they count as the same time and an edit that gives the second changes nothing.
    if (a.isValid() != b.isValid()) return false;
    if (!a.isValid()) return true;
    switch (kind) {
        case ColumnKind::Integer:
            return a.toLongLong() == b.toLongLong();
        case ColumnKind::Text:
            return a.toString() == b.toString();
        default:
            return std::llround(a.toDouble() * 86400000.0) == std::llround(b.toDouble() * 86400000.0);
    }
}

// A Date column sends only the date part of the day count, a Time column only the time part, and a
// Timestamp column the whole value. Texts are converted to WIN1251 with the column's name.
void setParam(fb::Param& param, const QVariant& value, const TaskColumn& column) {
    if (!value.isValid()) return param.setNull();
    switch (column.kind) {
        case ColumnKind::Integer:
            return param.setInt(value.toLongLong());
        case ColumnKind::Text:
            return param.setString(unicodeToWin1251(value.toString(), column.name));
        case ColumnKind::Date:
            return param.setDateTime(DateTime(value.toDouble()).datePart());
        case ColumnKind::Time:
            return param.setDateTime(DateTime(value.toDouble()).timePart());
        case ColumnKind::Timestamp:
            return param.setDateTime(DateTime(value.toDouble()));
    }
}

}  // namespace

// present_ has one flag per known column, all false until open finds which columns the list has.
TaskDataSet::TaskDataSet(QObject* parent) : QObject(parent), present_(kTaskColumns().size(), false) {}

// Case-insensitive search by name that returns a pointer into the shared column vector, so open
// gets the column's slot as the pointer minus data(). An unknown name gives nullptr.
const TaskColumn* TaskDataSet::Column(const QString& name) {
    for (const TaskColumn& column : kTaskColumns())
        if (name.compare(QLatin1String(column.name), Qt::CaseInsensitive) == 0) return &column;
    return nullptr;
}

// Gives -1 both for an unknown name and for a known column that the opened list lacks, so value
// returns NULL and setValue throws for either.
int TaskDataSet::index(const QString& field) const {
    const auto& columns = kTaskColumns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (field.compare(QLatin1String(columns[i].name), Qt::CaseInsensitive) == 0)
            return present_[i] ? static_cast<int>(i) : -1;
    return -1;
}

bool TaskDataSet::hasField(const QString& name) const {
    return index(name) >= 0;
}

void TaskDataSet::checkActive() const {
    if (state_ == DataSetState::Inactive) throw UserError("The task list is not open.");
}

// close runs first, so if the query or the ID check throws, the set stays Inactive and empty. All
// rows are read before the read transaction is committed.
void TaskDataSet::open(fb::Database& db, fb::Transaction& readTransaction) {
    close();
    fb::Query query(db, readTransaction);
    query.setAutoStartTransaction(true);
    query.setSql(kSelectSql);
    query.execute();

    const auto& columns = kTaskColumns();
    std::vector<int> source(columns.size(), -1);  // known column -> field index
    for (size_t f = 0; f < query.fieldCount(); ++f) {
        const QString name = QString::fromStdString(query.field(f).name());
        const TaskColumn* column = Column(name);
        if (!column) continue;
        const auto i = static_cast<size_t>(column - columns.data());
        if (source[i] < 0) source[i] = static_cast<int>(f);  // the first ID is the task's
    }
    std::vector<Row> rows;
    // Known columns missing from the list stay NULL in every row. original is a copy of current,
    // so a freshly read row counts as unchanged.
    for (; !query.eof(); query.next()) {
        Row row;
        row.current.resize(columns.size());
        for (size_t i = 0; i < columns.size(); ++i)
            if (source[i] >= 0) row.current[i] = readField(query.field(static_cast<size_t>(source[i])), columns[i].kind);
        row.original = row.current;
        rows.push_back(std::move(row));
    }
    query.close();
    readTransaction.commit();

    for (size_t i = 0; i < columns.size(); ++i) present_[i] = source[i] >= 0;
    // Thrown after the commit, while state_ is still Inactive, so the rows just read are dropped
    // and nothing counts as open.
    if (!present_[kIdColumn]) throw UserError("The task list has no ID column.");
    rows_ = std::move(rows);
    deleted_.clear();
    state_ = DataSetState::Browse;
    // The first row becomes current, or -1 when the list is empty.
    current_ = rows_.empty() ? -1 : 0;
    emit rowsReset();
    emit stateChange();
    emit afterScroll();
    emit dataChange(QString());
}

void TaskDataSet::close() {
    rows_.clear();
    deleted_.clear();
    current_ = -1;
    state_ = DataSetState::Inactive;
    emit rowsReset();
}

QVariant TaskDataSet::value(const QString& field) const {
    return value(current_, field);
}

// A row out of range or an absent field gives an invalid QVariant, the same as a NULL value.
QVariant TaskDataSet::value(int row, const QString& field) const {
    const int i = index(field);
    if (i < 0 || row < 0 || row >= recordCount()) return {};
    return rows_[static_cast<size_t>(row)].current[static_cast<size_t>(i)];
}

UpdateStatus TaskDataSet::updateStatus() const {
    return updateStatus(current_);
}

UpdateStatus TaskDataSet::updateStatus(int row) const {
    // A row out of range reports Unmodified rather than failing.
    if (row < 0 || row >= recordCount()) return UpdateStatus::Unmodified;
    return rows_[static_cast<size_t>(row)].Status;
}

void TaskDataSet::setCurrent(int row) {
    // Clamps into the rows that remain. For example, after the last of three rows is removed, row
    // 2 becomes clamp(2, 0, 1) = 1.
    current_ = rows_.empty() ? -1 : std::clamp(row, 0, recordCount() - 1);
}

// With no current row (an empty list), Edit appends a new record instead. The backup holds the
// values as they are before this edit, which may already include earlier cached changes, so cancel
// returns to exactly that point.
void TaskDataSet::Edit() {
    checkActive();
    if (state_ != DataSetState::Browse) return;
    if (current_ < 0) return append();
    editBackup_ = rows_[static_cast<size_t>(current_)].current;
    state_ = DataSetState::Edit;
    emit stateChange();
}

// post runs first and may throw, in which case no record is added. The new row starts all NULL and
// marked Inserted. onNewRecord runs in Insert state after rowInserted, so it can fill defaults
// with setValue. The ID stays NULL until post.
void TaskDataSet::append() {
    checkActive();
    post();
    Row row;
    row.current.resize(kTaskColumns().size());
    row.Status = UpdateStatus::Inserted;
    rows_.push_back(std::move(row));
    current_ = recordCount() - 1;
    state_ = DataSetState::Insert;
    emit rowInserted(current_);
    emit stateChange();
    if (onNewRecord) onNewRecord();
    emit afterScroll();
    emit dataChange(QString());
}

// Columns that are not writable (the ones from SHD$LAST) may be set only on a record being
// inserted. A value equal to the stored one after conversion changes nothing and emits no signal.
void TaskDataSet::setValue(const QString& field, const QVariant& value) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        throw UserError("The task is not being edited (field " + field.toStdString() + ").");
    const int i = index(field);
    if (i < 0) throw UserError("Field '" + field.toStdString() + "' not found.");
    const TaskColumn& column = kTaskColumns()[static_cast<size_t>(i)];
    if (!column.writable && state_ != DataSetState::Insert)
        throw UserError("Field '" + field.toStdString() + "' cannot be modified.");
    QVariant& slot = rows_[static_cast<size_t>(current_)].current[static_cast<size_t>(i)];
    const QVariant converted = convertedTo(value, column.kind);
    if (sameValue(slot, converted, column.kind) && slot.isValid() == converted.isValid()) return;
    slot = converted;
    emit rowChanged(current_);
    emit dataChange(QLatin1String(column.name));
}

// Only writable text columns that are not NULL are checked. The WIN1251 conversion is done only
// for the check, and its result is dropped. Length counts QString characters: a 61-character NAME
// throws, while 60 passes.
void TaskDataSet::validateTexts(const Row& row) const {
    const auto& columns = kTaskColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].kind != ColumnKind::Text || !columns[i].writable || !row.current[i].isValid()) continue;
        const QString text = row.current[i].toString();
        unicodeToWin1251(text, columns[i].name);
        if (columns[i].maxLength > 0 && text.size() > columns[i].maxLength)
            throw UserError(QString("%1: the text is longer than %2 characters.")
                                   .arg(QLatin1String(columns[i].name))
                                   .arg(columns[i].maxLength)
                                   .toStdString());
    }
}

// An inserted row stays Inserted. Other rows are compared with their originals, so edits that
// restore every value return the row to Unmodified and remove its place in the order. The order
// number is given once: edits to A, then B, then A again still write A first.
void TaskDataSet::markStored(Row& row) {
    if (row.Status == UpdateStatus::Inserted) {
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
        return;
    }
    const auto& columns = kTaskColumns();
    bool changed = false;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].writable && !sameValue(row.current[i], row.original[i], columns[i].kind)) changed = true;
    if (changed) {
        row.Status = UpdateStatus::Modified;
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
    } else {
        row.Status = UpdateStatus::Unmodified;
        row.changeOrder = 0;
    }
}

// Outside Edit and Insert nothing happens. If a hook, the text check or the ID generator throws,
// the state stays Edit or Insert. A new ID is drawn only for an inserted row whose ID is still
// NULL.
void TaskDataSet::post() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    if (onBeforePost) onBeforePost();
    Row& row = rows_[static_cast<size_t>(current_)];
    validateTexts(row);
    if (state_ == DataSetState::Insert && !row.current[kIdColumn].isValid()) {
        if (!onGenerateId) throw UserError("No generator for the new task's ID.");
        row.current[kIdColumn] = QVariant(onGenerateId());
    }
    markStored(row);
    state_ = DataSetState::Browse;
    emit rowChanged(current_);
    emit stateChange();
    emit dataChange(QLatin1String("ID"));
}

void TaskDataSet::removeRow(int row) {
    // The following row takes the removed row's index; setCurrent moves to the previous row when
    // the last one is removed, and to -1 when none are left.
    rows_.erase(rows_.begin() + row);
    emit rowRemoved(row);
    setCurrent(row);
}

// Cancelling an insert removes the appended row. Cancelling an edit restores the backup but leaves
// the row's status, which reflects only earlier posts.
void TaskDataSet::cancel() {
    if (state_ == DataSetState::Insert) {
        state_ = DataSetState::Browse;
        removeRow(current_);
        emit stateChange();
        emit afterScroll();
        emit dataChange(QString());
    } else if (state_ == DataSetState::Edit) {
        rows_[static_cast<size_t>(current_)].current = editBackup_;
        state_ = DataSetState::Browse;
        emit rowChanged(current_);
        emit stateChange();
        emit dataChange(QString());
    }
}

// During an insert, only the appended row is dropped. Otherwise any open edit is cancelled first,
// so the copy kept for the delete holds its stored state. A row that was never written just
// disappears, while a stored row goes to deleted_ and keeps an order number it already had.
void TaskDataSet::remove() {
    checkActive();
    if (state_ == DataSetState::Insert) return cancel();
    if (current_ < 0) return;
    cancel();
    Row row = rows_[static_cast<size_t>(current_)];
    if (row.Status != UpdateStatus::Inserted) {
        row.Status = UpdateStatus::Deleted;
        if (row.changeOrder == 0) row.changeOrder = nextChangeOrder_++;
        deleted_.push_back(std::move(row));
    }
    removeRow(current_);
    emit afterScroll();
    emit dataChange(QString());
}

// A row out of range or the current row changes nothing. If post throws, the current row stays.
void TaskDataSet::moveTo(int row) {
    checkActive();
    if (row == current_ || row < 0 || row >= recordCount()) return;
    post();
    current_ = row;
    emit afterScroll();
    emit dataChange(QString());
}

// Linear search over the current IDs of the visible rows. Rows with a NULL ID and deleted rows are
// never found.
int TaskDataSet::locate(qlonglong id) const {
    for (int row = 0; row < recordCount(); ++row) {
        const QVariant& value = rows_[static_cast<size_t>(row)].current[kIdColumn];
        if (value.isValid() && value.toLongLong() == id) return row;
    }
    return -1;
}

bool TaskDataSet::updatesPending() const {
    if (!deleted_.empty()) return true;
    for (int row = 0; row < recordCount(); ++row) {
        // The appended row is already marked Inserted but has not been posted, so it is not yet a
        // change to write.
        if (state_ == DataSetState::Insert && row == current_) continue;  // not stored yet
        if (rows_[static_cast<size_t>(row)].Status != UpdateStatus::Unmodified) return true;
    }
    return false;
}

// Cancels any open edit first. The current row then loses all its cached changes: an inserted row
// is removed, and any other row gets its originals back.
void TaskDataSet::revertRecord() {
    checkActive();
    if (state_ == DataSetState::Insert) return cancel();
    cancel();
    if (current_ < 0) return;
    Row& row = rows_[static_cast<size_t>(current_)];
    if (row.Status == UpdateStatus::Inserted) {
        removeRow(current_);
        emit afterScroll();
    } else {
        row.current = row.original;
        row.Status = UpdateStatus::Unmodified;
        row.changeOrder = 0;
        emit rowChanged(current_);
    }
    emit dataChange(QString());
}

// Inserted rows are dropped, deleted rows come back, and every row returns to its originals. The
// rows are sorted by original ID, as the select orders them. The current row is found again by the
// ID it had before, which falls back to row 0 (or -1 when empty) if that row was new.
void TaskDataSet::cancelUpdates() {
    checkActive();
    cancel();
    const QVariant currentId = current_ >= 0 ? rows_[static_cast<size_t>(current_)].current[kIdColumn] : QVariant();
    std::vector<Row> rows;
    for (Row& row : rows_)
        if (row.Status != UpdateStatus::Inserted) rows.push_back(std::move(row));
    for (Row& row : deleted_) rows.push_back(std::move(row));
    for (Row& row : rows) {
        row.current = row.original;
        row.Status = UpdateStatus::Unmodified;
        row.changeOrder = 0;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.original[kIdColumn].toLongLong() < b.original[kIdColumn].toLongLong();
    });
    rows_ = std::move(rows);
    deleted_.clear();
    const int located = currentId.isValid() ? locate(currentId.toLongLong()) : -1;
    setCurrent(located >= 0 ? located : 0);
    emit rowsReset();
    emit afterScroll();
    emit dataChange(QString());
}

// A delete matches OLD_ID. An insert lists every writable column the table has, ID included, with
// NULLs too. An update sets only the writable columns whose value differs from the original, never
// ID; changing NAME and SMTPPort gives "UPDATE SHD$TASKS SET NAME = :NAME, SMTPPort = :SMTPPort
// WHERE ID = :OLD_ID". An update with nothing to set runs no statement.
void TaskDataSet::writeRow(fb::Database& db, fb::Transaction& tr, const Row& row) const {
    const auto& columns = kTaskColumns();
    fb::Query query(db, tr);
    query.setAutoStartTransaction(true);
    std::vector<size_t> written;
    if (row.Status == UpdateStatus::Deleted) {
        query.setSql(kDeleteSql);
    } else if (row.Status == UpdateStatus::Inserted) {
        QStringList names, params;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i].writable || !present_[i]) continue;
            names << QLatin1String(columns[i].name);
            params << ":" + QLatin1String(columns[i].name);
            written.push_back(i);
        }
        query.setSql(("INSERT INTO SHD$TASKS (" + names.join(", ") + ")\nVALUES (" + params.join(", ") + ")")
                         .toStdString());
    } else {
        QStringList assignments;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i].writable || !present_[i] || i == kIdColumn) continue;
            if (sameValue(row.current[i], row.original[i], columns[i].kind)) continue;
            assignments << QLatin1String(columns[i].name) + " = :" + QLatin1String(columns[i].name);
            written.push_back(i);
        }
        if (assignments.isEmpty()) return;
        query.setSql(("UPDATE SHD$TASKS SET\n    " + assignments.join(",\n    ") + "\nWHERE\n        ID = :OLD_ID")
                         .toStdString());
    }
    for (size_t i : written) setParam(query.param(columns[i].name), row.current[i], columns[i]);
    if (row.Status != UpdateStatus::Inserted) query.param("OLD_ID").setInt(row.original[kIdColumn].toLongLong());
    query.execute();
}

// The cache itself is left unchanged. Writes made before a failure stay in the transaction, and
// the caller rolls them back. stable_sort keeps rows with an equal order number in list order,
// with deleted rows last among them.
void TaskDataSet::applyUpdates(fb::Database& db, fb::Transaction& writeTransaction) {
    checkActive();
    std::vector<const Row*> changes;
    for (int r = 0; r < recordCount(); ++r) {
        if (state_ == DataSetState::Insert && r == current_) continue;  // not stored yet
        const Row& row = rows_[static_cast<size_t>(r)];
        if (row.Status != UpdateStatus::Unmodified) changes.push_back(&row);
    }
    for (const Row& row : deleted_) changes.push_back(&row);
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Row* a, const Row* b) { return a->changeOrder < b->changeOrder; });
    for (const Row* row : changes) {
        try {
            writeRow(db, writeTransaction, *row);
        } catch (...) {
            // A deleted row still holds its values, so the current ID is reported when there is
            // one, and otherwise the original.
            const QVariant id = row->current[kIdColumn].isValid() ? row->current[kIdColumn] : row->original[kIdColumn];
            if (onUpdateError) onUpdateError(id.toLongLong());
            throw;
        }
    }
}

// Every changed visible row takes its current values as its originals and counts as unchanged;
// rows deleted from the cache are forgotten.
void TaskDataSet::commitUpdates() {
    for (int row = 0; row < recordCount(); ++row) {
        Row& r = rows_[static_cast<size_t>(row)];
        if (r.Status == UpdateStatus::Unmodified) continue;
        r.original = r.current;
        r.Status = UpdateStatus::Unmodified;
        r.changeOrder = 0;
        emit rowChanged(row);
    }
    deleted_.clear();
}

}  // namespace tavrix
