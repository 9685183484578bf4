#pragma once

#include <QHeaderView>
#include <QList>
#include <QSortFilterProxyModel>
#include <QStringList>

class QLineEdit;

namespace tavrix {

// Keeps the rows that pass every column's filter text. A filter that reads as
// a number keeps the rows whose value in that column is that number; any
// other filter keeps the rows whose shown text contains it, ignoring case. An
// empty filter keeps every row. It works on the rows already loaded.
class ColumnFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setColumnFilter(int column, const QString& text);
    QString columnFilter(int column) const;

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    QStringList filters_;
};

// A horizontal header whose title row carries a line of filter fields, one
// under each column, following the columns as they are resized, moved and
// scrolled.
class ColumnFilterHeader : public QHeaderView {
    Q_OBJECT

  public:
    explicit ColumnFilterHeader(QWidget* parent);

    void setFilterText(int logicalIndex, const QString& text);
    QString filterText(int logicalIndex) const;
    QLineEdit* filterEditor(int logicalIndex) const;

    QSize sizeHint() const override;

  signals:
    void filterChanged(int logicalIndex, const QString& text);

  protected:
    void updateGeometries() override;

  private:
    int editorHeight() const;
    void createEditors();
    void placeEditors();

    QList<QLineEdit*> editors_;
};

}  // namespace tavrix
