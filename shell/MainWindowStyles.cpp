// The proxy styles of the main window: the dossier tree's dotted lines and the menu bar's mark.
#include "shell/MainWindowStyles.h"

#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QWidget>

#include <algorithm>

namespace {

// Adds dotted connecting lines to the branch indicators of widgets whose kLinesProperty is true.
// Every other primitive, and every widget without the property, goes straight to the base style.
class TreeLinesStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_IndicatorBranch && widget && widget->property(kLinesProperty).toBool()) {
            const QRect r = option->rect;
            const QPoint c = r.center();
            painter->save();
            QPen pen(QColor(150, 150, 150));
            pen.setStyle(Qt::DotLine);
            painter->setPen(pen);
            // An item gets a horizontal line from the cell's centre to its right edge, towards the
            // item itself.
            if (option->state & State_Item)
                painter->drawLine(c.x(), c.y(), r.right(), c.y());
            // When a sibling follows, the vertical line spans the whole cell; for the last child
            // it stops at the centre, forming an L.
            if (option->state & State_Sibling)
                painter->drawLine(c.x(), r.top(), c.x(), r.bottom());
            else if (option->state & State_Item)
                painter->drawLine(c.x(), r.top(), c.x(), c.y());
            // Restoring the painter before the base call keeps the dotted pen away from the arrows
            // the base style draws over the lines.
            painter->restore();
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// A menu-bar item with an image shows it beside its text, not in place of it.
class MenuBarMarkStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element != CE_MenuBarItem || !item || item->icon.isNull()) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // The base style draws only the item's ground (its highlight when hovered or pressed),
        // from a copy without icon and text.
        QStyleOptionMenuItem ground = *item;
        ground.icon = QIcon();
        ground.text.clear();
        QProxyStyle::drawControl(element, &ground, painter, widget);
        const QSize mark = MarkSize(*item);
        const QRect r = item->rect;
        // The mark sits kGap px from the left edge and is centred vertically; the text is centred
        // in the space to the right of the mark.
        painter->drawPixmap(r.left() + kGap, r.top() + (r.height() - mark.height()) / 2, item->icon.pixmap(mark));
        int flags = Qt::AlignCenter | Qt::TextShowMnemonic | Qt::TextSingleLine | Qt::TextDontClip;
        // Mnemonic underlines are hidden unless the style asks for them.
        if (!styleHint(SH_UnderlineShortcut, item, widget))
            flags |= Qt::TextHideMnemonic;
        drawItemText(painter, r.adjusted(mark.width() + kGap, 0, 0, 0), flags, item->palette,
                     item->state & State_Enabled, item->text, QPalette::ButtonText);
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (type != CT_MenuBarItem || !item || item->icon.isNull())
            return QProxyStyle::sizeFromContents(type, option, size, widget);
        // The bar measured the image alone; the item holds the image and the text.
        const QSize text = item->fontMetrics.size(Qt::TextShowMnemonic, item->text);
        const QSize mark = MarkSize(*item);
        // Example: a 16 x 16 mark beside text of 40 x 14 px gives 60 x 16, which the base style
        // then pads as it would any bar item.
        const QSize both(mark.width() + kGap + text.width(), std::max(mark.height(), text.height()));
        return QProxyStyle::sizeFromContents(type, option, both, widget);
    }

private:
    static constexpr int kGap = 4;
    static QSize MarkSize(const QStyleOptionMenuItem& item)
    {
        const QList<QSize> sizes = item.icon.availableSizes();
        // The first size the icon lists, or 16 x 16 when it lists none.
        return sizes.isEmpty() ? QSize(16, 16) : sizes.front();
    }
};

}   // namespace

// Styles live as long as the process: widgets that use them may outlive any one window.
QProxyStyle* LinesStyle()
{
    // Created on the first call; every later call returns the same object.
    static TreeLinesStyle* style = new TreeLinesStyle;
    return style;
}
QProxyStyle* MarkStyle()
{
    static MenuBarMarkStyle* style = new MenuBarMarkStyle;
    return style;
}
