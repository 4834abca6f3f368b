// The five images of the submissions tree and the delegate that shows them.
#include "dossierui/SubmissionIcons.h"

#include <array>

#include <QLinearGradient>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include "dossierui/Pictures.h"
#include "dossierui/QtTreeView.h"

namespace {

// Every picture is drawn in pixel coordinates on the 32 by 32 canvas; gradients run from light at
// the top to dark at the bottom.
void DrawClosedFolder(QPainter& p)
{
    QLinearGradient g(0, 6, 0, 26);
    g.setColorAt(0, kFolderLight);
    g.setColorAt(1, kFolderDark);
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(g);
    p.drawPath(Outline({{3, 8}, {4, 6}, {13, 6}, {15, 9}, {29, 9}, {29, 26}, {3, 26}}));
    // A lighter line across the front marks the folder's upper edge.
    p.setPen(QPen(kFolderLine.lighter(130), 1.0));
    p.drawLine(QPointF(4, 12), QPointF(28, 12));
}

// The dark back panel is drawn first and the slanted front flap over it; the later shape covers
// the earlier one.
void DrawOpenFolder(QPainter& p)
{
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(kFolderDark);
    p.drawPath(Outline({{3, 26}, {3, 6}, {12, 6}, {14, 9}, {26, 9}, {26, 26}}));
    QLinearGradient g(0, 14, 0, 26);
    g.setColorAt(0, kFolderLight);
    g.setColorAt(1, kFolderDark);
    p.setBrush(g);
    p.drawPath(Outline({{3, 26}, {8, 14}, {30, 14}, {25, 26}}));
}

void DrawArrow(QPainter& p)
{
    QLinearGradient g(0, 5, 0, 27);
    g.setColorAt(0, QColor(110, 200, 90));
    g.setColorAt(1, QColor(30, 140, 40));
    p.setPen(QPen(QColor(20, 90, 25), 1.2));
    p.setBrush(g);
    p.drawPath(Outline({{4, 12}, {16, 12}, {16, 5}, {28, 16}, {16, 27}, {16, 20}, {4, 20}}));
}

// An index card with ruled lines.
void DrawCard(QPainter& p)
{
    p.setPen(QPen(QColor(110, 110, 110), 1.0));
    p.setBrush(QColor(235, 240, 250));
    p.drawRect(QRectF(6.5, 4.5, 20, 24));
    p.setBrush(QColor(250, 250, 255));
    p.drawRect(QRectF(3.5, 7.5, 20, 22));
    p.setPen(QPen(QColor(200, 60, 60), 1.0));
    p.drawLine(QPointF(5, 12), QPointF(22, 12));
    p.setPen(QPen(QColor(110, 140, 200), 1.0));
    for (int y = 16; y <= 26; y += 3)
        p.drawLine(QPointF(6, y), QPointF(21, y));
}

// Meant to overlay the card: it sits in the lower right corner. The shackle arc, in sixteenths of
// a degree, is the upper half circle, and the body drawn after it covers the ends of its legs.
void DrawPadlock(QPainter& p)
{
    p.setPen(QPen(QColor(90, 90, 90), 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(19, 13, 8, 9), 0, 180 * 16);
    p.drawLine(QPointF(19, 17.5), QPointF(19, 20));
    p.drawLine(QPointF(27, 17.5), QPointF(27, 20));
    p.setPen(QPen(QColor(130, 90, 10), 1.0));
    QLinearGradient g(0, 19, 0, 30);
    g.setColorAt(0, QColor(250, 210, 80));
    g.setColorAt(1, QColor(200, 150, 20));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(16.5, 19.5, 13, 10), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    // The keyhole: a dot with a slot below it.
    p.setBrush(QColor(90, 60, 0));
    p.drawEllipse(QPointF(23, 23.5), 1.5, 1.5);
    p.drawRect(QRectF(22.4, 24, 1.2, 3));
}

// Replaces each item's icon with the picture named by its ImageRole value.
class SubmissionImageDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant image = index.data(QtTreeView::ImageRole);
        // An item without ImageRole maps to -1, which gives an empty icon.
        option->icon = SubmissionIcon(image.isValid() ? image.toInt() : -1);
        // The decoration flag is set only when there is a picture, so rows without one get no icon
        // space.
        if (!option->icon.isNull())
            option->features |= QStyleOptionViewItem::HasDecoration;
    }
};

}   // namespace

namespace {

// An index outside the five draws nothing, which leaves the picture transparent.
void DrawSubmissionIndex(QPainter& p, int index)
{
    switch (index) {
    case SUB_IMG_FOLDER: DrawClosedFolder(p); break;
    case SUB_IMG_FOLDER_OPEN: DrawOpenFolder(p); break;
    case SUB_IMG_ARROW: DrawArrow(p); break;
    case SUB_IMG_CARD: DrawCard(p); break;
    case SUB_IMG_CARD_LOCKED:
        DrawCard(p);
        DrawPadlock(p);
        break;
    default: break;
    }
}

}   // namespace

QImage DrawSubmissionIcon(int index)
{
    return DrawPicture(kSubmissionIconSize, kSubmissionIconSize,
                       [index](QPainter& p) { DrawSubmissionIndex(p, index); });
}

QIcon SubmissionIcon(int index)
{
    // Filled lazily, one icon per index: a null entry means not drawn yet, so each picture is
    // drawn at most once.
    static std::array<QIcon, SUB_IMG_COUNT> cache;
    if (index < 0 || index >= SUB_IMG_COUNT)
        return QIcon();
    QIcon& icon = cache[static_cast<std::size_t>(index)];
    if (icon.isNull())
        icon = QIcon(QPixmap::fromImage(DrawSubmissionIcon(index)));
    return icon;
}

void UseSubmissionImages(QTreeWidget* tree)
{
    if (!tree)
        return;
    // The delegate is parented to the tree so it is deleted with it; the icon size equals the
    // picture size, so the pictures are not scaled.
    tree->setItemDelegate(new SubmissionImageDelegate(tree));
    tree->setIconSize(QSize(kSubmissionIconSize, kSubmissionIconSize));
}
