// The painter and palette shared by the pictures drawn at run time.
#include "dossierui/Pictures.h"

QImage PictureStrip(int count, int size, QImage (*drawOne)(int))
{
    QImage strip(size * count, size, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    for (int i = 0; i < count; ++i)
        p.drawImage(i * size, 0, drawOne(i));
    return strip;
}

QPainterPath Outline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : points) {
        if (first)
            path.moveTo(point);
        else
            path.lineTo(point);
        first = false;
    }
    path.closeSubpath();
    return path;
}
