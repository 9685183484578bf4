#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTimeEdit;
class QWidget;

namespace tavrix {

class TaskTable;

// Binds the task editor's controls to the fields of the task table's current
// record. refresh() shows the record in every control and enables those
// whose field the table has while there is a record; what the user enters
// goes into the record, which is put into edit state first when needed.
class TaskFieldBinder : public QObject {
    Q_OBJECT

  public:
    // Nothing reaches the table while `paused` says so (the editor is
    // filling controls of its own) or while refresh() runs.
    TaskFieldBinder(TaskTable* tasks, std::function<bool()> paused, QObject* parent);

    // Texts: each keystroke is written; the column's size limits the field.
    void bind(QLineEdit* edit, const QString& field);
    // The field shows and takes the clear password; the column holds its
    // encoded form.
    void bindPassword(QLineEdit* edit, const QString& field);
    // An empty column shows the minimum; with nullAtMinimum the minimum
    // writes an empty column.
    void bind(QSpinBox* spin, const QString& field, bool nullAtMinimum = false);
    void bind(QTimeEdit* edit, const QString& field);
    // An empty column shows an empty field.
    void bind(QDateEdit* edit, const QString& field);
    // 1 for checked, 0 for not.
    void bind(QCheckBox* check, const QString& field);
    // A list of keys (the items' data) and texts; the column holds the key.
    void bind(QComboBox* combo, const QString& field);
    // Shown with the line ends of the platform, stored with CR LF.
    void bind(QPlainTextEdit* edit, const QString& field);

    void refresh();
    bool refreshing() const { return refreshing_; }

  private:
    struct Binding {
        QString field;
        QWidget* control;
        std::function<void()> load;
    };

    bool holding() const { return refreshing_ || paused_(); }
    // Puts the value into the current record; nothing while holding.
    void store(const QString& field, const QVariant& value);

    TaskTable* tasks_;
    std::function<bool()> paused_;
    std::vector<Binding> bindings_;
    bool refreshing_ = false;
};

}  // namespace tavrix
