#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

class QLineEdit;
class QTimeEdit;

// An in-memory table with the record states of a data-aware form: a current
// record that is browsed, edited or inserted in a buffer and stored with
// Post or dropped with Cancel, and events around those steps. As a model it
// shows the stored rows, one column per visible field.
//
// Values: integers as int, texts as QString (cut to the field's size), date-
// times as day counts (double); an invalid QVariant is an empty field.
class TMemTable : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum class TFieldType { Integer, Text, DateTime };
    enum class TState { Inactive, Browse, Edit, Insert };

    struct TField {
        QString Name;
        TFieldType Type = TFieldType::Text;
        int Size = 0;  // characters, for texts; 0 = no limit
        QString DisplayLabel;
        bool Visible = true;
        // Runs after the field's value was set, with the field's name.
        std::function<void(const QString&)> OnChange;
    };

    explicit TMemTable(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Fields are added while the table is closed, at the end of the list.
    void AddField(TField field);
    const std::vector<TField>& Fields() const { return FFields; }
    // Letter case ignored; -1 when there is no such field.
    int FieldIndex(const QString& name) const;

    // Opening builds the table empty; closing drops every row.
    void Open();
    void Close();
    bool Active() const { return FState != TState::Inactive; }
    void EmptyTable();

    TState State() const { return FState; }
    bool Editing() const { return FState == TState::Edit || FState == TState::Insert; }
    int RecordCount() const { return static_cast<int>(FRows.size()); }
    bool IsEmpty() const { return FRows.empty(); }
    // Row of the current record; -1 on an empty table (and while inserting
    // into one).
    int RecNo() const { return FRecNo; }

    // The current record's value, with its unposted changes.
    QVariant Value(const QString& field) const;
    // A stored row's value.
    QVariant Value(int row, const QString& field) const;
    // Needs the edit or insert state; runs the field's OnChange and tells the
    // bound controls.
    void SetValue(const QString& field, const QVariant& value);
    // A field of the current record was set to another value since Edit or
    // Insert.
    bool Modified() const { return FModified; }

    // A new record, stored after the last row when posted.
    void Insert();
    // Browse -> edit; nothing in edit or insert. Throws on an empty table.
    void Edit();
    // Runs BeforePost (which may refuse by throwing: the record stays in its
    // state), stores the record, then runs AfterPost.
    void Post();
    // Drops the unposted changes (an inserted record disappears).
    void Cancel();
    // Runs BeforeDelete (which may refuse by throwing), removes the current
    // row, then runs AfterScroll. Nothing on an empty table.
    void Delete();
    // Posts an edited or inserted record.
    void CheckBrowseMode();
    // Makes a row current, posting an edit first; runs AfterScroll.
    void MoveTo(int row);

    std::function<void()> BeforePost;
    std::function<void()> AfterPost;
    std::function<void()> AfterScroll;
    std::function<void()> BeforeDelete;

    // The model: stored rows, visible fields.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The field of a model column.
    const TField& ColumnField(int column) const;

  signals:
    // A value of the current record changed; an empty name: the whole record
    // (another row, a new record, a cancelled edit).
    void DataChange(const QString& field);
    void StateChange();

  private:
    int CheckedIndex(const QString& field) const;
    QVariant Normalized(const TField& field, const QVariant& value) const;
    QString DisplayText(const TField& field, const QVariant& value) const;
    void SetState(TState state);
    // Empties the rows and the edit buffer and leaves the table in stateAfter.
    void DropRows(TState stateAfter);
    std::vector<int> VisibleFields() const;

    std::vector<TField> FFields;
    std::vector<std::vector<QVariant>> FRows;
    std::vector<QVariant> FBuffer;  // the record being edited or inserted
    int FRecNo = -1;
    int FRecNoBeforeInsert = -1;
    TState FState = TState::Inactive;
    bool FModified = false;
};

// Binds controls to the fields of a table's current record: a control shows
// the field's value and writes what the user enters into it while the record
// is being edited or inserted.
class TDataSource : public QObject {
    Q_OBJECT

  public:
    explicit TDataSource(QObject* parent) : QObject(parent) {}

    // Shows the record of the table in every bound control.
    void SetDataSet(TMemTable* table);
    TMemTable* DataSet() const { return FTable; }

    // Text fields: each keystroke is written.
    void Bind(QLineEdit* edit, const QString& field);
    // Date-time fields as times of day: written when the editor's value is
    // taken (Enter, leaving it, the up/down buttons), not at each keystroke,
    // so that a half-typed time never reaches the field. An empty field
    // shows 00:00.
    void Bind(QTimeEdit* edit, const QString& field);

  private:
    struct TBinding {
        QString Field;
        std::function<void()> Load;
    };

    void Load(const QString& field);
    void Store(const QString& field, const QVariant& value);

    QPointer<TMemTable> FTable;
    QMetaObject::Connection FConnection;
    std::vector<TBinding> FBindings;
    bool FLoading = false;
};
