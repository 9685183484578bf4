/*
 * Draws the two logo pictures at runtime with QPainter on transparent square pixmaps: a clock face
 * and a database drum, each outlined in the given colour and filled with a fixed pale blue. Both
 * start from blankPixmap and take their pen width from the size (size / 16), so the pictures scale
 * as one.
 */
#include "manager/logo_pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace tavrix {

namespace {

const QColor kPale(230, 234, 246);

// The pixmap has size × ratio physical pixels but reports size logical ones, so painting stays in
// 0..size: size 56 at ratio 2 gives 112×112 pixels painted as 56×56. The transparent fill leaves
// only the drawn shapes visible.
QPixmap blankPixmap(int size, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QPixmap clockPicture(int size, qreal devicePixelRatio, const QColor& colour) {
    QPixmap pixmap = blankPixmap(size, devicePixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = size / 16.0;
    // The face is inset by one pen width because a stroke is centred on the outline and would
    // otherwise be clipped at the pixmap's edge.
    const QRectF face(pen, pen, size - 2 * pen, size - 2 * pen);
    p.setPen(QPen(colour, pen));
    p.setBrush(kPale);
    p.drawEllipse(face);
    const QPointF centre = face.center();
    const qreal r = face.width() / 2;
    // Four ticks, at 0, 3, 6 and 9 o'clock (30° per hour), each running from 0.7 r to 0.85 r about
    // the centre.
    for (int hour = 0; hour < 12; hour += 3) {
        p.save();
        p.translate(centre);
        p.rotate(hour * 30);
        p.drawLine(QPointF(0, -r * 0.85), QPointF(0, -r * 0.7));
        p.restore();
    }
    // With y growing downwards, one hand points straight up at 0.6 r and the other down to the
    // right.
    p.setPen(QPen(colour, pen, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre, centre + QPointF(0, -r * 0.6));
    p.drawLine(centre, centre + QPointF(r * 0.45, r * 0.2));
    return pixmap;
}

QPixmap databasePicture(int size, qreal devicePixelRatio, const QColor& colour) {
    QPixmap pixmap = blankPixmap(size, devicePixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = size / 16.0;
    const qreal left = size * 0.15, right = size * 0.85, width = right - left;
    // top and bottom are the centres of the top and bottom caps, inset by the pen and half a cap
    // so both ellipses fit inside.
    const qreal capHeight = size * 0.22, top = pen + capHeight / 2, bottom = size - pen - capHeight / 2;

    QPainterPath body;
    body.moveTo(left, top);
    body.lineTo(left, bottom);
    // From 180° a sweep of 180° traces the cap's lower half, which closes the drum's bottom.
    body.arcTo(QRectF(left, bottom - capHeight / 2, width, capHeight), 180, 180);
    body.lineTo(right, top);
    p.setPen(QPen(colour, pen));
    p.setBrush(kPale);
    p.drawPath(body);
    p.setBrush(Qt::NoBrush);
    // Two rings at a third and two thirds of the height, as lower half-arcs without fill; drawArc
    // counts in sixteenths of a degree.
    for (const qreal y : {top + (bottom - top) / 3, top + 2 * (bottom - top) / 3}) {
        p.drawArc(QRectF(left, y - capHeight / 2, width, capHeight), 180 * 16, 180 * 16);
    }
    p.setBrush(kPale);
    // The filled top ellipse comes last, so it covers the open upper ends of the body path.
    p.drawEllipse(QRectF(left, top - capHeight / 2, width, capHeight));
    return pixmap;
}

}  // namespace tavrix
