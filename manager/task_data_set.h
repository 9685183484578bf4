#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace fb {
class Database;
class Transaction;
}  // namespace fb

// The task rows of the editor with their pending changes (cached updates):
// every insert, change and delete is kept here, and reaches SHD$TASKS only
// when ApplyUpdates writes them all in one transaction.
//
// Values are held per column: integers as qlonglong, texts as QString,
// dates, times and timestamps as day counts (double); an invalid QVariant is
// NULL.

enum class TColumnKind { Integer, Text, Date, Time, Timestamp };

struct TTaskColumn {
    const char* Name;
    TColumnKind Kind;
    bool Writable;   // a column of SHD$TASKS (the others come from SHD$LAST)
    int MaxLength;   // characters, for texts; 0 = no limit
};

// The columns the editor knows, SHD$TASKS first, then SHD$LAST.
const std::vector<TTaskColumn>& TaskColumns();

enum class TUpdateStatus { Unmodified, Modified, Inserted, Deleted };
enum class TDataSetState { Inactive, Browse, Edit, Insert };

class TTaskDataSet : public QObject {
    Q_OBJECT

  public:
    // The task list and the refresh statement, as sent.
    static const char* const SelectSql;
    static const char* const DeleteSql;
    static const char* const RefreshSql;
    static const char* const GeneratorSql;

    explicit TTaskDataSet(QObject* parent = nullptr);

    // Reads the task list through the read transaction (committed after the
    // last row). Columns of the list that the editor does not know are left
    // out; known columns the table lacks are reported by HasField.
    void Open(fb::Database& db, fb::Transaction& readTransaction);
    void Close();
    bool Active() const { return FState != TDataSetState::Inactive; }
    TDataSetState State() const { return FState; }

    int RecordCount() const { return static_cast<int>(FRows.size()); }
    int RecNo() const { return FCurrent; }  // -1 when there are no rows
    bool HasField(const QString& name) const;
    static const TTaskColumn* Column(const QString& name);

    // Values of the current record (with its edits) and of any row.
    QVariant Value(const QString& field) const;
    QVariant Value(int row, const QString& field) const;
    TUpdateStatus UpdateStatus() const;  // of the current record
    TUpdateStatus UpdateStatus(int row) const;

    // Record states, as a data-aware form uses them.
    void Edit();                // browse -> edit; nothing in edit or insert
    void EditIfNeeded() { Edit(); }
    void Append();              // a new record at the end, defaults by OnNewRecord
    void SetValue(const QString& field, const QVariant& value);  // needs edit or insert
    void Post();                // stores the current edit into the cache
    void Cancel();              // drops the current edit (an appended record disappears)
    void Delete();              // deletes the current record (into the cache)
    // Moves to another row, storing a current edit first.
    void MoveTo(int row);
    // The row of the task with this ID, or -1.
    int Locate(qlonglong id) const;

    // The cache.
    bool UpdatesPending() const;
    void RevertRecord();        // the current record as it was before its cached changes
    void CancelUpdates();       // every cached change discarded
    // Writes the cached changes in the order they were made, in the given
    // transaction (started when needed); the caller commits or rolls back.
    // A failure calls OnUpdateError with the failing task's ID and throws on.
    void ApplyUpdates(fb::Database& db, fb::Transaction& writeTransaction);
    // After a commit: the cached changes are now the table's content.
    void CommitUpdates();

    // Hooks of the form.
    std::function<void()> OnNewRecord;
    std::function<void()> OnBeforePost;
    std::function<qlonglong()> OnGenerateId;
    std::function<void(qlonglong id)> OnUpdateError;

  signals:
    // A field of the current record changed; an empty name means the whole
    // record (another record, a cancelled edit).
    void DataChange(const QString& field);
    void AfterScroll();
    void RowsReset();
    void RowInserted(int row);
    void RowRemoved(int row);
    void RowChanged(int row);
    void StateChange();

  private:
    struct TRow {
        std::vector<QVariant> Current;
        std::vector<QVariant> Original;
        TUpdateStatus Status = TUpdateStatus::Unmodified;
        quint64 ChangeOrder = 0;
    };

    int Index(const QString& field) const;
    void CheckActive() const;
    void RemoveRow(int row);
    void SetCurrent(int row);
    void MarkStored(TRow& row);
    void ValidateTexts(const TRow& row) const;
    void WriteRow(fb::Database& db, fb::Transaction& tr, const TRow& row) const;

    std::vector<TRow> FRows;
    std::vector<TRow> FDeleted;
    std::vector<bool> FPresent;  // per known column: the table has it
    int FCurrent = -1;
    TDataSetState FState = TDataSetState::Inactive;
    std::vector<QVariant> FEditBackup;
    quint64 FNextChangeOrder = 1;
};
