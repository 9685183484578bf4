/*
 * Filters a table by a text field under each column title. TTitleFilterHeader keeps one QLineEdit
 * per logical section in a strip it reserves below the titles, moves them whenever sections
 * resize, move or scroll, and reports each edit through FilterChanged. TTitleFilterModel holds one
 * filter text per column and re-checks the rows when one changes. Both are indexed by logical
 * column, so a moved column keeps its filter.
 */
#include "manager/title_filter.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QScrollBar>

void TTitleFilterModel::SetColumnFilter(int column, const QString& text) {
    while (FFilters.size() <= column) FFilters << QString();
    // An unchanged text returns before invalidating, so setting the same filter again does not
    // re-filter the rows.
    if (FFilters[column] == text) return;
    FFilters[column] = text;
    invalidateRowsFilter();
}

QString TTitleFilterModel::ColumnFilter(int column) const {
    return column < FFilters.size() ? FFilters[column] : QString();
}

bool TTitleFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QAbstractItemModel* model = sourceModel();
    for (int column = 0; column < FFilters.size(); ++column) {
        // Surrounding spaces are dropped, so a filter of only spaces counts as empty.
        const QString filter = FFilters[column].trimmed();
        if (filter.isEmpty()) continue;
        const QModelIndex index = model->index(sourceRow, column, sourceParent);
        bool isNumber = false;
        const double number = filter.toDouble(&isNumber);
        const QVariant value = model->data(index, Qt::EditRole);
        // The numeric test applies only when the cell's edit value also converts to a number. For
        // example, filter 12 rejects a cell holding 120, while a cell with the text abc12 falls
        // through to the contains check below and is kept.
        if (isNumber && value.isValid()) {
            bool valueIsNumber = false;
            const double cell = value.toDouble(&valueIsNumber);
            if (valueIsNumber) {
                if (cell != number) return false;
                continue;
            }
        }
        if (!model->data(index, Qt::DisplayRole).toString().contains(filter, Qt::CaseInsensitive)) return false;
    }
    return true;
}

TTitleFilterHeader::TTitleFilterHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setSectionsMovable(true);
    setHighlightSections(true);
    connect(this, &QHeaderView::sectionResized, this, &TTitleFilterHeader::PlaceEditors);
    connect(this, &QHeaderView::sectionMoved, this, &TTitleFilterHeader::PlaceEditors);
    connect(this, &QHeaderView::sectionCountChanged, this, &TTitleFilterHeader::CreateEditors);
    // Scrolling is followed only when the parent is an item view at construction.
    if (auto* view = qobject_cast<QAbstractItemView*>(parent)) {
        connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, this, &TTitleFilterHeader::PlaceEditors);
    }
}

int TTitleFilterHeader::EditorHeight() const {
    return fontMetrics().height() + 8;
}

QSize TTitleFilterHeader::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    size.setHeight(size.height() + EditorHeight());
    return size;
}

void TTitleFilterHeader::updateGeometries() {
    // The bottom margin reserves the strip the editors occupy, so the titles are drawn above it.
    setViewportMargins(0, 0, 0, EditorHeight());
    QHeaderView::updateGeometries();
    if (FEditors.size() != count()) CreateEditors();
    PlaceEditors();
}

void TTitleFilterHeader::CreateEditors() {
    while (FEditors.size() < count()) {
        // An editor's position in FEditors is its logical index, captured by the lambda, so
        // FilterChanged names the right column even after sections are moved.
        const int logical = static_cast<int>(FEditors.size());
        auto* editor = new QLineEdit(this);
        editor->setObjectName(QString("edtFilter%1").arg(logical));
        editor->setToolTip(tr("Filter: a number selects that value, any other text the rows containing it"));
        connect(editor, &QLineEdit::textChanged, this,
                [this, logical](const QString& text) { emit FilterChanged(logical, text); });
        FEditors << editor;
    }
    while (FEditors.size() > count()) delete FEditors.takeLast();
    PlaceEditors();
}

void TTitleFilterHeader::PlaceEditors() {
    const int height = EditorHeight();
    // Editors sit at the bottom of the header, in the strip reserved by the viewport margin;
    // sectionViewportPosition already accounts for moved sections and the scroll offset.
    const int top = this->height() - height;
    for (int logical = 0; logical < FEditors.size(); ++logical) {
        QLineEdit* editor = FEditors[logical];
        const bool shown = logical < count() && !isSectionHidden(logical);
        if (shown) {
            editor->setGeometry(sectionViewportPosition(logical), top, sectionSize(logical), height);
            // The hint only where it fits.
            const QString hint = tr("filter");
            editor->setPlaceholderText(editor->fontMetrics().horizontalAdvance(hint) + 12 < sectionSize(logical) ? hint
                                                                                                                : QString());
        }
        editor->setVisible(shown);
    }
}

void TTitleFilterHeader::SetFilterText(int logicalIndex, const QString& text) {
    // Editors are created on demand, so a filter can be set before the header has been laid out;
    // setText then emits FilterChanged just as typing does.
    if (FEditors.size() != count()) CreateEditors();
    if (QLineEdit* editor = FilterEditor(logicalIndex)) editor->setText(text);
}

QString TTitleFilterHeader::FilterText(int logicalIndex) const {
    const QLineEdit* editor = FilterEditor(logicalIndex);
    return editor ? editor->text() : QString();
}

QLineEdit* TTitleFilterHeader::FilterEditor(int logicalIndex) const {
    return logicalIndex >= 0 && logicalIndex < FEditors.size() ? FEditors[logicalIndex] : nullptr;
}
