#pragma once
// The text an item view draws in a cell: what its delegate makes of the model's data, which is
// what the user reads. Needs the widgets.
#include <QAbstractItemView>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>

inline QString ShownText(const QAbstractItemView* view, const QModelIndex& index)
{
    // The delegate's own preparation of the cell, reached through a name made public here.
    struct Open : QStyledItemDelegate {
        using QStyledItemDelegate::initStyleOption;
    };
    auto* delegate = qobject_cast<QStyledItemDelegate*>(view->itemDelegateForIndex(index));
    if (!delegate)
        return index.data().toString();
    QStyleOptionViewItem option;
    (delegate->*(&Open::initStyleOption))(&option, index);
    return option.text;
}
