// The main window's pictures: the toolbar images and the new-version marks.
#include "shell/MainWindowImages.h"

#include <QFont>
#include <QPolygonF>
#include <QtMath>

#include "dossierui/Pictures.h"

namespace {

const QColor kOutline(60, 60, 70);

// A sheet of paper with a folded corner, in the 48 x 48 frame.
void DrawSheet(QPainter& p, const QRectF& r, const QColor& fill = QColor(252, 252, 252))
{
    // The fold is 30% of the width: for DrawNew's 28 px wide sheet it is 8.4 px, and the same
    // length is cut down the right edge, so the cut corner is a right isosceles triangle.
    const qreal fold = r.width() * 0.3;
    p.setPen(QPen(kOutline, 1.5));
    p.setBrush(fill);
    p.drawPath(Outline({{r.left(), r.top()},
                        {r.right() - fold, r.top()},
                        {r.right(), r.top() + fold},
                        {r.right(), r.bottom()},
                        {r.left(), r.bottom()}}));
    // The folded flap is the triangle under the cut. It is drawn with the outline pen still set,
    // and the fill closes its open three-point path.
    QPainterPath corner;
    corner.moveTo(r.right() - fold, r.top());
    corner.lineTo(r.right() - fold, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    p.setBrush(QColor(215, 220, 228));
    p.drawPath(corner);
    // Lines of text.
    p.setPen(QPen(QColor(150, 160, 175), 1.5));
    // Text lines start 5 px below the fold and repeat every 5 px while they stay more than 5 px
    // above the bottom. For DrawNew's sheet (top 3, bottom 41) that gives four lines, at y = 16.4,
    // 21.4, 26.4 and 31.4.
    for (qreal y = r.top() + fold + 5; y < r.bottom() - 5; y += 5)
        p.drawLine(QPointF(r.left() + 5, y), QPointF(r.right() - 6, y));
}

void DrawArrow(QPainter& p, QPointF from, QPointF to, const QColor& colour)
{
    const QLineF line(from, to);
    const qreal angle = qAtan2(to.y() - from.y(), to.x() - from.x());
    const qreal head = 9;
    p.setPen(QPen(colour.darker(130), 1.2));
    p.setBrush(colour);
    QPolygonF shaft;
    // n is the unit normal of the direction, scaled to 3.5 px. The shaft is therefore 7 px wide,
    // and the head, at 2.4 times n, reaches 8.4 px to each side.
    const QPointF n(-qSin(angle) * 3.5, qCos(angle) * 3.5);
    // back is the base of the head, 9 px before the tip along the line.
    const QPointF back(to.x() - qCos(angle) * head, to.y() - qSin(angle) * head);
    // Seven points go round the outline: along one side of the shaft, out to the head's corner, to
    // the tip, then back along the other side.
    shaft << from + n << back + n << back + n * 2.4 << to << back - n * 2.4 << back - n << from - n;
    p.drawPolygon(shaft);
}

void DrawXmlLabel(QPainter& p, const QRectF& r)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 90, 170));
    p.drawRoundedRect(r, 2, 2);
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, QStringLiteral("XML"));
}

void DrawNew(QPainter& p)
{
    DrawSheet(p, QRectF(8, 3, 28, 38));
    p.setPen(QPen(QColor(30, 120, 40), 1.2));
    p.setBrush(QColor(60, 170, 70));
    // The green disc overlaps the sheet's lower right corner. The white plus is centred on it,
    // with each arm 11 px long and round caps.
    p.drawEllipse(QPointF(34, 35), 10, 10);
    p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(34, 29.5), QPointF(34, 40.5));
    p.drawLine(QPointF(28.5, 35), QPointF(39.5, 35));
}

void DrawLoad(QPainter& p)
{
    // An open folder.
    p.setPen(QPen(kFolderLine, 1.5));
    p.setBrush(QColor(230, 180, 60));
    p.drawPath(Outline({{4, 11}, {17, 11}, {21, 15}, {40, 15}, {40, 40}, {4, 40}}));
    // The back of the folder is drawn first, then the sheet, then the front flap over both, so the
    // sheet appears to stand inside the folder.
    DrawSheet(p, QRectF(11, 8, 24, 22));
    p.setPen(QPen(kFolderLine, 1.5));
    p.setBrush(QColor(248, 205, 90));
    QPolygonF front;
    front << QPointF(4, 40) << QPointF(11, 22) << QPointF(46, 22) << QPointF(40, 40);
    p.drawPolygon(front);
}

void DrawSave(QPainter& p)
{
    // A diskette.
    p.setPen(QPen(QColor(20, 40, 90), 1.5));
    p.setBrush(QColor(50, 90, 170));
    // The diskette body has its top right corner cut off. The label, its lines, the shutter and
    // the shutter's slot follow, each drawn over the one before.
    p.drawPath(Outline({{5, 5}, {37, 5}, {43, 11}, {43, 43}, {5, 43}}));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(QRectF(11, 24, 26, 19));
    p.setPen(QPen(QColor(160, 170, 185), 1.2));
    for (qreal y = 29; y < 42; y += 4)
        p.drawLine(QPointF(14, y), QPointF(34, y));
    p.setPen(QPen(QColor(20, 40, 90), 1.2));
    p.setBrush(QColor(200, 205, 215));
    p.drawRect(QRectF(13, 5, 20, 12));
    p.setBrush(QColor(50, 90, 170));
    p.drawRect(QRectF(26, 7, 4, 8));
}

void DrawCheck(QPainter& p)
{
    // A clipboard with a tick.
    p.setPen(QPen(QColor(110, 70, 30), 1.5));
    p.setBrush(QColor(180, 130, 70));
    p.drawRoundedRect(QRectF(7, 6, 34, 40), 3, 3);
    p.setBrush(QColor(252, 252, 252));
    p.setPen(QPen(kOutline, 1.2));
    p.drawRect(QRectF(11, 11, 26, 31));
    p.setBrush(QColor(170, 175, 185));
    // The clip is drawn after the paper, so it overlaps the top edge of both the board and the
    // paper.
    p.drawRoundedRect(QRectF(17, 3, 14, 8), 2, 2);
    p.setPen(QPen(QColor(30, 150, 50), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPolygonF tick;
    tick << QPointF(15, 26) << QPointF(22, 34) << QPointF(35, 17);
    p.drawPolyline(tick);
}

void DrawImport(QPainter& p)
{
    DrawSheet(p, QRectF(18, 3, 26, 36));
    // The label overlaps the sheet's lower part, and the arrow is drawn last, on top of both; for
    // import it points from the left edge into the sheet.
    DrawXmlLabel(p, QRectF(20, 30, 26, 13));
    DrawArrow(p, QPointF(2, 22), QPointF(24, 22), QColor(60, 170, 70));
}

void DrawExport(QPainter& p)
{
    DrawSheet(p, QRectF(4, 3, 26, 36));
    DrawXmlLabel(p, QRectF(2, 30, 26, 13));
    // Mirror of DrawImport: the sheet is on the left and the arrow leaves it towards the right
    // edge.
    DrawArrow(p, QPointF(22, 22), QPointF(46, 22), QColor(235, 140, 30));
}

void DrawSettings(QPainter& p)
{
    // A gear.
    const QPointF c(24, 24);
    QPainterPath gear;
    const int teeth = 8;
    // Sixteen straight segments of π/8 each alternate between radius 20 (even i, a tooth tip) and
    // 15 (a gap). i = 0 spans −π/16 to π/16, so the first tooth is centred on the positive x axis.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a0 = (i - 0.5) * M_PI / teeth;
        const qreal a1 = (i + 0.5) * M_PI / teeth;
        const qreal r = i % 2 == 0 ? 20 : 15;
        const QPointF p0(c.x() + r * qCos(a0), c.y() + r * qSin(a0));
        const QPointF p1(c.x() + r * qCos(a1), c.y() + r * qSin(a1));
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    gear.addEllipse(c, 6, 6);
    // With odd-even filling, the ellipse inside the outline becomes a hole of radius 6.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(QPen(QColor(60, 65, 75), 1.5));
    p.setBrush(QColor(150, 155, 165));
    p.drawPath(gear);
}

}   // namespace

namespace {

void DrawToolbarIndex(QPainter& p, int index)
{
    // Any index outside 0 to 6 draws nothing on the picture.
    switch (index) {
    case 0: DrawNew(p); break;
    case 1: DrawLoad(p); break;
    case 2: DrawSave(p); break;
    case 3: DrawCheck(p); break;
    case 4: DrawImport(p); break;
    case 5: DrawExport(p); break;
    case 6: DrawSettings(p); break;
    default: break;
    }
}

}   // namespace

QImage DrawToolbarImage(int index)
{
    // Each call draws a new kToolbarImageSize-square picture; the index is captured by value for
    // the drawing.
    return DrawPicture(kToolbarImageSize, kToolbarImageSize, [index](QPainter& p) { DrawToolbarIndex(p, index); });
}

QImage DrawNewVersionImage(int id)
{
    if (id == IDB_NEWVERSION_BIG) {
        // A green disc with an upward arrow.
        return DrawPicture(24, 24, [](QPainter& p) {
            p.setPen(QPen(QColor(20, 110, 40), 1));
            p.setBrush(QColor(50, 170, 70));
            p.drawEllipse(QRectF(1, 1, 22, 22));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            QPolygonF arrow;
            // Seven points: the tip at the top, the head's corners at y 12, and a 5 px wide shaft
            // down to y 19.
            arrow << QPointF(12, 4.5) << QPointF(19, 12) << QPointF(14.5, 12) << QPointF(14.5, 19) << QPointF(9.5, 19)
                  << QPointF(9.5, 12) << QPointF(5, 12);
            p.drawPolygon(arrow);
        });
    }
    if (id == IDB_NEWVERSION_MARK) {
        // A small red "NEW" badge.
        return DrawPicture(25, 12, [](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(215, 35, 35));
            // The rounded badge fills the whole 25 x 12 picture, and the text is centred in the
            // same rectangle.
            p.drawRoundedRect(QRectF(0, 0, 25, 12), 3, 3);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(8);
            font.setBold(true);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(QRectF(0, 0, 25, 12), Qt::AlignCenter, QStringLiteral("NEW"));
        });
    }
    // Any other id yields a default-constructed, null QImage.
    return {};
}
