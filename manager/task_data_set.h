#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace fb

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
    bool writable;   // a column of SHD$TASKS (the others come from SHD$LAST)
    int maxLength;   // characters, for texts; 0 = no limit
};

// The columns the editor knows, SHD$TASKS first, then SHD$LAST.
const std::vector<TaskColumn>& kTaskColumns();

enum class UpdateStatus { Unmodified, Modified, Inserted, Deleted };
enum class DataSetState { Inactive, Browse, Edit, Insert };

class TaskDataSet : public QObject {
    Q_OBJECT

  public:
    // The task list and the refresh statement, as sent.
    static const char* const kSelectSql;
    static const char* const kDeleteSql;
    static const char* const kRefreshSql;
    static const char* const kGeneratorSql;

    explicit TaskDataSet(QObject* parent = nullptr);

    // Reads the task list through the read transaction (committed after the
    // last row). Columns of the list that the editor does not know are left
    // out; known columns the table lacks are reported by hasField.
    void open(fb::Database& db, fb::Transaction& readTransaction);
    void close();
    bool active() const { return state_ != DataSetState::Inactive; }
    DataSetState state() const { return state_; }

    int recordCount() const { return static_cast<int>(rows_.size()); }
    int recNo() const { return current_; }  // -1 when there are no rows
    bool hasField(const QString& name) const;
    static const TaskColumn* Column(const QString& name);

    // Values of the current record (with its edits) and of any row.
    QVariant value(const QString& field) const;
    QVariant value(int row, const QString& field) const;
    UpdateStatus updateStatus() const;  // of the current record
    UpdateStatus updateStatus(int row) const;

    // Record states, as a data-aware form uses them.
    void Edit();                // browse -> edit; nothing in edit or insert
    void editIfNeeded() { Edit(); }
    void append();              // a new record at the end, defaults by onNewRecord
    void setValue(const QString& field, const QVariant& value);  // needs edit or insert
    void post();                // stores the current edit into the cache
    void cancel();              // drops the current edit (an appended record disappears)
    void remove();              // deletes the current record (into the cache)
    // Moves to another row, storing a current edit first.
    void moveTo(int row);
    // The row of the task with this ID, or -1.
    int locate(qlonglong id) const;

    // The cache.
    bool updatesPending() const;
    void revertRecord();        // the current record as it was before its cached changes
    void cancelUpdates();       // every cached change discarded
    // Writes the cached changes in the order they were made, in the given
    // transaction (started when needed); the caller commits or rolls back.
    // A failure calls onUpdateError with the failing task's ID and throws on.
    void applyUpdates(fb::Database& db, fb::Transaction& writeTransaction);
    // After a commit: the cached changes are now the table's content.
    void commitUpdates();

    // Hooks of the form.
    std::function<void()> onNewRecord;
    std::function<void()> onBeforePost;
    std::function<qlonglong()> onGenerateId;
    std::function<void(qlonglong id)> onUpdateError;

  signals:
    // A field of the current record changed; an empty name means the whole
    // record (another record, a cancelled edit).
    void dataChange(const QString& field);
    void afterScroll();
    void rowsReset();
    void rowInserted(int row);
    void rowRemoved(int row);
    void rowChanged(int row);
    void stateChange();

  private:
    struct Row {
        std::vector<QVariant> current;
        std::vector<QVariant> original;
        UpdateStatus Status = UpdateStatus::Unmodified;
        quint64 changeOrder = 0;
    };

    int index(const QString& field) const;
    void checkActive() const;
    void removeRow(int row);
    void setCurrent(int row);
    void markStored(Row& row);
    void validateTexts(const Row& row) const;
    void writeRow(fb::Database& db, fb::Transaction& tr, const Row& row) const;

    std::vector<Row> rows_;
    std::vector<Row> deleted_;
    std::vector<bool> present_;  // per known column: the table has it
    int current_ = -1;
    DataSetState state_ = DataSetState::Inactive;
    std::vector<QVariant> editBackup_;
    quint64 nextChangeOrder_ = 1;
};

}  // namespace tavrix
