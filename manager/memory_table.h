#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

class QLineEdit;
class QTimeEdit;

namespace tavrix {

// An in-memory table with the record states of a data-aware form: a current
// record that is browsed, edited or inserted in a buffer and stored with
// Post or dropped with Cancel, and events around those steps. As a model it
// shows the stored rows, one column per visible field.
//
// Values: integers as int, texts as QString (cut to the field's size), date-
// times as day counts (double); an invalid QVariant is an empty field.
class MemoryTable : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum class FieldType { Integer, Text, DateTime };
    enum class State { Inactive, Browse, Edit, Insert };

    struct TableField {
        QString name;
        FieldType type = FieldType::Text;
        int size = 0;  // characters, for texts; 0 = no limit
        QString displayLabel;
        bool visible = true;
        // Runs after the field's value was set, with the field's name.
        std::function<void(const QString&)> onChange;
    };

    explicit MemoryTable(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Fields are added while the table is closed, at the end of the list.
    void addField(TableField field);
    const std::vector<TableField>& fields() const { return fields_; }
    // Letter case ignored; -1 when there is no such field.
    int fieldIndex(const QString& name) const;

    // Opening builds the table empty; closing drops every row.
    void open();
    void close();
    bool active() const { return state_ != State::Inactive; }
    void emptyTable();

    State state() const { return state_; }
    bool editing() const { return state_ == State::Edit || state_ == State::Insert; }
    int recordCount() const { return static_cast<int>(rows_.size()); }
    bool isEmpty() const { return rows_.empty(); }
    // Row of the current record; -1 on an empty table (and while inserting
    // into one).
    int recNo() const { return recNo_; }

    // The current record's value, with its unposted changes.
    QVariant value(const QString& field) const;
    // A stored row's value.
    QVariant value(int row, const QString& field) const;
    // Needs the edit or insert state; runs the field's onChange and tells the
    // bound controls.
    void setValue(const QString& field, const QVariant& value);
    // A field of the current record was set to another value since Edit or
    // Insert.
    bool Modified() const { return modified_; }

    // A new record, stored after the last row when posted.
    void Insert();
    // Browse -> edit; nothing in edit or insert. Throws on an empty table.
    void Edit();
    // Runs beforePost (which may refuse by throwing: the record stays in its
    // state), stores the record, then runs afterPost.
    void post();
    // Drops the unposted changes (an inserted record disappears).
    void cancel();
    // Runs beforeDelete (which may refuse by throwing), removes the current
    // row, then runs afterScroll. Nothing on an empty table.
    void remove();
    // Posts an edited or inserted record.
    void checkBrowseMode();
    // Makes a row current, posting an edit first; runs afterScroll.
    void moveTo(int row);

    std::function<void()> beforePost;
    std::function<void()> afterPost;
    std::function<void()> afterScroll;
    std::function<void()> beforeDelete;

    // The model: stored rows, visible fields.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The field of a model column.
    const TableField& columnField(int column) const;

  signals:
    // A value of the current record changed; an empty name: the whole record
    // (another row, a new record, a cancelled edit).
    void dataChange(const QString& field);
    void stateChange();

  private:
    int checkedIndex(const QString& field) const;
    QVariant normalized(const TableField& field, const QVariant& value) const;
    QString displayText(const TableField& field, const QVariant& value) const;
    void setState(State state);
    // Empties the rows and the edit buffer and leaves the table in stateAfter.
    void dropRows(State stateAfter);
    std::vector<int> visibleFields() const;

    std::vector<TableField> fields_;
    std::vector<std::vector<QVariant>> rows_;
    std::vector<QVariant> fBuffer;  // the record being edited or inserted
    int recNo_ = -1;
    int recNoBeforeInsert_ = -1;
    State state_ = State::Inactive;
    bool modified_ = false;
};

// Binds controls to the fields of a table's current record: a control shows
// the field's value and writes what the user enters into it while the record
// is being edited or inserted.
class DataSource : public QObject {
    Q_OBJECT

  public:
    explicit DataSource(QObject* parent) : QObject(parent) {}

    // Shows the record of the table in every bound control.
    void setDataSet(MemoryTable* table);
    MemoryTable* dataSet() const { return table_; }

    // Text fields: each keystroke is written.
    void bind(QLineEdit* edit, const QString& field);
    // Date-time fields as times of day: written when the editor's value is
    // taken (Enter, leaving it, the up/down buttons), not at each keystroke,
    // so that a half-typed time never reaches the field. An empty field
    // shows 00:00.
    void bind(QTimeEdit* edit, const QString& field);

  private:
    struct Binding {
        QString Field;
        std::function<void()> load;
    };

    void load(const QString& field);
    void store(const QString& field, const QVariant& value);

    QPointer<MemoryTable> table_;
    QMetaObject::Connection connection_;
    std::vector<Binding> fBindings;
    bool loading_ = false;
};

}  // namespace tavrix
