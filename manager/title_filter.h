#pragma once

#include <QHeaderView>
#include <QList>
#include <QSortFilterProxyModel>
#include <QStringList>

class QLineEdit;

// Keeps the rows that pass every column's filter text. A filter that reads as
// a number keeps the rows whose value in that column is that number; any
// other filter keeps the rows whose shown text contains it, ignoring case. An
// empty filter keeps every row. It works on the rows already loaded.
class TTitleFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void SetColumnFilter(int column, const QString& text);
    QString ColumnFilter(int column) const;

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    QStringList FFilters;
};

// A horizontal header whose title row carries a line of filter fields, one
// under each column, following the columns as they are resized, moved and
// scrolled.
class TTitleFilterHeader : public QHeaderView {
    Q_OBJECT

  public:
    explicit TTitleFilterHeader(QWidget* parent);

    void SetFilterText(int logicalIndex, const QString& text);
    QString FilterText(int logicalIndex) const;
    QLineEdit* FilterEditor(int logicalIndex) const;

    QSize sizeHint() const override;

  signals:
    void FilterChanged(int logicalIndex, const QString& text);

  protected:
    void updateGeometries() override;

  private:
    int EditorHeight() const;
    void CreateEditors();
    void PlaceEditors();

    QList<QLineEdit*> FEditors;
};
