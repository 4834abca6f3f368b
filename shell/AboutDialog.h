#pragma once
// The About dialog: the program's logo, its name and version, a link to the product web
// site and a button that opens the download page and starts an update check. Also the
// link control "ContainerLinkC" and the opening of web pages in the desktop's browser,
// one at a time.
#include <chrono>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QRect>
#include <QWidget>

class QPixmap;

// Ids of the dialog and its controls (object names of the controls).
enum AboutDialogControl : int {
    IDD_ABOUT = 156,
    IDC_ABOUT_VERSION = 674,
    IDC_ABOUT_UPDATE = 1003,
    IDC_ABOUT_LINK = 1004,
    IDC_ABOUT_FRAME = 1171,
};

// The logo's own size in pixels (at 96 DPI).
inline constexpr int kLogoWidth = 401;
inline constexpr int kLogoHeight = 251;
inline constexpr const char* kAboutVersionText = "1.1 (64 Bit)";
// The product web site (the developer's): its host name is also the link's text. The site is
// outside the program; the reserved ".example" domain stands for it.
inline constexpr const char* kProductSiteHost = "www.korvanta.example";
std::string ProductSiteUrl();    // the site's root page
std::string DownloadPageUrl();   // "updating.html" with the version and system in the query

// The About command: makes the link control's fonts, colours and cursor, runs the dialog
// modally over the main window and releases them. The new-version picture goes beside the
// update button's text when the update check of this run reported a newer version.
void AboutCommand(QWidget* mainWindow, const QPixmap& newVersionImage);

// Where the logo is drawn in the dialog's client area: its size follows the vertical DPI,
// then shrinks to stay above the frame at frameTop and inside clientWidth, keeping its
// proportions; centred in the width and in the space above the frame.
QRect FitAboutLogo(int dpi, int frameTop, int clientWidth);

// The link control's font: the height of the default GUI font, the system font's face,
// normal weight, underlined as asked.
void CreateLinkFont(QFont& font, bool underline);

// State of a "ContainerLinkC" control, owned by the control.
struct LinkState {
    std::string text;   // UTF-8
    int kind = 0;       // 5: a text control
    bool link = false;
    bool leftAlign = false;
    int width = 0;   // the client size at creation
    int height = 0;
    int id = 0;                  // the control id, taken at creation
    std::optional<QFont> font;   // none: the About fonts
    QColor color;
    bool hasColor = false;
};

// The link control: draws its text (a link in blue), shows the hand cursor over a link and
// sends its id to the parent when a link is clicked.
class ContainerLinkC : public QWidget {
    Q_OBJECT
public:
    ContainerLinkC(QWidget* parent, int id, const QRect& geometry);
    LinkState& State() { return state_; }

signals:
    // The link was clicked: the parent's command with the control's id.
    void command(int id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    LinkState state_;
};

// Configures the "ContainerLinkC" control of the dialog with that id; null when there is
// no such control or it is of another class.
LinkState* SetLinkText(QWidget* dialog, int id, const char* text, bool link, bool leftAlign);

// Opens the URL in the desktop's browser through the desktop's actions (OpenUrlInDesktop,
// windowservices/ShellActions.h, whose opener tests replace with SetUrlOpener). While a page is
// still being handed to the desktop, further requests are dropped. The window is not needed on
// this desktop and may be null.
void OpenUrlInBrowser(const char* url, QWidget* window);
// Opens the download page (DownloadPageUrl).
void OpenDownloadPage();
// True while a web page is being handed to the desktop.
bool WebPageBusy();
// Shutdown: waits at most limit for the page being handed over; true when none is.
bool WaitForWebPageThread(std::chrono::milliseconds limit);
