// The painter and palette shared by the pictures drawn at run time.
#include "dossierui/Pictures.h"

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
