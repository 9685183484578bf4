/*
 * Filters a proxy's rows by one text per column, and draws line edits under the header titles to
 * enter those texts. The header reserves a strip at its bottom through a viewport margin and keeps
 * one editor per logical section. It repositions the editors whenever sections are resized, moved
 * or scrolled. Each editor emits filterChanged with its logical column, and a caller can pass that
 * to the model's setColumnFilter.
 */
#include "manager/column_filter.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QScrollBar>

namespace tavrix {

// Pads the list with empty filters up to the column; an unchanged text returns early, so the rows
// are not filtered again needlessly.
void ColumnFilterModel::setColumnFilter(int column, const QString& text) {
    while (filters_.size() <= column) filters_ << QString();
    if (filters_[column] == text) return;
    filters_[column] = text;
    invalidateRowsFilter();
}

QString ColumnFilterModel::columnFilter(int column) const {
    return column < filters_.size() ? filters_[column] : QString();
}

bool ColumnFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QAbstractItemModel* model = sourceModel();
    // A row survives only if every non-empty filter accepts it; a blank or whitespace-only filter
    // is skipped.
    for (int column = 0; column < filters_.size(); ++column) {
        const QString filter = filters_[column].trimmed();
        if (filter.isEmpty()) continue;
        // The text as shown: dates and durations are numbers underneath, but
        // "2026" under a date means the year.
        const QString shown = model->index(sourceRow, column, sourceParent).data(Qt::DisplayRole).toString();
        bool filterIsNumber = false;
        const double number = filter.toDouble(&filterIsNumber);
        bool shownIsNumber = false;
        const double cell = shown.toDouble(&shownIsNumber);
        // Example: filter "5" keeps a cell showing "5.0" but rejects "15", which contains "5" as
        // text; filter "ab" is not a number and keeps "Cab".
        if (filterIsNumber && shownIsNumber) {
            if (cell != number) return false;
            continue;
        }
        if (!shown.contains(filter, Qt::CaseInsensitive)) return false;
    }
    return true;
}

ColumnFilterHeader::ColumnFilterHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setSectionsMovable(true);
    setHighlightSections(true);
    connect(this, &QHeaderView::sectionResized, this, &ColumnFilterHeader::placeEditors);
    connect(this, &QHeaderView::sectionMoved, this, &ColumnFilterHeader::placeEditors);
    connect(this, &QHeaderView::sectionCountChanged, this, &ColumnFilterHeader::createEditors);
    if (auto* view = qobject_cast<QAbstractItemView*>(parent)) {
        connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, this,
                &ColumnFilterHeader::placeEditors);
    }
}

// One text line plus 8 pixels; sizeHint adds this to the title height, and updateGeometries
// reserves it as a bottom margin.
int ColumnFilterHeader::editorHeight() const {
    return fontMetrics().height() + 8;
}

QSize ColumnFilterHeader::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    size.setHeight(size.height() + editorHeight());
    return size;
}

void ColumnFilterHeader::updateGeometries() {
    setViewportMargins(0, 0, 0, editorHeight());
    QHeaderView::updateGeometries();
    // Keeps exactly one editor per section before positioning them.
    if (editors_.size() != count()) createEditors();
    placeEditors();
}

void ColumnFilterHeader::createEditors() {
    while (editors_.size() < count()) {
        // The new editor's logical index is its position in the list. The lambda captures it, so
        // the signal names the right column.
        const int logical = static_cast<int>(editors_.size());
        auto* editor = new QLineEdit(this);
        editor->setObjectName(QString("filterEdit%1").arg(logical));
        editor->setToolTip(tr("Filter: a number selects that value, any other text the rows containing it"));
        connect(editor, &QLineEdit::textChanged, this,
                [this, logical](const QString& text) { emit filterChanged(logical, text); });
        editors_ << editor;
    }
    while (editors_.size() > count()) delete editors_.takeLast();
    placeEditors();
}

void ColumnFilterHeader::placeEditors() {
    const int height = editorHeight();
    // The editors sit in the reserved bottom strip, below the titles.
    const int top = this->height() - height;
    for (int logical = 0; logical < editors_.size(); ++logical) {
        QLineEdit* editor = editors_[logical];
        const bool shown = logical < count() && !isSectionHidden(logical);
        if (shown) {
            // sectionViewportPosition follows moves and horizontal scrolling, so each editor stays
            // under its logical column.
            editor->setGeometry(sectionViewportPosition(logical), top, sectionSize(logical), height);
            // The hint only where it fits.
            const QString hint = tr("filter");
            // The placeholder is set only when its width plus 12 pixels fits inside the section;
            // otherwise it is cleared.
            editor->setPlaceholderText(
                editor->fontMetrics().horizontalAdvance(hint) + 12 < sectionSize(logical) ? hint : QString());
        }
        editor->setVisible(shown);
    }
}

void ColumnFilterHeader::setFilterText(int logicalIndex, const QString& text) {
    if (editors_.size() != count()) createEditors();
    if (QLineEdit* editor = filterEditor(logicalIndex)) editor->setText(text);
}

QString ColumnFilterHeader::filterText(int logicalIndex) const {
    const QLineEdit* editor = filterEditor(logicalIndex);
    return editor ? editor->text() : QString();
}

QLineEdit* ColumnFilterHeader::filterEditor(int logicalIndex) const {
    return logicalIndex >= 0 && logicalIndex < editors_.size() ? editors_[logicalIndex] : nullptr;
}

}  // namespace tavrix
