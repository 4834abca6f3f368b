// The About dialog.
#include "shell/AboutDialog.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPicture>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include "dossierui/DialogHelpers.h"
#include "foundation/Log.h"
#include "shell/UpdateCheck.h"
#include "windowservices/QtText.h"
#include "windowservices/ShellActions.h"

namespace {

// What the link controls draw with while the dialog is open.
struct AboutResources {
    // Filled from the application palette's window brush in AboutCommand; the link control falls
    // back to its own palette when g_about is null.
    QBrush face;   // the dialog's face colour, the link's background
    QFont underlined;
    QFont plain;
    QCursor hand;
};
// Set by AboutCommand just before the dialog is built and reset after it is destroyed, so it is
// non-null only while the dialog exists. The link control checks it on every paint and mouse move.
std::unique_ptr<AboutResources> g_about;

// The dialog's layout is given in dialog units of an 8-point font: 4 units are 6 pixels
// across and 8 units 13 pixels down at 96 DPI.
int DluX(int x, int dpi) { return static_cast<int>(std::lround(x * 6.0 * dpi / (4.0 * 96.0))); }
// Example at 96 DPI: DluY(8) is lround(8 * 13 / 8) = 13 and DluX(4) is 6; at 144 DPI the same 4
// units are 9 pixels. lround rounds halves away from zero, so DluX(283, 96) = lround(424.5) = 425.
int DluY(int y, int dpi) { return static_cast<int>(std::lround(y * 13.0 * dpi / (8.0 * 96.0))); }
QRect DluRect(int x, int y, int w, int h, int dpi)
{
    // Width and height are converted on their own, not as right and bottom edges, so rounding can
    // put the right edge one pixel away from DluX(x + w).
    return QRect(DluX(x, dpi), DluY(y, dpi), DluX(w, dpi), DluY(h, dpi));
}

// The logo, drawn in its own 401 x 251 coordinates: the dossier's pages with a capsule on
// a teal field, the program's name and what it is for.
QPicture MakeLogo()
{
    // The drawing is recorded into a QPicture once per dialog and replayed, scaled, on each paint.
    QPicture picture;
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient field(0, 0, kLogoWidth, kLogoHeight);
    field.setColorAt(0, QColor(11, 60, 93));
    field.setColorAt(1, QColor(29, 120, 116));
    p.fillRect(QRect(0, 0, kLogoWidth, kLogoHeight), field);

    // A faint ring molecule in the top right corner.
    p.setPen(QPen(QColor(255, 255, 255, 50), 2));
    p.setBrush(QColor(255, 255, 255, 50));
    // Six atoms at 30 + 60 * i degrees on a circle of radius 22 around (348, 40).
    QPointF ring[6];
    for (int i = 0; i < 6; ++i)
        ring[i] = QPointF(348 + 22 * std::cos((60.0 * i + 30) * std::numbers::pi / 180),
                          40 + 22 * std::sin((60.0 * i + 30) * std::numbers::pi / 180));
    for (int i = 0; i < 6; ++i)
        p.drawLine(ring[i], ring[(i + 1) % 6]);
    // ring[3] sits at 210 degrees, that is (348 - 19.05, 40 - 11), so this bond to the extra atom
    // at (300, 29) runs level to the left.
    p.drawLine(ring[3], QPointF(300, 40 - 11));
    for (const QPointF& atom : ring)
        p.drawEllipse(atom, 5, 5);
    p.drawEllipse(QPointF(300, 40 - 11), 5, 5);

    // Three pages of the dossier, one over the other.
    p.setPen(QPen(QColor(11, 60, 93, 120), 1.5));
    const QColor pages[] = {QColor(205, 226, 232), QColor(228, 240, 243), QColor(255, 255, 255)};
    // Each page is shifted 9 right and 9 up from the one before, and later pages are drawn over
    // earlier ones, so the white page lies on top.
    for (int i = 0; i < 3; ++i) {
        p.setBrush(pages[i]);
        p.drawRoundedRect(QRectF(44 + i * 9, 52 - i * 9, 92, 120), 7, 7);
    }
    p.setPen(QPen(QColor(150, 178, 190), 3, Qt::SolidLine, Qt::RoundCap));
    for (int line = 0; line < 5; ++line)
        p.drawLine(QPointF(76, 62 + line * 16), QPointF(line == 4 ? 112 : 132, 62 + line * 16));

    // The capsule across the pages.
    p.save();
    // Save and restore keep the rotation of -35 degrees around (118, 142) away from the text drawn
    // afterwards.
    p.translate(118, 142);
    p.rotate(-35);
    const QRectF capsule(-46, -15, 92, 30);
    QPainterPath whole;
    whole.addRoundedRect(capsule, 15, 15);
    QPainterPath left;
    left.addRect(QRectF(-46, -15, 46, 30));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(242, 165, 65));
    // The rounded shape minus its left half gives the orange right half; its intersection with
    // that half gives the white left half, and the outline is stroked over both.
    p.drawPath(whole.subtracted(left));
    p.setBrush(Qt::white);
    p.drawPath(whole.intersected(left));
    p.setPen(QPen(QColor(11, 60, 93), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(whole);
    p.restore();

    // The name and the purpose.
    QFont name = QApplication::font();
    name.setPixelSize(46);
    name.setBold(true);
    p.setFont(name);
    p.setPen(Qt::white);
    p.drawText(QRectF(172, 70, 220, 60), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Velmora"));
    QFont purpose = QApplication::font();
    purpose.setPixelSize(16);
    p.setFont(purpose);
    p.setPen(QColor(207, 232, 239));
    p.drawText(QRectF(175, 128, 220, 24), Qt::AlignLeft | Qt::AlignVCenter, Q(L"Регистрационное досье"));
    p.setPen(QPen(QColor(242, 165, 65), 3));
    p.drawLine(QPointF(175, 160), QPointF(260, 160));
    QFont maker = QApplication::font();
    maker.setPixelSize(12);
    p.setFont(maker);
    p.setPen(QColor(207, 232, 239, 200));
    p.drawText(QRectF(0, 222, kLogoWidth - 14, 20), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Korvanta"));
    // The painter must end before the QPicture is returned, or the recording is not complete.
    p.end();
    return picture;
}

class AboutDialog : public QDialog {
public:
    // Places every control at fixed dialog-unit positions, converted with the window's vertical
    // logical DPI. The frame is placed before FitAboutLogo is called, because the logo rectangle
    // depends on the frame's top.
    AboutDialog(QWidget* owner, const QPixmap& newVersionImage) : QDialog(owner)
    {
        setObjectName(ControlName(IDD_ABOUT));
        setWindowTitle(Q(L"О программе"));
        QFont font = QApplication::font();
        font.setPointSize(8);
        setFont(font);

        const int dpi = logicalDpiY();
        // At 96 DPI this is 425 x 525 pixels.
        setFixedSize(DluX(283, dpi), DluY(323, dpi));

        // A frame without a caption, etched, with the face colour inside.
        auto* frame = new QFrame(this);
        frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
        frame->setObjectName(ControlName(IDC_ABOUT_FRAME));
        frame->setGeometry(DluRect(7, 174, 267, 74, dpi));
        // Static texts in a dark grey on the face colour.
        auto text = [&](const QString& content, int x, int y, int id) {
            auto* label = new QLabel(content, this);
            // An id of 0 leaves the label without an object name; only the version label gets one.
            if (id)
                label->setObjectName(ControlName(id));
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, QColor(50, 55, 60));
            label->setPalette(palette);
            label->move(DluX(x, dpi), DluY(y, dpi));
            label->adjustSize();
            return label;
        };
        text(QStringLiteral("Velmora"), 17, 193, 0);
        text(Q(L"Версия:"), 182, 193, 0);
        text(QString::fromUtf8(kAboutVersionText), 225, 193, IDC_ABOUT_VERSION);

        auto* link = new ContainerLinkC(this, IDC_ABOUT_LINK, DluRect(138, 202, 109, 20, dpi));
        connect(link, &ContainerLinkC::command, this, [this](int id) { Command(id); });

        auto* update = new QPushButton(Q(L"Проверить обновления"), this);
        update->setObjectName(ControlName(IDC_ABOUT_UPDATE));
        update->setGeometry(DluRect(119, 301, 99, 14, dpi));
        // Without auto-default the update button does not take over Enter when it has focus, which
        // leaves Enter to the default Close button.
        update->setAutoDefault(false);
        auto* close = new QPushButton(Q(L"Закрыть"), this);
        close->setObjectName(ControlName(2));
        close->setGeometry(DluRect(222, 301, 50, 14, dpi));
        close->setDefault(true);
        connect(update, &QPushButton::clicked, this, [this] { Command(IDC_ABOUT_UPDATE); });
        connect(close, &QPushButton::clicked, this, &QDialog::reject);

        // The logo fits above the frame, by the display's DPI.
        logo_ = MakeLogo();
        // At 96 DPI the frame's top is 283 and the width 425, so FitAboutLogo returns (12, 16,
        // 401, 251).
        logoRect_ = FitAboutLogo(dpi, frame->geometry().top(), width());

        // The link control draws nothing until this call, which gives it kind 5 and the host name
        // as a left-aligned link.
        SetLinkText(this, IDC_ABOUT_LINK, kProductSiteHost, true, true);
        CreateToolTip(link, L"Посетите сайт разработчика");
        CreateToolTip(update, L"Загрузить самую свежую версию приложения");
        CreateToolTip(close, L"Закрыть окно");
        // A newer version reported by the update check and a usable picture are both needed;
        // otherwise the button keeps its plain text.
        if (_NewVersionOnServer.load() != 0 && !newVersionImage.isNull()) {
            // The picture fits the button's height; the button grows to the left for the text.
            const int side = std::min(newVersionImage.height(), update->height() - 6);
            update->setIcon(QIcon(newVersionImage));
            update->setIconSize(QSize(side, side));
            const int wanted = update->sizeHint().width();
            if (wanted > update->width()) {
                QRect area = update->geometry();
                // The right edge stays put and the left edge moves: at 96 DPI the button spans x
                // 179 to 327, so a wanted width of 200 puts its left at 128. The left edge never
                // goes below 0.
                area.setLeft(std::max(0, area.right() + 1 - wanted));
                update->setGeometry(area);
            }
        }

        // Without an owner the dialog is centred on the primary screen's available area; with an
        // owner no move is made here.
        if (!owner) {
            if (const QScreen* screen = QGuiApplication::primaryScreen())
                move(screen->availableGeometry().center() - rect().center());
        }
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The base paint runs first, so the logo is drawn over the dialog's background.
        QDialog::paintEvent(event);
        if (logoRect_.width() <= 0 || logoRect_.height() <= 0)
            return;
        // Stretched from its own size onto the fitted rectangle.
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        p.setClipRect(logoRect_);
        p.translate(logoRect_.topLeft());
        // The scale maps the logo's own 401 x 251 units onto the fitted rectangle; at 96 DPI both
        // factors are 1.
        p.scale(static_cast<double>(logoRect_.width()) / kLogoWidth,
                static_cast<double>(logoRect_.height()) / kLogoHeight);
        p.drawPicture(0, 0, logo_);
    }

private:
    // Receives the link control's command signal and the update button's clicks.
    void Command(int id)
    {
        switch (id) {
        case IDC_ABOUT_LINK: OpenUrlInBrowser(ProductSiteUrl().c_str(), nullptr); break;
        case IDC_ABOUT_UPDATE:
            // The download page is opened first; OpenUrlInBrowser drops it if another page is
            // still being handed over.
            OpenDownloadPage();
            // A new check, whether or not the one of the start has run.
            _UpdateCheckStarted = 0;
            StartUpdateCheckOnce();
            break;
        default: break;
        }
    }

    QPicture logo_;
    // Computed once in the constructor; paintEvent only reads it, so it does not follow a later
    // DPI change.
    QRect logoRect_;
};

// One web page at a time is handed to the desktop.
std::atomic<bool> g_webPageBusy{false};
// Guards the completion callback's reset of the busy flag together with WaitForWebPageThread's
// wait, so a reset between the waiter's check and its sleep cannot go unnoticed.
std::mutex g_webPageMutex;
std::condition_variable g_webPageDone;

}   // namespace

std::string ProductSiteUrl() { return std::string("https://") + kProductSiteHost + "/"; }

std::string DownloadPageUrl() { return ProductSiteUrl() + "updating.html?vers=" + UrlEncode("1.1") + "&sys=win64"; }

QRect FitAboutLogo(int dpi, int frameTop, int clientWidth)
{
    // The float product is truncated, not rounded: at 144 DPI, 401 becomes 601 and 251 becomes
    // 376.
    int width = static_cast<int>(static_cast<float>(kLogoWidth) * static_cast<float>(dpi) / 96.0f);
    int height = static_cast<int>(static_cast<float>(kLogoHeight) * static_cast<float>(dpi) / 96.0f);
    if (height >= frameTop) {
        TraceText("_LogoHeight>=ramkaRect_top");
        TraceText("\n");
        // One pixel less than frameTop keeps the logo above the frame.
        height = frameTop - 1;
        // 1.5976095 is 401 / 251, the logo's own ratio: a height of 200 gives a width of 319.
        width = static_cast<int>(static_cast<float>(height) * 1.5976095f);
    }
    if (width > clientWidth) {
        TraceText("_LogoWidthA>dWidth");
        TraceText("\n");
        width = clientWidth;
        // 0.62593514 is 251 / 401: a width of 300 gives a height of 187.
        height = static_cast<int>(static_cast<float>(width) * 0.62593514f);
    }
    // Centred across the client width, never left of 0; y centres the logo in the band between the
    // client top and frameTop.
    const int x = std::max(0, (clientWidth - width) / 2);
    int y = (frameTop - height) / 2;
    if (height > frameTop) {
        TraceText("_LogoHeightA > ramkaRect_top!!!");
        TraceText("\n");
        y = frameTop - height;
    }
    return QRect(x, y, width, height);
}

void CreateLinkFont(QFont& font, bool underline)
{
    // The cell height of "Mg" in the default GUI font, the face of the system font.
    const int cellHeight = QFontMetrics(QApplication::font()).size(Qt::TextSingleLine, QStringLiteral("Mg")).height();
    font = QFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    QFont probe = font;
    probe.setPixelSize(100);
    // Pixel size per unit of line height, measured on a 100-pixel probe. If the probe's line is
    // 117 pixels, a 16-pixel cell gives lround(16 * 100 / 117) = 14. The max(1, ...) keeps a zero
    // height from dividing and keeps the result from reaching zero.
    const double perCell = 100.0 / std::max(1, QFontMetrics(probe).height());
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(cellHeight * perCell))));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(underline);
    font.setStrikeOut(false);
}

// The size and id are copied into the state; kind stays 0, so nothing is drawn until SetLinkText
// runs.
ContainerLinkC::ContainerLinkC(QWidget* parent, int id, const QRect& geometry) : QWidget(parent)
{
    setObjectName(ControlName(id));
    setGeometry(geometry);
    // Mouse tracking delivers moves without a pressed button, which the cursor switch in
    // mouseMoveEvent needs.
    setMouseTracking(true);
    state_.width = geometry.width();
    state_.height = geometry.height();
    state_.id = id;
}

void ContainerLinkC::paintEvent(QPaintEvent*)
{
    // Only a text control (kind 5) with text is drawn; before SetLinkText, or with empty text, the
    // control stays unpainted.
    if (state_.kind != 5 || state_.text.empty())
        return;
    QPainter p(this);
    // The whole control is filled with the face colour saved for the dialog, or with its own
    // palette's window brush when g_about is null.
    p.fillRect(rect(), g_about ? g_about->face : palette().window());
    QFont textFont = font();
    QColor color = state_.link ? QColor(0, 0, 255) : QColor(0, 0, 0);
    if (g_about)
        textFont = state_.link ? g_about->plain : g_about->underlined;
    // A font set in the state overrides the About fonts, and a set colour overrides the blue or
    // black default.
    if (state_.font)
        textFont = *state_.font;
    if (state_.hasColor)
        color = state_.color;
    p.setFont(textFont);
    p.setPen(color);
    const QString text = QString::fromUtf8(state_.text);
    const QFontMetrics metrics(textFont);
    // Left-aligned text starts at x 0; otherwise it is centred, and text wider than the control
    // gets a negative x.
    const int x = state_.leftAlign ? 0 : (width() - metrics.horizontalAdvance(text)) / 2;
    // The baseline sits at half the spare height plus the ascent: a 20-pixel control with a
    // 16-pixel line of ascent 13 gets its baseline at y 15.
    const int y = (height() - metrics.height()) / 2 + metrics.ascent();
    p.drawText(x, y, text);
}

void ContainerLinkC::mouseMoveEvent(QMouseEvent* event)
{
    // The hand appears only over a link; over plain text the cursor reverts to the parent's.
    if (state_.link)
        setCursor(g_about ? g_about->hand : QCursor(Qt::PointingHandCursor));
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void ContainerLinkC::mousePressEvent(QMouseEvent* event)
{
    // A left click on a link is consumed here and reported with the control's id; any other click
    // goes on to QWidget.
    if (event->button() == Qt::LeftButton && state_.link) {
        emit command(state_.id);
        return;
    }
    QWidget::mousePressEvent(event);
}

LinkState* SetLinkText(QWidget* dialog, int id, const char* text, bool link, bool leftAlign)
{
    // qobject_cast yields null for a widget of another class, so a wrong id returns null without
    // touching anything.
    auto* control = qobject_cast<ContainerLinkC*>(FindControl<QWidget>(dialog, id));
    if (!control)
        return nullptr;
    LinkState& s = control->State();
    s.kind = 5;
    s.link = link;
    s.text = text ? text : "";
    s.leftAlign = leftAlign;
    // Any font and colour set earlier are dropped, so each call starts from the defaults.
    s.font.reset();
    s.color = QColor();
    s.hasColor = false;
    control->update();
    // The pointer lives as long as the control and lets the caller set a font or colour after this
    // call.
    return &s;
}

// The resources exist before the dialog is built and are released only after its scope ends, so
// every paint and mouse move of the link control finds them.
void AboutCommand(QWidget* mainWindow, const QPixmap& newVersionImage)
{
    if (!CanCreateDialog()) {
        TraceText("About: the dialog cannot be created\n");
        return;
    }
    auto resources = std::make_unique<AboutResources>();
    resources->face = QApplication::palette().window();
    CreateLinkFont(resources->underlined, true);
    CreateLinkFont(resources->plain, false);
    resources->hand = QCursor(Qt::PointingHandCursor);
    g_about = std::move(resources);
    {
        // RunDialog runs it modally; the inner block destroys the dialog and its link control
        // before g_about is reset.
        AboutDialog dialog(mainWindow, newVersionImage);
        RunDialog(dialog);
    }
    g_about.reset();
}

void OpenUrlInBrowser(const char* url, QWidget*)
{
    if (!url)
        return;
    // Taken here, on the caller's thread, so that two quick clicks cannot both hand a page over.
    bool idle = false;
    // The exchange succeeds only when the flag was false, setting it true in the same step; a
    // request arriving while it is true is dropped without any message.
    if (!g_webPageBusy.compare_exchange_strong(idle, true))
        return;
    // The callback clears the flag under g_webPageMutex and then wakes every waiter in
    // WaitForWebPageThread.
    OpenUrlInDesktop(url, [] {
        {
            std::lock_guard<std::mutex> lock(g_webPageMutex);
            g_webPageBusy = false;
        }
        g_webPageDone.notify_all();
    });
}

void OpenDownloadPage()
{
    // The URL is built once, on the first call, and kept for the rest of the run.
    static const std::string url = DownloadPageUrl();
    OpenUrlInBrowser(url.c_str(), nullptr);
}

bool WebPageBusy() { return g_webPageBusy.load(); }

bool WaitForWebPageThread(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_webPageMutex);
    // The predicate is tested under the lock before any wait, so an idle state returns true at
    // once; false means the limit passed with a page still being handed over.
    return g_webPageDone.wait_for(lock, limit, [] { return !g_webPageBusy.load(); });
}
