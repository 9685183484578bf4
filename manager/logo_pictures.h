#pragma once

#include <QPixmap>

// The two pictures of the main window's logo strip, drawn rather than
// shipped as image files: a clock (the scheduler) and a database drum.
QPixmap ClockPicture(int size, qreal devicePixelRatio);
QPixmap DatabasePicture(int size, qreal devicePixelRatio);
