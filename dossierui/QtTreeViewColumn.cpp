// The tree view's column fitted to its widest row that can be seen.
#include <QFontMetricsF>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "dossierui/QtTreeView.h"

void QtTreeView::FitColumn()
{
    if (settle_)
        settle_->stop();
    if (!columnStale_ || !tree_)
        return;
    columnStale_ = false;
    ++columnFits_;
    const int indent = tree_->indentation();
    const int decorated = tree_->rootIsDecorated() ? 1 : 0;
    // Rows only added since the last fit: the width can only grow, by theirs; walking every
    // shown row would cost the whole dossier for each small add.
    const bool whole = fitWhole_ || indent != fittedIndent_ || decorated != fittedDecorated_;
    const int widest = whole ? WidestShownRow() : WidestAddedRow(fittedWidth_);
    fitWhole_ = false;
    addedSinceFit_.clear();
    fittedWidth_ = widest;
    fittedIndent_ = indent;
    fittedDecorated_ = decorated;
    tree_->setColumnWidth(0, widest);
}

namespace {

// The label's width as the style's size hint takes it: laid out as a paragraph, the widest of
// its lines.
int LabelWidth(QString text, const QFont& font)
{
    constexpr int kUnboundedLine = std::numeric_limits<int>::max() / 256;   // the style's own bound
    text.replace(u'\n', QChar::LineSeparator);                              // as the delegate shows it
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kUnboundedLine);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(widest));
}

// A bound no narrower than the label's layout, from widths of single characters: a glyph's
// advance rounds up to the whole pixel at most, and the pairs of these scripts move closer
// rather than apart; a margin takes what pair spacing could still add. -1 where no such bound
// holds: other scripts (joining, combining marks), characters another font draws, tabs and
// line breaks. Each character is looked up once per fit.
class LabelBound {
public:
    explicit LabelBound(const QFont& font)
        : metrics_(font),
          advance_(kTableSize, kUnknown),
          // A font that spaces or changes its letters is always laid out.
          plain_(font.letterSpacing() == 0 && font.wordSpacing() == 0 && font.capitalization() == QFont::MixedCase)
    {
    }
    int operator()(const QString& text)
    {
        if (!plain_)
            return -1;
        int sum = 0;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u >= kTableSize)
                return -1;
            std::int16_t& advance = advance_[u];
            if (advance == kUnknown) {
                if (Direction(u))
                    advance = 0;
                else if (Simple(u) && metrics_.inFont(c))
                    advance = static_cast<std::int16_t>(std::ceil(metrics_.horizontalAdvance(c)) + 1);
                else
                    advance = -1;
            }
            if (advance < 0)
                return -1;
            sum += advance;
        }
        return sum + sum / 16 + 2;
    }

private:
    static constexpr char16_t kTableSize = 0x2120;
    static constexpr std::int16_t kUnknown = -2;

    // The marks of writing direction, such as the one every label begins with: they draw
    // nothing, and where they part a run its pairs only lose their spacing.
    static bool Direction(char16_t u)
    {
        return (u >= 0x200B && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    }
    // Latin, Greek and Cyrillic letters without combining marks, digits, punctuation, spaces.
    static bool Simple(char16_t u)
    {
        return (u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0x24F) || (u >= 0x370 && u <= 0x3FF) ||
               (u >= 0x400 && u <= 0x482) || (u >= 0x48A && u <= 0x52F) || (u >= 0x2010 && u <= 0x2027) ||
               (u >= 0x2030 && u <= 0x205E) || u == 0x20AC || u == 0x2116;
    }

    QFontMetricsF metrics_;
    std::vector<std::int16_t> advance_;
    bool plain_;
};

// The widest row with its indent. A row's size hint costs a style option and the style's layout
// besides the label's: what the style adds around the label (margins, icon) is the same for
// every row with or without an icon, so it is taken from one size hint of each kind per fit.
// Laying out a label is most of a fit's cost: a label whose bound cannot beat the widest row
// measured is not laid out; the rest are, widest bound first, until no bound can beat it.
class RowWidth {
public:
    RowWidth(QTreeWidget* tree, int widest) : tree_(tree), font_(tree->font()), bound_(font_), widest_(widest) {}

    void Add(QTreeWidgetItem* item, int indent)
    {
        const QVariant measured = item->data(0, QtTreeView::WidthRole);
        if (measured.isValid()) {
            Take(measured.toInt() + indent);
            return;
        }
        QString text = item->text(0);
        const int kind = item->icon(0).isNull() ? 0 : 1;
        int& extra = around_[kind];
        if (text.isEmpty() || extra < 0) {
            // Measured here: the style's size hint is the window thread's.
            const int hint = tree_->sizeHintForIndex(tree_->indexFromItem(item)).width();
            if (!text.isEmpty())
                extra = hint - LabelWidth(text, font_);
            Keep(item, hint, indent);
            return;
        }
        const int bound = bound_(text);
        if (bound < 0) {
            Keep(item, LabelWidth(std::move(text), font_) + extra, indent);
            return;
        }
        if (bound + extra + indent > widest_)
            open_.push_back({item, bound + extra + indent, indent, kind});
    }

    // About this many rows come: the list of those still open is made once.
    void Expect(std::size_t rows) { open_.reserve(rows); }

    int Widest()
    {
        std::sort(open_.begin(), open_.end(), [](const Open& a, const Open& b) { return a.bound > b.bound; });
        for (Open& row : open_) {
            if (row.bound <= widest_)
                break;
            Keep(row.item, LabelWidth(row.item->text(0), font_) + around_[row.kind], row.indent);
        }
        open_.clear();
        return widest_;
    }

private:
    // A row not measured yet; its label is read again only if it is laid out.
    struct Open {
        QTreeWidgetItem* item;
        int bound;   // with what the style adds and the indent
        int indent;
        int kind;
    };

    void Take(int width) { widest_ = std::max(widest_, width); }
    // The row's width without its indent, kept on the item until its label changes.
    void Keep(QTreeWidgetItem* item, int width, int indent)
    {
        item->setData(0, QtTreeView::WidthRole, width);
        Take(width + indent);
    }

    QTreeWidget* tree_;
    QFont font_;
    LabelBound bound_;
    int widest_;
    int around_[2] = {-1, -1};   // what the style adds to the label: without, with an icon
    std::vector<Open> open_;
};

}   // namespace

// Qt's own fitting measures a thousand rows around those in view: a long name further down
// was cut short. Every row that can be seen counts here; each is measured once, when its label
// is new, so a fit after a small change does not measure the whole tree again.
int QtTreeView::WidestShownRow()
{
    QTreeWidget* tree = tree_;
    const int indent = tree->indentation();
    const int decorated = tree->rootIsDecorated() ? 1 : 0;
    RowWidth measure(tree, 0);
    measure.Expect(shown_.size());
    std::vector<std::pair<QTreeWidgetItem*, int>> stack;   // item, level
    for (int i = tree->topLevelItemCount() - 1; i >= 0; --i)
        stack.emplace_back(tree->topLevelItem(i), 0);
    while (!stack.empty()) {
        const auto [item, level] = stack.back();
        stack.pop_back();
        if (item->isHidden())
            continue;
        measure.Add(item, (level + decorated) * indent);
        if (item->isExpanded())
            for (int c = item->childCount() - 1; c >= 0; --c)
                stack.emplace_back(item->child(c), level + 1);
    }
    return measure.Widest();
}

int QtTreeView::WidestAddedRow(int widest)
{
    QTreeWidget* tree = tree_;
    const int indent = tree->indentation();
    const int decorated = tree->rootIsDecorated() ? 1 : 0;
    RowWidth measure(tree, widest);
    measure.Expect(addedSinceFit_.size());
    for (const auto& [slot, gen] : addedSinceFit_) {
        QTreeWidgetItem* item = ShownItem(slot, gen);
        if (!item || !item->treeWidget() || item->isHidden())
            continue;
        int level = 0;
        bool seen = true;
        for (QTreeWidgetItem* p = item->parent(); p && seen; p = p->parent(), ++level)
            seen = p->isExpanded() && !p->isHidden();
        if (!seen)
            continue;
        measure.Add(item, (level + decorated) * indent);
    }
    return measure.Widest();
}
