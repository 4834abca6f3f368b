/*
 * Draws the pictures of the submissions tree with QPainter into transparent square images and
 * hands them out as icons, one per SubmissionImage index. DrawSubmissionIcon picks a drawing
 * routine by index. SubmissionIcon draws each icon on its first request and keeps it in a
 * function-static cache. UseSubmissionImages installs a delegate on a tree that takes each item's
 * icon from its QtTreeView::ImageRole value instead of the standard decoration role, and sets the
 * tree's icon size to the drawn size.
 */
#include "dossier/SubmissionIcons.h"

#include <array>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include "dossier/QtTreeView.h"

namespace {

// Shared by the closed and open folder so both use the same colours.
const QColor kFolderLight(255, 220, 110);
const QColor kFolderDark(233, 172, 40);
const QColor kFolderLine(150, 110, 20);

// Outline: a tab from x 4 to 13 on top, then the body from y 9 to 26; the gradient spans y 6 to
// 26, light at the top and dark at the bottom.
void DrawClosedFolder(QPainter& p)
{
    QPainterPath path;
    path.moveTo(3, 8);
    path.lineTo(4, 6);
    path.lineTo(13, 6);
    path.lineTo(15, 9);
    path.lineTo(29, 9);
    path.lineTo(29, 26);
    path.lineTo(3, 26);
    path.closeSubpath();
    QLinearGradient g(0, 6, 0, 26);
    g.setColorAt(0, kFolderLight);
    g.setColorAt(1, kFolderDark);
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(g);
    p.drawPath(path);
    // A thinner line across the body at y 12; lighter(130) makes the outline colour 30% brighter.
    p.setPen(QPen(kFolderLine.lighter(130), 1.0));
    p.drawLine(QPointF(4, 12), QPointF(28, 12));
}

// The back panel is drawn first in the flat dark colour, then the slanted front panel over it, so
// the front hides the back's lower part.
void DrawOpenFolder(QPainter& p)
{
    QPainterPath back;
    back.moveTo(3, 26);
    back.lineTo(3, 6);
    back.lineTo(12, 6);
    back.lineTo(14, 9);
    back.lineTo(26, 9);
    back.lineTo(26, 26);
    back.closeSubpath();
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(kFolderDark);
    p.drawPath(back);
    QPainterPath front;
    front.moveTo(3, 26);
    front.lineTo(8, 14);
    front.lineTo(30, 14);
    front.lineTo(25, 26);
    front.closeSubpath();
    // This gradient covers only the front panel's height, y 14 to 26.
    QLinearGradient g(0, 14, 0, 26);
    g.setColorAt(0, kFolderLight);
    g.setColorAt(1, kFolderDark);
    p.setBrush(g);
    p.drawPath(front);
}

// A right-pointing arrow: the shaft runs from x 4 to 16 between y 12 and 20, and the head ends at
// the tip (28, 16).
void DrawArrow(QPainter& p)
{
    QPainterPath arrow;
    arrow.moveTo(4, 12);
    arrow.lineTo(16, 12);
    arrow.lineTo(16, 5);
    arrow.lineTo(28, 16);
    arrow.lineTo(16, 27);
    arrow.lineTo(16, 20);
    arrow.lineTo(4, 20);
    arrow.closeSubpath();
    QLinearGradient g(0, 5, 0, 27);
    g.setColorAt(0, QColor(110, 200, 90));
    g.setColorAt(1, QColor(30, 140, 40));
    p.setPen(QPen(QColor(20, 90, 25), 1.2));
    p.setBrush(g);
    p.drawPath(arrow);
}

// An index card with ruled lines.
void DrawCard(QPainter& p)
{
    p.setPen(QPen(QColor(110, 110, 110), 1.0));
    p.setBrush(QColor(235, 240, 250));
    // The .5 offsets put the 1-pixel outlines on pixel centres. The back card is drawn first so
    // the front card at (3.5, 7.5) overlaps it.
    p.drawRect(QRectF(6.5, 4.5, 20, 24));
    p.setBrush(QColor(250, 250, 255));
    p.drawRect(QRectF(3.5, 7.5, 20, 22));
    p.setPen(QPen(QColor(200, 60, 60), 1.0));
    p.drawLine(QPointF(5, 12), QPointF(22, 12));
    p.setPen(QPen(QColor(110, 140, 200), 1.0));
    // With y stepping by 3 from 16 while y <= 26, this draws four lines, at 16, 19, 22 and 25.
    for (int y = 16; y <= 26; y += 3)
        p.drawLine(QPointF(6, y), QPointF(21, y));
}

// Drawn in the lower right so it can sit on top of a card.
void DrawPadlock(QPainter& p)
{
    p.setPen(QPen(QColor(90, 90, 90), 2.0));
    p.setBrush(Qt::NoBrush);
    // drawArc takes angles in sixteenths of a degree: start 0 and span 180*16 give the upper half
    // circle of the shackle.
    p.drawArc(QRectF(19, 13, 8, 9), 0, 180 * 16);
    p.drawLine(QPointF(19, 17.5), QPointF(19, 20));
    p.drawLine(QPointF(27, 17.5), QPointF(27, 20));
    p.setPen(QPen(QColor(130, 90, 10), 1.0));
    QLinearGradient g(0, 19, 0, 30);
    g.setColorAt(0, QColor(250, 210, 80));
    g.setColorAt(1, QColor(200, 150, 20));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(16.5, 19.5, 13, 10), 1.5, 1.5);
    // The keyhole has no outline: a dot with a short slot below it.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 60, 0));
    p.drawEllipse(QPointF(23, 23.5), 1.5, 1.5);
    p.drawRect(QRectF(22.4, 24, 1.2, 3));
}

class SubmissionImageDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The image index comes from ImageRole. An item without that role passes -1, which gives a
    // null icon.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant image = index.data(QtTreeView::ImageRole);
        option->icon = SubmissionIcon(image.isValid() ? image.toInt() : -1);
        // The decoration feature is set only when there is a picture, so the style lays out an
        // icon just for those items.
        if (!option->icon.isNull())
            option->features |= QStyleOptionViewItem::HasDecoration;
    }
};

}  // namespace

// An index with no drawing routine, including an out-of-range one, falls to the default case and
// yields a fully transparent image.
QImage DrawSubmissionIcon(int index)
{
    QImage image(kSubmissionIconSize, kSubmissionIconSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are uninitialised, so it is cleared to transparent before drawing.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    switch (index) {
    case SUB_IMG_FOLDER:
        DrawClosedFolder(p);
        break;
    case SUB_IMG_FOLDER_OPEN:
        DrawOpenFolder(p);
        break;
    case SUB_IMG_ARROW:
        DrawArrow(p);
        break;
    case SUB_IMG_CARD:
        DrawCard(p);
        break;
    case SUB_IMG_CARD_LOCKED:
        // The card is drawn first so the padlock is painted over it.
        DrawCard(p);
        DrawPadlock(p);
        break;
    default:
        break;
    }
    return image;
}

QIcon SubmissionIcon(int index)
{
    // A null entry means that icon has not been drawn yet; each is built once and then returned
    // from here.
    static std::array<QIcon, SUB_IMG_COUNT> cache;
    // An out-of-range index gets a null icon, and the delegate then shows no decoration.
    if (index < 0 || index >= SUB_IMG_COUNT)
        return QIcon();
    QIcon& icon = cache[static_cast<std::size_t>(index)];
    if (icon.isNull())
        icon = QIcon(QPixmap::fromImage(DrawSubmissionIcon(index)));
    return icon;
}

void UseSubmissionImages(QTreeWidget* tree)
{
    // A null tree is ignored.
    if (!tree)
        return;
    // The tree is the delegate's QObject parent and deletes it with itself.
    tree->setItemDelegate(new SubmissionImageDelegate(tree));
    // The icon size equals the drawn image size, so the pixmaps are shown unscaled.
    tree->setIconSize(QSize(kSubmissionIconSize, kSubmissionIconSize));
}
