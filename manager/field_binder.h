#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QCheckBox;
class QLineEdit;
class QTimeEdit;

namespace tavrix {

class RecordTable;

// Binds controls to the fields of a record table's current record: a control
// shows the field's value and writes what the user enters into it while the
// record is being edited or inserted.
class FieldBinder : public QObject {
    Q_OBJECT

  public:
    explicit FieldBinder(QObject* parent) : QObject(parent) {}

    // Shows the table's current record in every bound control.
    void setTable(RecordTable* table);
    RecordTable* table() const { return table_; }

    // Text fields: each keystroke is written.
    void bind(QLineEdit* edit, const QString& field);
    // Date-time fields as times of day: written when the editor's value is
    // taken (Enter, leaving it, the up/down buttons), not at each keystroke,
    // so that a half-typed time never reaches the field. An empty field
    // shows 00:00.
    void bind(QTimeEdit* edit, const QString& field);
    // Integer fields as 1 for checked, anything else for not.
    void bind(QCheckBox* check, const QString& field);

  private:
    struct Binding {
        QString field;
        std::function<void()> load;
    };

    void load(const QString& field);
    void store(const QString& field, const QVariant& value);

    QPointer<RecordTable> table_;
    QMetaObject::Connection connection_;
    std::vector<Binding> bindings_;
    bool loading_ = false;
};

}  // namespace tavrix
