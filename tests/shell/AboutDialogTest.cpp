// The About dialog: the logo's fit by DPI, the dialog as shown, the link control, web pages
// opened one at a time, and the update button (download page and update check).
#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dossierui/DialogTestSupport.h"
#include "dossierui/DialogHelpers.h"
#include "foundation/Helpers.h"
#include "shell/AboutDialog.h"
#include "shell/UpdateCheck.h"
#include "windowservices/Settings.h"
#include "support/RecordingServices.h"
#include "windowservices/ShellActions.h"

namespace {

using namespace std::chrono_literals;

// Builds a QString from a wide literal, so the tests can write the expected dialog texts as L"..."
// strings and compare them with the Qt widgets' texts.
QString QW(const wchar_t* text) { return QString::fromWCharArray(text); }

// The opener in place of the desktop's: records each URL; while held, the web-page thread
// stays inside it.
class RecordingOpener {
public:
    RecordingOpener()
    {
        // Each call appends the URL and wakes any waiter under the mutex, then waits on the same
        // condition variable until held_ is false. While Hold is in effect, the calling thread
        // therefore stays inside the opener.
        SetUrlOpener([this](const std::string& url) {
            std::unique_lock<std::mutex> lock(mutex_);
            urls_.push_back(url);
            cv_.notify_all();
            // The wait releases mutex_ while blocked, so Hold, Release, Urls and WaitWithEvents on
            // the test thread can still take the lock.
            cv_.wait(lock, [this] { return !held_; });
        });
    }
    ~RecordingOpener()
    {
        // Release comes first so that a thread still held can leave the opener. Only after that
        // thread has ended is the opener reset, so no call is left running into this object when
        // it is destroyed.
        Release();
        WaitForWebPageThread(10s);
        SetUrlOpener({});
    }
    // Only calls that reach the wait after this point are held; a call that already passed its
    // wait is not held.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        // Notifies after unlocking; the waiting opener rechecks held_ and returns once it is
        // false.
        cv_.notify_all();
    }
    // Waits until n URLs were opened (a hang guard, not a time limit on the work).
    bool WaitWithEvents(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is rechecked on each notify and returns false if fewer than n URLs arrived
        // within 10 s. For example, with one URL recorded, WaitWithEvents(2) waits until the next
        // push_back notifies.
        return cv_.wait_for(lock, 10s, [&] { return urls_.size() >= n; });
    }
    std::vector<std::string> Urls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, so the caller can read it while another thread
        // keeps appending.
        return urls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> urls_;
    // Read by the opener's wait predicate and written by Hold and Release, always under mutex_.
    bool held_ = false;
};

// A loopback update server for one request: keeps the request text and answers without
// a newer version.
class LoopbackServer {
public:
    LoopbackServer()
    {
        // Port 0 lets the system pick a free loopback port, which getsockname reads back. ok_
        // turns false at the first step that fails, and the serving thread starts either way.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        // A backlog of one: only one request is expected.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 1) == 0;
        socklen_t length = sizeof address;
        ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        // port_ means something only when ok_ is true; the test asserts Ok before using Port.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The listening socket is shut down and closed before the join, so that a Serve still
        // waiting in accept can return instead of keeping the join waiting.
        thread_.join();
    }
    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    // The request text once one came (empty after the hang guard).
    std::string Request() { return request_.get_future().wait_for(10s) == std::future_status::ready ? text_ : ""; }

private:
    void Serve()
    {
        // Accepts one connection only. If accept fails, the promise is fulfilled with text_ empty,
        // so Request returns an empty string at once.
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) {
            request_.set_value();
            return;
        }
        // A 10 s receive timeout: a client that stops sending ends the loop through recv failing
        // rather than blocking it forever.
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        // Reads until the blank line that closes the HTTP headers, appending one chunk at a time;
        // a request body is not read.
        while (text_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        // Connection: close with no Content-Length, so the body ends when the socket closes; the
        // zeros make the answer one without a newer version.
        const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nnewversion:0;newpresets:0;";
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
        // Set after text_ is complete and the client socket is closed, so Request reads the whole
        // text once the future is ready. Each path through Serve sets the promise exactly once.
        request_.set_value();
    }
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
    std::string text_;
    // Fulfilled by Serve; Request waits on its future before reading text_.
    std::promise<void> request_;
    std::thread thread_;
};

// Runs the About command with the steps; the steps must close the dialog.
void RunAbout(const std::function<void(QDialog*)>& steps, const QPixmap& newVersionImage = QPixmap())
{
    DialogScript script;
    script.Then(IDD_ABOUT, [&](QDialog* dlg) {
        // Waits for the dialog to become active so the key and mouse clicks in the steps reach it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg));
        steps(dlg);
    });
    // The picture defaults to a null pixmap; only the new-version test passes a real one.
    AboutCommand(nullptr, newVersionImage);
    EXPECT_TRUE(script.Done());
}

void ClickLink(QDialog* dlg)
{
    auto* link = Control<QWidget>(dlg, IDC_ABOUT_LINK);
    // Clicks 10 px from the left edge at mid-height, where the left-aligned link text begins.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(10, link->height() / 2));
}

// ---- The logo's place by DPI ----

TEST(AboutLogoTest, FitsByDpiAboveTheFrameAndInsideTheWidth)
{
    struct Case {
        int dpi, frameTop, clientWidth;
        QRect expected;
        const char* traced;   // null: no fitting trace
    };
    // Worked numbers: at 96 dpi the logo is 401x251 at (12,19), and at 192 dpi every value
    // doubles. At 192 dpi with width 700, 802 is too wide, so the logo takes x=0 and the full 700,
    // with its height scaled to 438. In the too-tall rows the height is the frame top minus one
    // (199), the width is scaled to match (317), and the logo is centred: (425-317)/2 = 54.
    const Case cases[] = {
        {96, 290, 425, QRect(12, 19, 401, 251), nullptr},
        {192, 580, 850, QRect(24, 39, 802, 502), nullptr},
        {192, 580, 700, QRect(0, 71, 700, 438), "_LogoWidthA>dWidth\n"},
        // Too tall for the space above the frame: one pixel less than the frame top.
        {96, 200, 425, QRect(54, 0, 317, 199), "_LogoHeight>=ramkaRect_top\n"},
        {144, 376, 637, QRect(19, 0, 599, 375), "_LogoHeight>=ramkaRect_top\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, frame " << c.frameTop << ", width " << c.clientWidth);
        // LogMark keeps the log position, so Since returns only what this one FitAboutLogo call
        // wrote. Rows with traced null must write no "_Logo" line at all.
        LogMark log;
        EXPECT_EQ(FitAboutLogo(c.dpi, c.frameTop, c.clientWidth), c.expected);
        const std::string written = log.Since();
        if (c.traced)
            EXPECT_NE(written.find(c.traced), std::string::npos) << written;
        else
            EXPECT_EQ(written.find("_Logo"), std::string::npos) << written;
    }
}

// ---- The dialog ----

TEST(AboutDialogTest, ShowsLogoNameVersionAndLink)
{
    // Installed only to record: showing the dialog and closing it with Enter must open no page.
    RecordingOpener opener;
    RunAbout([](QDialog* dlg) {
        EXPECT_EQ(dlg->windowTitle(), QW(L"О программе"));
        EXPECT_EQ(Control<QLabel>(dlg, IDC_ABOUT_VERSION)->text(), "1.1 (64 Bit)");
        bool name = false, version = false;
        for (const QLabel* label : dlg->findChildren<QLabel*>()) {
            name = name || label->text() == "Velmora";
            version = version || label->text() == QW(L"Версия:");
        }
        EXPECT_TRUE(name);
        EXPECT_TRUE(version);
        EXPECT_EQ(Control<QPushButton>(dlg, IDC_ABOUT_UPDATE)->text(), QW(L"Проверить обновления"));
        // 2 is the id of the close button in this dialog.
        EXPECT_EQ(Control<QPushButton>(dlg, 2)->text(), QW(L"Закрыть"));
        // No picture on the update button here, since RunAbout passes a null pixmap.
        EXPECT_TRUE(Control<QPushButton>(dlg, IDC_ABOUT_UPDATE)->icon().isNull());
        const std::pair<int, const wchar_t*> tips[] = {{IDC_ABOUT_LINK, L"Посетите сайт разработчика"},
                                                       {IDC_ABOUT_UPDATE, L"Загрузить самую свежую версию приложения"},
                                                       {2, L"Закрыть окно"}};
        // contains, not equality: a tooltip with extra text still passes.
        for (const auto& [id, tip] : tips)
            EXPECT_TRUE(Control<QWidget>(dlg, id)->toolTip().contains(QW(tip))) << id;

        // The link: the site's host, left-aligned, a link.
        auto* link = qobject_cast<ContainerLinkC*>(Control<QWidget>(dlg, IDC_ABOUT_LINK));
        ASSERT_NE(link, nullptr);
        EXPECT_STREQ(link->metaObject()->className(), "ContainerLinkC");
        const LinkState& s = link->State();
        EXPECT_EQ(s.text, kProductSiteHost);
        EXPECT_EQ(s.kind, 5);
        EXPECT_TRUE(s.link);
        EXPECT_TRUE(s.leftAlign);
        EXPECT_EQ(s.id, IDC_ABOUT_LINK);
        // The width and height the link keeps in its state must match the widget's real size.
        EXPECT_EQ(QSize(s.width, s.height), link->size());

        // The logo lies where the fit puts it: drawn inside, the face colour just outside.
        const QRect frame = Control<QWidget>(dlg, IDC_ABOUT_FRAME)->geometry();
        // Recomputes the fit from the dialog's own DPI, frame top and width, so the pixel checks
        // follow the layout rather than fixed coordinates.
        const QRect logo = FitAboutLogo(dlg->logicalDpiY(), frame.top(), dlg->width());
        ASSERT_TRUE(logo.isValid());
        EXPECT_EQ(logo.size(), QSize(401, 251));   // the offscreen screen has 96 DPI
        const QImage shot = dlg->grab().toImage();
        const QColor face = dlg->palette().color(QPalette::Window);
        // Samples 3 px inside two opposite corners, which must differ from the face colour, and 3
        // px outside to the left and below, which must equal it. A logo shifted or scaled by a few
        // pixels fails.
        EXPECT_NE(shot.pixelColor(logo.topLeft() + QPoint(3, 3)), face);
        EXPECT_NE(shot.pixelColor(logo.bottomRight() - QPoint(3, 3)), face);
        EXPECT_EQ(shot.pixelColor(logo.left() - 3, logo.center().y()), face);
        EXPECT_EQ(shot.pixelColor(logo.center().x(), logo.bottom() + 3), face);
        // The link is drawn in blue on the face colour.
        const QImage linkShot = link->grab().toImage();
        bool blue = false;
        // Scans pixels until the first pure blue one; the loops stop as soon as it is found.
        for (int x = 0; x < linkShot.width() && !blue; ++x)
            for (int y = 0; y < linkShot.height() && !blue; ++y)
                blue = linkShot.pixelColor(x, y) == QColor(0, 0, 255);
        EXPECT_TRUE(blue);
        SaveShot(dlg, "about-dialog");

        // Enter is the close button.
        QTest::keyClick(dlg, Qt::Key_Return);
    });
    EXPECT_TRUE(opener.Urls().empty());
}

TEST(AboutDialogTest, LinkTextOnlyForLinkControls)
{
    RunAbout([](QDialog* dlg) {
        // SetLinkText returns null for a control that is not a link and for an id with no control;
        // for the link it returns the state it changed.
        EXPECT_EQ(SetLinkText(dlg, IDC_ABOUT_UPDATE, "x", true, false), nullptr);   // a button
        EXPECT_EQ(SetLinkText(dlg, 4242, "x", true, false), nullptr);               // no control
        LinkState* s = SetLinkText(dlg, IDC_ABOUT_LINK, "plain text", false, false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->text, "plain text");
        EXPECT_FALSE(s->link);
        EXPECT_FALSE(s->leftAlign);
        // After this call with both flags false, neither a font nor a colour remains set.
        EXPECT_FALSE(s->font.has_value());
        EXPECT_FALSE(s->hasColor);
        QTest::keyClick(dlg, Qt::Key_Escape);
    });
}

TEST(AboutDialogTest, NewVersionPictureOnTheUpdateButton)
{
    QPixmap image(24, 24);
    image.fill(Qt::red);
    struct Case {
        unsigned char newVersion;
        bool withImage;
        bool shown;
    };
    // The picture shows only when the server reported a new version and a non-null image was
    // passed; if either is missing, the icon stays null.
    const Case cases[] = {{1, true, true}, {0, true, false}, {1, false, false}};
    for (const Case& c : cases) {
        _NewVersionOnServer = c.newVersion;
        RunAbout(
            [&](QDialog* dlg) {
                EXPECT_EQ(!Control<QPushButton>(dlg, IDC_ABOUT_UPDATE)->icon().isNull(), c.shown)
                    << int(c.newVersion) << " " << c.withImage;
                if (c.shown)
                    SaveShot(dlg, "about-dialog-new-version");
                QTest::keyClick(dlg, Qt::Key_Escape);
            },
            c.withImage ? image : QPixmap());
    }
    // Reset, since this is global state and later tests expect no new version.
    _NewVersionOnServer = 0;
}

// ---- Web pages ----

TEST(AboutDialogTest, LinkOpensTheSiteOnePageAtATime)
{
    RecordingOpener opener;
    // Held before the first click, so the second click comes while the first page is still being
    // handed over.
    opener.Hold();
    RunAbout([&](QDialog* dlg) {
        ClickLink(dlg);
        ASSERT_TRUE(opener.WaitWithEvents(1));
        EXPECT_TRUE(WebPageBusy());
        // The page is still being handed over: this click opens nothing.
        ClickLink(dlg);
        opener.Release();
        // Once the thread has ended, WebPageBusy no longer refuses clicks, so the third click
        // opens the page again.
        ASSERT_TRUE(WaitForWebPageThread(10s));
        EXPECT_EQ(opener.Urls().size(), 1u);
        // Once it was handed over, the next click opens the page again.
        ClickLink(dlg);
        ASSERT_TRUE(opener.WaitWithEvents(2));
        ASSERT_TRUE(WaitForWebPageThread(10s));
        QTest::keyClick(dlg, Qt::Key_Escape);
    });
    EXPECT_EQ(opener.Urls(), std::vector<std::string>(2, "https://www.korvanta.example/"));
    EXPECT_EQ(ProductSiteUrl(), "https://www.korvanta.example/");
}

// No browser answers: a box gives the page's address, so that the user can go there by hand.
TEST(AboutDialogTest, PageTheDesktopCannotOpenIsNamedInABox)
{
    RecordingServices services;
    const std::filesystem::path opener = std::filesystem::path(WideToUtf8(GetTempFolder())) / "failing-opener";
    std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // The launcher is a script that exits with 3, so opening the page fails; owner_all above makes
    // it executable.
    SetDesktopLauncher(opener.string());
    RunAbout([&](QDialog* dlg) {
        ClickLink(dlg);
        ASSERT_TRUE(WaitForWebPageThread(10s));
        // The box may come after the thread has ended, so the test polls for up to 10 s while
        // letting Qt events run, and stops at the first recorded box.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(services.mutex);
                if (!services.boxes.empty())
                    break;
            }
            QTest::qWait(10);
        }
        QTest::keyClick(dlg, Qt::Key_Escape);
    });
    // Reset so that later tests use the default launcher.
    SetDesktopLauncher("");
    std::lock_guard<std::mutex> lock(services.mutex);
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_EQ(services.boxes[0].text, std::wstring(kCannotOpenPage) + L"\nhttps://www.korvanta.example/");
    EXPECT_EQ(services.boxes[0].flags, static_cast<unsigned>(MB_ICONWARNING));
}

TEST(AboutDialogTest, UpdateButtonOpensTheDownloadPageAndChecksForUpdates)
{
    LoopbackServer server;
    ASSERT_TRUE(server.Ok());
    // Points the update check at the loopback server's port.
    Persistent_SaveText(kValueUpdateServer, L"127.0.0.1:" + std::to_wstring(server.Port()));
    RecordingOpener opener;
    _UpdateCheckStarted = 1;   // the check of the start has run already
    // Taken before the click, so Since covers what the update check logs.
    LogMark log;

    RunAbout([&](QDialog* dlg) {
        // One click does both things checked below: it opens the download page and sends a request
        // to the loopback server.
        Click(dlg, IDC_ABOUT_UPDATE);
        ASSERT_TRUE(opener.WaitWithEvents(1));
        QTest::keyClick(dlg, Qt::Key_Escape);
    });

    EXPECT_EQ(opener.Urls(),
              std::vector<std::string>{"https://www.korvanta.example/updating.html?vers=1%2E1&sys=win64"});
    EXPECT_EQ(DownloadPageUrl(), "https://www.korvanta.example/updating.html?vers=1%2E1&sys=win64");
    // Waits up to 10 s for the server's promise; the result is empty if no request came.
    const std::string request = server.Request();
    // Only the request line is compared, up to the first CRLF.
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /RegServer/updates/KTQ/getupdates.php?request=checkupdates&sys=win64&os=Win&vers=1%2E1 HTTP/1.1");
    EXPECT_NE(log.Since().find("before Launch Check Updates\n"), std::string::npos);
    StopUpdateCheck();
    EXPECT_FALSE(UpdateCheckRunning());
    // Cleared so that later tests do not reach the loopback address.
    Persistent_SaveText(kValueUpdateServer, L"");
}

}   // namespace
