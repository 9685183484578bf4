#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace tavrix {

// An in-memory table of records with a current record that is browsed, or
// edited or inserted in a buffer and then stored (post) or dropped (cancel),
// with hooks around those steps. As a model it shows the stored rows, one
// column per visible field.
//
// Values: integers as int, texts as QString (cut to the field's size), date-
// times as day counts (double); an invalid QVariant is an empty field.
class RecordTable : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum class FieldType { Integer, Text, DateTime };
    enum class State { Closed, Browse, Edit, Insert };

    struct Field {
        QString name;
        FieldType type = FieldType::Text;
        int size = 0;  // characters, for texts; 0 = no limit
        QString displayLabel;
        bool visible = true;
        // Runs after the field's value was set, with the field's name.
        std::function<void(const QString&)> onChange;
    };

    explicit RecordTable(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Fields are added while the table is closed, at the end of the list.
    void addField(Field field);
    const std::vector<Field>& fields() const { return fields_; }
    // Letter case ignored; -1 when there is no such field.
    int fieldIndex(const QString& name) const;

    // Opening builds the table empty; closing drops every row.
    void open();
    void close();
    bool isOpen() const { return state_ != State::Closed; }
    // Drops every row of the open table.
    void clear();

    State state() const { return state_; }
    bool editing() const { return state_ == State::Edit || state_ == State::Insert; }
    int recordCount() const { return static_cast<int>(rows_.size()); }
    bool isEmpty() const { return rows_.empty(); }
    // Row of the current record; -1 on an empty table (and while inserting
    // into one).
    int currentRow() const { return currentRow_; }

    // The current record's value, with its unposted changes.
    QVariant value(const QString& field) const;
    // A stored row's value.
    QVariant value(int row, const QString& field) const;
    // Needs the edit or insert state; runs the field's onChange and tells the
    // bound controls.
    void setValue(const QString& field, const QVariant& value);
    // A field of the current record was set to another value since edit or
    // insert.
    bool modified() const { return modified_; }

    // A new record, stored after the last row when posted.
    void insert();
    // Browse -> edit; nothing in edit or insert. Throws on an empty table.
    void edit();
    // Runs beforePost (which may refuse by throwing: the record stays in its
    // state), stores the record, then runs afterPost.
    void post();
    // Drops the unposted changes (an inserted record disappears).
    void cancel();
    // Runs beforeDelete (which may refuse by throwing), removes the current
    // row, then runs afterMove. Nothing on an empty table.
    void remove();
    // Posts an edited or inserted record.
    void postPending();
    // Makes a row current, posting an edit first; runs afterMove.
    void moveTo(int row);

    std::function<void()> beforePost;
    std::function<void()> afterPost;
    std::function<void()> afterMove;
    std::function<void()> beforeDelete;

    // The model: stored rows, visible fields.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The field of a model column.
    const Field& columnField(int column) const;

  signals:
    // A value of the current record changed; an empty name: the whole record
    // (another row, a new record, a cancelled edit).
    void valueChanged(const QString& field);

  private:
    int checkedIndex(const QString& field) const;
    QVariant normalized(const Field& field, const QVariant& value) const;
    QString displayText(const Field& field, const QVariant& value) const;
    // Empties the rows and the edit buffer and leaves the table in stateAfter.
    void dropRows(State stateAfter);
    std::vector<int> visibleFields() const;

    std::vector<Field> fields_;
    std::vector<std::vector<QVariant>> rows_;
    std::vector<QVariant> buffer_;  // the record being edited or inserted
    int currentRow_ = -1;
    int rowBeforeInsert_ = -1;
    State state_ = State::Closed;
    bool modified_ = false;
};

}  // namespace tavrix
