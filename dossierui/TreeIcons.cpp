// The 31 images of the dossier tree, drawn at run time.
#include "dossierui/TreeIcons.h"

#include <cmath>
#include <vector>

#include <QLinearGradient>
#include <QPixmap>

#include "dossier/DossierTree.h"
#include "dossierui/Pictures.h"

namespace {

// Letters are stroked by hand so that the pictures look the same on a machine without fonts.

enum class Kind { Pdf, Word };
// Look picks the page, line and band colours in DrawDocument: Signed gives a yellow page, and
// Locked gives a grey page with a dimmed band.
enum class Look { Plain, Signed, Locked };
// The order of Badge matches kBadges in DrawIndex, where an offset into a run of icon indices
// selects the badge.
enum class Badge { None, Plus, Cross, Replace };

// This is the outline colour of plain and blank pages. Signed and locked pages replace it with
// their own line colour.
const QColor kOutline(90, 90, 90);

// The gradient runs from kFolderLight at the top to kFolderDark at the bottom. A lighter line six
// units below the top marks where the body's front edge starts.
void DrawFolder(QPainter& p, const QRectF& r)
{
    // Tab on the upper left, body below it.
    const qreal tabW = r.width() * 0.4;
    // The tab takes 40 percent of the width. For the 29-wide folder of IMG_FOLDER that is 11.6
    // units, followed by a 2-unit slope down to the body's top edge.
    const QPainterPath path = Outline({{r.left(), r.top() + 2},
                                       {r.left() + 1, r.top()},
                                       {r.left() + tabW, r.top()},
                                       {r.left() + tabW + 2, r.top() + 3},
                                       {r.right(), r.top() + 3},
                                       {r.right(), r.bottom()},
                                       {r.left(), r.bottom()}});
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, kFolderLight);
    g.setColorAt(1, kFolderDark);
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(g);
    p.drawPath(path);
    p.setPen(QPen(kFolderLine.lighter(130), 1.0));
    p.drawLine(QPointF(r.left() + 1, r.top() + 6), QPointF(r.right() - 1, r.top() + 6));
}

// The back panel of an open folder, with its tab.
void DrawOpenFolderBack(QPainter& p, const QRectF& r)
{
    const qreal tabW = r.width() * 0.4;
    // The back panel stops 3 units short of the right edge, so the front flap from OpenFolderFront
    // sticks out past it on the right.
    const QPainterPath back = Outline({{r.left(), r.bottom()},
                                       {r.left(), r.top() + 1},
                                       {r.left() + tabW, r.top() + 1},
                                       {r.left() + tabW + 2, r.top() + 4},
                                       {r.right() - 3, r.top() + 4},
                                       {r.right() - 3, r.bottom()}});
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(kFolderDark);
    p.drawPath(back);
}

// The front flap of an open folder, leaning forward from height y.
QPainterPath OpenFolderFront(const QRectF& r, qreal y)
{
    // The top edge runs from left+5 to right and the bottom edge from left to right-5, so the flap
    // is a parallelogram shifted 5 units and seems to lean toward the viewer.
    return Outline({{r.left() + 5, y}, {r.right(), y}, {r.right() - 5, r.bottom()}, {r.left(), r.bottom()}});
}

// The flap is drawn with the pen DrawOpenFolderBack leaves set (kFolderLine, 1.2), so the back
// must be drawn first.
void DrawOpenFolder(QPainter& p, const QRectF& r)
{
    // Back panel, then the front flap leaning forward.
    DrawOpenFolderBack(p, r);

    // The flap starts at 45 percent of the height. For the rect at top 5.5 with height 22 that is
    // y = 5.5 + 9.9 = 15.4.
    const qreal y = r.top() + r.height() * 0.45;
    QLinearGradient g(QPointF(0, y), r.bottomLeft());
    g.setColorAt(0, kFolderLight.lighter(108));
    g.setColorAt(1, kFolderLight);
    p.setBrush(g);
    p.drawPath(OpenFolderFront(r, y));
}

// A sheet with a folded upper right corner.
void DrawPage(QPainter& p, const QRectF& r, const QColor& fill, const QColor& line)
{
    // The ear is a third of the width (6.6 for a 20-wide page). The outline cuts the corner
    // diagonally, and a triangle in a 25 percent darker fill then draws the folded-over part.
    const qreal ear = r.width() * 0.33;
    p.setPen(QPen(line, 1.2));
    p.setBrush(fill);
    p.drawPath(Outline(
        {r.topLeft(), {r.right() - ear, r.top()}, {r.right(), r.top() + ear}, r.bottomRight(), r.bottomLeft()}));
    p.setBrush(fill.darker(125));
    p.drawPath(Outline({{r.right() - ear, r.top()}, {r.right() - ear, r.top() + ear}, {r.right(), r.top() + ear}}));
}

void DrawTextLines(QPainter& p, qreal x1, qreal x2, std::initializer_list<qreal> ys, const QColor& c)
{
    // FlatCap makes each line end exactly at x1 and x2, without a cap sticking out.
    p.setPen(QPen(c, 1.3, Qt::SolidLine, Qt::FlatCap));
    for (qreal y : ys)
        p.drawLine(QPointF(x1, y), QPointF(x2, y));
}

// Stroked capitals in a box of w x h at (x, y).
void LetterP(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath s;
    s.moveTo(x, y + h);
    s.lineTo(x, y);
    s.lineTo(x + w * 0.55, y);
    // The bowl's rect is centred at x + 0.55w, so the arc starts at 90 degrees (the top centre)
    // exactly where the preceding line ended. It sweeps 180 degrees clockwise down to y + 0.55h,
    // and the next line closes the bowl against the stem.
    s.arcTo(QRectF(x + w * 0.1, y, w * 0.9, h * 0.55), 90, -180);
    s.lineTo(x, y + h * 0.55);
    p.drawPath(s);
}

void LetterD(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath s;
    s.moveTo(x, y);
    s.lineTo(x, y + h);
    s.lineTo(x + w * 0.35, y + h);
    // The rect is centred at x + 0.35w and its right edge is at x + w. Starting at -90 degrees
    // (bottom centre) meets the end of the bottom stroke, and the counterclockwise sweep ends at
    // the top centre. closeSubpath then draws the top stroke back to the stem.
    s.arcTo(QRectF(x - w * 0.3, y, w * 1.3, h), -90, 180);
    s.closeSubpath();
    p.drawPath(s);
}

void LetterF(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath s;
    s.moveTo(x, y + h);
    s.lineTo(x, y);
    s.lineTo(x + w, y);
    // moveTo starts a separate stroke, so the crossbar at 48 percent of the height does not join
    // the top bar.
    s.moveTo(x, y + h * 0.48);
    s.lineTo(x + w * 0.8, y + h * 0.48);
    p.drawPath(s);
}

void LetterW(QPainter& p, qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath s;
    s.moveTo(x, y);
    s.lineTo(x + w * 0.25, y + h);
    // The two inner strokes meet at 30 percent of the height, below the outer tops, so the middle
    // peak of the W stays lower than its arms.
    s.lineTo(x + w * 0.5, y + h * 0.3);
    s.lineTo(x + w * 0.75, y + h);
    s.lineTo(x + w, y);
    p.drawPath(s);
}

void DrawBadge(QPainter& p, Badge badge)
{
    if (badge == Badge::None)
        return;
    // With radius 7 the disc spans 17.5 to 31.5 on both axes, which is the lower right corner of
    // the 32-unit square. It is drawn after the page so it covers the page.
    const QPointF c(24.5, 24.5);
    const qreal radius = 7.0;
    QColor fill;
    switch (badge) {
    case Badge::Plus: fill = QColor(46, 150, 60); break;
    case Badge::Cross: fill = QColor(215, 40, 40); break;
    // Every badge that is neither Plus nor Cross gets blue here, and the second switch draws the
    // arrow ring for it.
    default: fill = QColor(25, 110, 210); break;
    }
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(fill);
    p.drawEllipse(c, radius, radius);

    QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    switch (badge) {
    case Badge::Plus:
        p.drawLine(QPointF(c.x() - 4, c.y()), QPointF(c.x() + 4, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 4));
        break;
    case Badge::Cross:
        p.drawLine(QPointF(c.x() - 3.2, c.y() - 3.2), QPointF(c.x() + 3.2, c.y() + 3.2));
        p.drawLine(QPointF(c.x() - 3.2, c.y() + 3.2), QPointF(c.x() + 3.2, c.y() - 3.2));
        break;
    default: {
        // Three quarters of a circle with an arrowhead at its end.
        mark.setWidthF(1.8);
        p.setPen(mark);
        const QRectF ring(c.x() - 3.8, c.y() - 3.8, 7.6, 7.6);
        // Qt's arc angles are in sixteenths of a degree. The arc starts at the top (90 degrees)
        // and sweeps 270 degrees counterclockwise, which leaves the upper right quarter open.
        p.drawArc(ring, 90 * 16, 270 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The triangle's tip at (c.x + 3.4, c.y - 3.8) lies level with the ring's top, since the
        // ring's radius is 3.8.
        p.drawPath(Outline({{c.x() + 0.2, c.y() - 6.2}, {c.x() + 3.4, c.y() - 3.8}, {c.x() + 0.2, c.y() - 1.4}}));
        break;
    }
    }
}

void DrawDocument(QPainter& p, Kind kind, Look look, Badge badge)
{
    QColor pageFill = Qt::white;
    QColor pageLine = kOutline;
    QColor band = kind == Kind::Pdf ? QColor(200, 30, 30) : QColor(30, 85, 180);
    QColor lines(150, 150, 150);
    if (look == Look::Signed) {
        pageFill = QColor(255, 214, 50);
        pageLine = QColor(150, 110, 0);
        lines = QColor(170, 130, 20);
    } else if (look == Look::Locked) {
        pageFill = QColor(178, 178, 178);
        pageLine = QColor(80, 80, 80);
        // A locked document keeps its type's hue, dimmed, so PDF and Word can still be told apart.
        band = kind == Kind::Pdf ? QColor(130, 85, 85) : QColor(80, 100, 130);
        lines = QColor(110, 110, 110);
    }
    DrawPage(p, QRectF(6.5, 1.5, 20, 28), pageFill, pageLine);
    DrawTextLines(p, 9.5, 17.5, {23.5, 26.5}, lines);

    // Type band across the page, sticking out on the left.
    p.setPen(Qt::NoPen);
    p.setBrush(band);
    // The band starts at x 2.5, left of the page's edge at 6.5. This is the part that sticks out.
    // The letters are drawn on top in white.
    p.drawRoundedRect(QRectF(2.5, 10, 19.5, 10), 1.5, 1.5);
    QPen letter(Qt::white, 1.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    p.setPen(letter);
    p.setBrush(Qt::NoBrush);
    if (kind == Kind::Pdf) {
        // The three PDF letters are each about 4 units wide, set 6 units apart inside the band
        // from y 12 to 18.
        LetterP(p, 4.5, 12, 4, 6);
        LetterD(p, 10.5, 12, 4, 6);
        LetterF(p, 16.5, 12, 3.5, 6);
    } else {
        // The single W is 11 wide, so it gets a thicker 1.7 pen in place of the 1.5 used for the
        // three PDF letters.
        letter.setWidthF(1.7);
        p.setPen(letter);
        LetterW(p, 6.5, 12, 11, 6);
    }
    DrawBadge(p, badge);
}

void DrawBlankPage(QPainter& p)
{
    DrawPage(p, QRectF(6.5, 1.5, 20, 28), Qt::white, kOutline);
    DrawTextLines(p, 9.5, 22.5, {11.5, 15.5, 19.5, 23.5}, QColor(160, 160, 160));
}

void DrawBlueArrow(QPainter& p, QPointF from, QPointF to)
{
    const QColor blue(25, 110, 210);
    p.setPen(QPen(blue, 2.4, Qt::SolidLine, Qt::FlatCap));
    // from and to must differ, because the direction is divided by their distance. The shaft stops
    // 4.5 short of the tip so its flat end stays under the head. For (1.5, 5.5) to (11.5, 5.5): d
    // = (1, 0) and base = (7, 5.5), so the head is (11.5, 5.5), (7, 9), (7, 2).
    QPointF d = to - from;
    const qreal len = std::sqrt(d.x() * d.x() + d.y() * d.y());
    d /= len;
    const QPointF normal(-d.y(), d.x());
    const QPointF base = to - d * 4.5;
    p.drawLine(from, base);
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawPath(Outline({to, base + normal * 3.5, base - normal * 3.5}));
}

void DrawSection(QPainter& p)
{
    // A sheet standing in a small folder, with the arrow that invites a document.
    DrawPage(p, QRectF(12.5, 1.5, 16, 20), Qt::white, kOutline);
    DrawTextLines(p, 15, 24, {9.5, 13}, QColor(160, 160, 160));
    DrawFolder(p, QRectF(1.5, 14.5, 20, 15));
    DrawBlueArrow(p, QPointF(1.5, 5.5), QPointF(11.5, 5.5));
}

void DrawSectionWithDocument(QPainter& p)
{
    // An open folder with a sheet sticking out of it.
    const QRectF r(1.5, 5.5, 29, 23);
    DrawOpenFolderBack(p, r);
    DrawPage(p, QRectF(8.5, 1.5, 15, 18), Qt::white, kOutline);
    DrawTextLines(p, 11, 19, {8.5, 11.5}, QColor(150, 150, 150));
    p.setPen(QPen(kFolderLine, 1.2));
    p.setBrush(kFolderLight);
    p.drawPath(OpenFolderFront(r, r.top() + r.height() * 0.5));
}

void DrawNotVerified(QPainter& p)
{
    DrawPage(p, QRectF(10.5, 1.5, 18, 24), Qt::white, kOutline);
    DrawTextLines(p, 13.5, 23, {9.5, 13}, QColor(160, 160, 160));
    DrawBlueArrow(p, QPointF(1.5, 5.5), QPointF(11, 5.5));
    // Warning triangle with an exclamation mark.
    p.setPen(QPen(QColor(120, 80, 0), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(255, 200, 0));
    // The triangle spans y 11 to 30 from apex x 12, so it covers the page's lower left. The mark
    // is centred on x 12 below it.
    p.drawPath(Outline({{12, 11}, {23, 30}, {1, 30}}));
    p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 17), QPointF(12, 23.5));
    p.drawPoint(QPointF(12, 27));
}

void DrawVerified(QPainter& p)
{
    DrawFolder(p, QRectF(1.5, 4.5, 27, 21));
    QPainterPath check;
    check.moveTo(10, 21);
    check.lineTo(16, 28);
    check.lineTo(30, 11);
    // The same path is stroked twice, first 6 wide in white and then 3.6 wide in green. This
    // leaves a 1.2-unit white rim on each side that sets the check off from the folder.
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
    p.setPen(QPen(QColor(30, 150, 50), 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
}

void DrawIndex(QPainter& p, int index)
{
    // kBadges is indexed by an offset into a run of icon indices, so its order must match the
    // Badge order.
    static constexpr Badge kBadges[4] = {Badge::None, Badge::Plus, Badge::Cross, Badge::Replace};
    switch (index) {
    case IMG_FOLDER: DrawFolder(p, QRectF(1.5, 5.5, 29, 22)); return;
    case IMG_FOLDER_OPEN: DrawOpenFolder(p, QRectF(1.5, 5.5, 29, 22)); return;
    case IMG_SECTION: DrawSection(p); return;
    case IMG_WORD: DrawDocument(p, Kind::Word, Look::Plain, Badge::None); return;
    case IMG_PDF: DrawDocument(p, Kind::Pdf, Look::Plain, Badge::None); return;
    case IMG_SECTION_WITH_DOC: DrawSectionWithDocument(p); return;
    case IMG_BLANK_PAGE: DrawBlankPage(p); return;
    case IMG_NOT_VERIFIED: DrawNotVerified(p); return;
    case IMG_VERIFIED: DrawVerified(p); return;
    default: break;
    }
    // The append-to-replace runs hold no plain icon, so +1 skips None: the run's first index gets
    // Plus. The signed and locked runs of four start with None. An index that matches none of the
    // cases draws nothing.
    if (index >= IMG_PDF_APPEND && index <= IMG_PDF_REPLACE)
        DrawDocument(p, Kind::Pdf, Look::Plain, kBadges[index - IMG_PDF_APPEND + 1]);
    else if (index >= IMG_PDF_SIGNED && index < IMG_PDF_SIGNED + 4)
        DrawDocument(p, Kind::Pdf, Look::Signed, kBadges[index - IMG_PDF_SIGNED]);
    else if (index >= IMG_PDF_LOCKED && index < IMG_PDF_LOCKED + 4)
        DrawDocument(p, Kind::Pdf, Look::Locked, kBadges[index - IMG_PDF_LOCKED]);
    else if (index >= IMG_WORD_APPEND && index <= IMG_WORD_REPLACE)
        DrawDocument(p, Kind::Word, Look::Plain, kBadges[index - IMG_WORD_APPEND + 1]);
    else if (index >= IMG_WORD_SIGNED && index < IMG_WORD_SIGNED + 4)
        DrawDocument(p, Kind::Word, Look::Signed, kBadges[index - IMG_WORD_SIGNED]);
    else if (index >= IMG_WORD_LOCKED && index < IMG_WORD_LOCKED + 4)
        DrawDocument(p, Kind::Word, Look::Locked, kBadges[index - IMG_WORD_LOCKED]);
}

}   // namespace

QImage DrawTreeIcon(int index)
{
    // The index is captured by value so that the drawing callback uses it whenever DrawPicture
    // runs it.
    return DrawPicture(kTreeIconSize, kTreeIconSize, [index](QPainter& p) { DrawIndex(p, index); });
}

QIcon TreeIcon(int index)
{
    // Indices outside 0 to kTreeIconCount - 1 return an empty icon before any drawing, and are
    // never used to index the cache.
    if (index < 0 || index >= kTreeIconCount)
        return QIcon();
    // Each drawn when first shown: a tree shows a few of them, and the first rows wait for it.
    static std::vector<QIcon> icons(kTreeIconCount);
    // A null slot means not yet drawn. The cache is filled without a lock, so it may only be used
    // from the window thread, as the header says.
    QIcon& icon = icons[static_cast<std::size_t>(index)];
    if (icon.isNull())
        icon = QIcon(QPixmap::fromImage(DrawTreeIcon(index)));
    return icon;
}
