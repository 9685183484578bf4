#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace tavrix::fb

namespace tavrix {

// The task rows of the editor with their pending changes (cached updates):
// every insert, change and delete is kept here, and reaches SHD$TASKS only
// when applyUpdates writes them all in one transaction.
//
// Values are held per column: integers as qlonglong, texts as QString,
// dates, times and timestamps as day counts (double); an invalid QVariant is
// NULL.

enum class ColumnKind { Integer, Text, Date, Time, Timestamp };

struct TaskColumn {
    const char* name;
    ColumnKind kind;
    bool writable;  // a column of SHD$TASKS (the others come from SHD$LAST)
    int maxLength;  // characters, for texts; 0 = no limit
};

// The columns the editor knows, SHD$TASKS first, then SHD$LAST.
const std::vector<TaskColumn>& taskColumns();

// An integer column's value; NULL reads as 0.
inline qlonglong intOrZero(const QVariant& value) {
    return value.isValid() ? value.toLongLong() : 0;
}

class TaskTable : public QObject {
    Q_OBJECT

  public:
    enum class State { Closed, Browse, Edit, Insert };
    // A row's change that applyUpdates has yet to write.
    enum class RowStatus { Unchanged, Modified, Inserted, Deleted };

    // The task list, the delete of a task and the next task ID, as sent.
    static const char* const kSelectSql;
    static const char* const kDeleteSql;
    static const char* const kGeneratorSql;

    explicit TaskTable(QObject* parent = nullptr);

    // Reads the task list through the read transaction (committed after the
    // last row). Columns of the list that the editor does not know are left
    // out; known columns the table lacks are reported by hasField.
    void open(fb::Database& db, fb::Transaction& readTransaction);
    void close();
    bool isOpen() const { return state_ != State::Closed; }
    State state() const { return state_; }

    int recordCount() const { return static_cast<int>(rows_.size()); }
    int currentRow() const { return currentRow_; }  // -1 when there are no rows
    bool hasField(const QString& name) const;
    static const TaskColumn* column(const QString& name);

    // Values of the current record (with its edits) and of any row.
    QVariant value(const QString& field) const;
    QVariant value(int row, const QString& field) const;
    RowStatus rowStatus() const;  // of the current record
    // The current record differs from what was read: a cached change, a new
    // record, or an edit in progress that changed a value.
    bool currentHasChanges() const;
    RowStatus rowStatus(int row) const;

    // Editing the current record.
    void edit();    // browse -> edit; nothing in edit or insert
    void append();  // a new record at the end, defaults by onNewRecord
    void setValue(const QString& field, const QVariant& value);  // needs edit or insert
    void post();                                                 // stores the current edit into the cache
    void cancel();  // drops the current edit (an appended record disappears)
    void remove();  // deletes the current record (into the cache)
    // Moves to another row, storing a current edit first.
    void moveTo(int row);
    // The row of the task with this ID, or -1.
    int locate(qlonglong id) const;

    // The cache.
    bool updatesPending() const;
    void revertRecord();   // the current record as it was before its cached changes
    void cancelUpdates();  // every cached change discarded
    // Writes the cached changes in the order they were made, in the given
    // transaction (started when needed); the caller commits or rolls back.
    // A failure calls onWriteFailed with the failing task's ID and throws on.
    void applyUpdates(fb::Database& db, fb::Transaction& writeTransaction);
    // After a commit: the cached changes are now the table's content.
    void commitUpdates();

    // Hooks of the editor.
    std::function<void()> onNewRecord;
    std::function<void()> beforePost;
    std::function<qlonglong()> generateId;
    std::function<void(qlonglong id)> onWriteFailed;

  signals:
    // A field of the current record changed; an empty name means the whole
    // record (another record, a cancelled edit).
    void valueChanged(const QString& field);
    // Another record became current (also a new or a removed one).
    void currentChanged();
    void rowsReset();
    void rowInserted(int row);
    void rowRemoved(int row);
    void rowChanged(int row);

  private:
    struct Row {
        std::vector<QVariant> current;
        std::vector<QVariant> original;
        RowStatus status = RowStatus::Unchanged;
        quint64 changeOrder = 0;
    };

    int columnIndex(const QString& field) const;
    void checkOpen() const;
    void removeRow(int row);
    void setCurrent(int row);
    void markStored(Row& row);
    void validateTexts(const Row& row) const;
    void writeRow(fb::Database& db, fb::Transaction& tr, const Row& row) const;

    std::vector<Row> rows_;
    std::vector<Row> deleted_;
    std::vector<bool> present_;  // per known column: the table has it
    int currentRow_ = -1;
    State state_ = State::Closed;
    std::vector<QVariant> editBackup_;
    quint64 nextChangeOrder_ = 1;
};

}  // namespace tavrix
