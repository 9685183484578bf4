#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "config/smtp_password.h"
#include "tasks/task_repository.h"

namespace tavrix::fb {
class Transaction;
}

namespace tavrix {

// An integer column's value; NULL reads as 0.
inline qlonglong intOrZero(const QVariant& value) {
    return value.isValid() ? value.toLongLong() : 0;
}

// The tasks of one database with their pending changes: the task editor's
// model. Every insert, change and delete stays here until saveAll writes them
// in one transaction, in the order they were made.
//
// One model column per column of SHD$TASKS (taskColumns() order), then the
// run state of SHD$LAST, read-only. Values (EditRole and DisplayRole alike):
// integers as qlonglong, texts as QString, dates, times and timestamps as
// day counts (double), real numbers as double; an invalid QVariant is NULL.
class TaskModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The run state after the task's own columns.
    enum RunStateColumn { LastTime = static_cast<int>(kTaskColumnCount), NextTime, ErrorFlag, ColumnCount };
    // A row's change that saveAll has yet to write.
    enum class RowStatus { Unchanged, Modified, Inserted };

    explicit TaskModel(QObject* parent = nullptr);

    // The column of a name (letter case ignored: "NAME", "SMTPServer",
    // "NEXT_TIME"), or -1.
    static int column(const QString& name);
    static QString columnName(int column);

    // Replaces the rows with the list read by the repository.
    void load(TaskRepository& repository);
    bool isLoaded() const { return loaded_; }

    int recordCount() const { return static_cast<int>(rows_.size()); }
    QVariant value(int row, const QString& field) const;
    // Needs a known column; false when the value is the same.
    bool setValue(int row, const QString& field, const QVariant& value);
    RowStatus rowStatus(int row) const;
    // The server, port and account that the row's stored e-mail password
    // belongs to (it follows them when they change).
    SmtpBinding smtpBinding(int row) const;
    // The row of the task with this ID, or -1.
    int locate(qlonglong id) const;

    // A new row at the end with these values (by column name), Inserted.
    int appendTask(const std::vector<std::pair<QString, QVariant>>& values);
    // Deletes a row (an inserted one is simply dropped).
    void removeTask(int row);
    // The row as it was read; an inserted row disappears. Returns whether
    // the row is still there.
    bool revertRow(int row);
    // Every pending change discarded.
    void revertAll();
    bool updatesPending() const;

    // The row as the repository writes it: texts in WIN1251, checked against
    // the column's size. Throws UserError naming the column otherwise.
    TaskRow taskRow(int row) const;

    // Writes the pending changes in the given transaction (started when
    // needed); the caller commits, then calls acceptAll. A failing write
    // calls onWriteFailed with the task's ID and throws on; a change that
    // finds its task deleted meanwhile fails with a UserError.
    void saveAll(TaskRepository& repository, fb::Transaction& tr);
    // After the commit: the saved values are now what was read.
    void acceptAll();
    // A column of the row was changed in the database since it was read:
    // the stored value counts as read from now on, and becomes the row's
    // value too unless the edited one is kept.
    void takeStoredValue(int row, int column, const TaskValue& stored, bool keepEdited);
    // A stored value as the model holds it.
    static QVariant variantOf(const TaskValue& value);
    std::function<void(qlonglong id)> onWriteFailed;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  signals:
    // A row's status changed (drawn differently in the grid).
    void rowStatusChanged(int row);

  private:
    struct Row {
        std::vector<QVariant> current;
        std::vector<QVariant> original;
        bool inserted = false;
        bool modified = false;
        quint64 changeOrder = 0;
    };
    struct Change {
        enum Kind { Insert, Update, Delete } kind;
        const Row* row;
    };

    void updateStatus(int row);
    std::vector<Change> pendingChanges() const;
    TaskRow toTaskRow(const std::vector<QVariant>& values) const;

    std::vector<Row> rows_;
    std::vector<Row> deleted_;
    quint64 nextChangeOrder_ = 1;
    bool loaded_ = false;
};

}  // namespace tavrix
