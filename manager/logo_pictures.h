#pragma once

#include <QPixmap>

namespace tavrix {

// The two pictures of the main window's logo strip, drawn rather than
// shipped as image files: a clock (the scheduler) and a database drum.
QPixmap clockPicture(int size, qreal devicePixelRatio, const QColor& colour);
QPixmap databasePicture(int size, qreal devicePixelRatio, const QColor& colour);

}  // namespace tavrix
