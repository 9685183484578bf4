#pragma once

#include <QStyledItemDelegate>

class QCheckBox;
class QDateEdit;
class QDoubleSpinBox;
class QSpinBox;
class QLineEdit;

namespace tavrix {

// How the task editor's fields show a task model's value and give it back,
// for the editor's QDataWidgetMapper:
//   QLineEdit       the text; marked with markPassword: the clear SMTP
//                   password, the column holding its encoded form
//   QPlainTextEdit  the text with the platform's line ends, stored with CR LF
//   QSpinBox        the number; NULL shows the minimum, and with
//                   markNullAtMinimum the minimum stores NULL
//   QDoubleSpinBox  a real number; NULL shows the minimum
//   QTimeEdit       a time of day; NULL shows 00:00
//   QDateEdit       a date (prepared with prepareDateEdit); NULL shows empty
//   QCheckBox       1 checked, anything else not; with markCheckedWhenSet
//                   any value but 0 and NULL checked, and checking it
//                   stores 1
//   QComboBox       the item whose data is the value; NULL shows none
//   QListWidget     the month mask: item i checked is bit i
// A field that still shows what the model holds gives nothing back, so that
// a submit writes only the fields the user changed, and a NULL the field
// cannot show stays NULL.
//
// The delegate leaves the fields' keys alone (Tab, Esc, Enter reach the
// window); the editor decides when to submit.
class TaskFieldDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    static void markPassword(QLineEdit* edit);
    static void markNullAtMinimum(QSpinBox* spin);
    static void markCheckedWhenSet(QCheckBox* check);
    static void prepareDateEdit(QDateEdit* edit);

  protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

}  // namespace tavrix
