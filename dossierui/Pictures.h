#pragma once
// The painter and palette shared by the pictures drawn at run time: the tree images, the
// submission images and the main window's toolbar.
#include <initializer_list>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

// The folder of every picture that shows one.
inline const QColor kFolderLight(255, 220, 110);
inline const QColor kFolderDark(233, 172, 40);
inline const QColor kFolderLine(150, 110, 20);

// A transparent picture of width x height with draw(painter) done on it, antialiased.
template <typename Draw>
QImage DrawPicture(int width, int height, Draw&& draw)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    draw(p);
    return image;
}

// The closed outline through the points in order.
QPainterPath Outline(std::initializer_list<QPointF> points);
