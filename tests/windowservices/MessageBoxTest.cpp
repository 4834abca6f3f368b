// Message boxes over QMessageBox: buttons, icons and results of the flags, the default button, a
// box asked from a worker, the owner.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>

#include "support/EventWait.h"
#include "windowservices/WindowServices.h"
#include "windowservicesui/MessageBoxQt.h"

namespace {

// How BoxAnswerer dismisses a box: clicking a chosen button, pressing Escape, or closing the
// window.
enum class Act { Click, Escape, Close };

// What the box looked like when it was found. found also limits the answerer to a single capture.
struct SeenBox {
    bool found = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool onWindowThread = false;
};

// Answers the next box that turns up on the window thread and remembers how it looked.
class BoxAnswerer {
public:
    // Polls every 10 ms through a timer it owns. Ticks arrive only while the thread's event loop
    // turns, as it does inside the modal box, and they stop when the answerer is destroyed.
    BoxAnswerer(Act act, QMessageBox::StandardButton button, SeenBox& seen) : act_(act), button_(button), seen_(seen)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(10);
    }

private:
    void Poll()
    {
        // Only a QMessageBox that is the active modal widget is taken; anything else waits for the
        // next tick.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen_.found)
            return;
        seen_.found = true;
        seen_.title = box->windowTitle();
        seen_.text = box->text();
        seen_.icon = box->icon();
        seen_.buttons = box->standardButtons();
        // defaultButton() gives a button pointer, which standardButton turns back into the enum
        // for comparison; a box with no default gives NoButton.
        seen_.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
        seen_.onWindowThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        // Stopped before the box is answered, so no later tick finds this box, or a following one,
        // and answers it again.
        timer_.stop();
        switch (act_) {
        case Act::Click: box->button(button_)->click(); break;
        case Act::Escape: QTest::keyClick(box, Qt::Key_Escape); break;
        case Act::Close: box->close(); break;
        }
    }

    Act act_;
    QMessageBox::StandardButton button_;
    SeenBox& seen_;
    QTimer timer_;
};

struct BoxCase {
    const char* name;
    unsigned flags;
    Act act;
    QMessageBox::StandardButton button;   // for Click
    int expected;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
};

// Each flag value must give its buttons and icon. Dismissing without a button maps to the box's
// escape choice: IDOK for MB_OK, IDCANCEL where Cancel exists, and IDNO for a plain Yes/No box.
TEST(QtMessageBox, FlagsGiveButtonsIconsAndResults)
{
    using SB = QMessageBox;
    const BoxCase cases[] = {
        {"ok clicked", MB_OK | MB_ICONERROR, Act::Click, SB::Ok, IDOK, SB::Ok, SB::Critical},
        {"ok escaped", MB_OK | MB_ICONINFORMATION, Act::Escape, SB::NoButton, IDOK, SB::Ok, SB::Information},
        {"ok closed", MB_OK, Act::Close, SB::NoButton, IDOK, SB::Ok, SB::NoIcon},
        {"okcancel ok", MB_OKCANCEL | MB_ICONWARNING, Act::Click, SB::Ok, IDOK, SB::Ok | SB::Cancel, SB::Warning},
        {"okcancel cancel", MB_OKCANCEL, Act::Click, SB::Cancel, IDCANCEL, SB::Ok | SB::Cancel, SB::NoIcon},
        {"okcancel escaped", MB_OKCANCEL | MB_ICONQUESTION, Act::Escape, SB::NoButton, IDCANCEL, SB::Ok | SB::Cancel,
         SB::Question},
        {"yesno yes", MB_YESNO | MB_ICONQUESTION, Act::Click, SB::Yes, IDYES, SB::Yes | SB::No, SB::Question},
        {"yesno no", MB_YESNO, Act::Click, SB::No, IDNO, SB::Yes | SB::No, SB::NoIcon},
        {"yesno escaped", MB_YESNO | MB_ICONWARNING, Act::Escape, SB::NoButton, IDNO, SB::Yes | SB::No, SB::Warning},
        {"yesno closed", MB_YESNO, Act::Close, SB::NoButton, IDNO, SB::Yes | SB::No, SB::NoIcon},
        {"yesnocancel yes", MB_YESNOCANCEL, Act::Click, SB::Yes, IDYES, SB::Yes | SB::No | SB::Cancel, SB::NoIcon},
        {"yesnocancel no", MB_YESNOCANCEL | MB_ICONQUESTION, Act::Click, SB::No, IDNO, SB::Yes | SB::No | SB::Cancel,
         SB::Question},
        {"yesnocancel cancel", MB_YESNOCANCEL, Act::Click, SB::Cancel, IDCANCEL, SB::Yes | SB::No | SB::Cancel,
         SB::NoIcon},
        {"yesnocancel escaped", MB_YESNOCANCEL, Act::Escape, SB::NoButton, IDCANCEL, SB::Yes | SB::No | SB::Cancel,
         SB::NoIcon},
        {"yesnocancel closed", MB_YESNOCANCEL | MB_ICONERROR, Act::Close, SB::NoButton, IDCANCEL,
         SB::Yes | SB::No | SB::Cancel, SB::Critical},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        SeenBox seen;
        BoxAnswerer answerer(c.act, c.button, seen);
        // The same title and two-line text for every case, with no owner; both are read back from
        // the box.
        const int result = ShowQtMessageBox(nullptr, L"Сохранить изменения?\nПроект изменен.", L"Velmora", c.flags);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(seen.buttons, c.buttons);
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.title, QStringLiteral("Velmora"));
        EXPECT_EQ(seen.text, QStringLiteral("Сохранить изменения?\nПроект изменен."));
    }
}

// For every button set, the first button (Ok or Yes) is the default.
TEST(QtMessageBox, FirstButtonIsTheDefault)
{
    const struct {
        unsigned flags;
        QMessageBox::StandardButton first;
    } cases[] = {{MB_OK, QMessageBox::Ok},
                 {MB_OKCANCEL, QMessageBox::Ok},
                 {MB_YESNO, QMessageBox::Yes},
                 {MB_YESNOCANCEL, QMessageBox::Yes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        SeenBox seen;
        // Escape answers without clicking, so the default button is read before anything changes
        // it.
        BoxAnswerer answerer(Act::Escape, QMessageBox::NoButton, seen);
        ShowQtMessageBox(nullptr, L"?", L"t", c.flags);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.defaultButton, c.first);
    }
}

// The box is asked for from a plain std::thread. The test thread turns events in WaitWithEvents,
// so the box can be shown and answered there, and the worker gets the clicked No.
TEST(QtMessageBox, BoxAskedFromAWorkerIsShownOnWindowThread)
{
    SeenBox seen;
    BoxAnswerer answerer(Act::Click, QMessageBox::No, seen);
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = ShowQtMessageBox(nullptr, L"Прервать?", L"Velmora", MB_YESNO | MB_ICONQUESTION);
        done = true;
    });
    const bool finished = WaitWithEvents([&] { return done.load(); });
    // Joined before finished is checked, so a failed wait does not leave a joinable std::thread
    // behind.
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(seen.found);
    EXPECT_TRUE(seen.onWindowThread);
    EXPECT_EQ(result.load(), IDNO);
}

TEST(QtMessageBox, BoxHasItsOwnerOrNone)
{
    QWidget owner;
    // First with an owner widget, then with none.
    for (QWidget* expected : {static_cast<QWidget*>(&owner), static_cast<QWidget*>(nullptr)}) {
        bool found = false;
        // A placeholder address unlike both expected values, so a parent never read from a box
        // cannot pass the compare.
        QWidget* parent = reinterpret_cast<QWidget*>(&found);
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                found = true;
                parent = b->parentWidget();
                timer.stop();
                b->button(QMessageBox::Ok)->click();
            }
        });
        timer.start(10);
        // Ok is clicked, so the call must return IDOK in both rounds.
        EXPECT_EQ(ShowQtMessageBox(expected, L"x", L"y", MB_OK), IDOK);
        ASSERT_TRUE(found);
        EXPECT_EQ(parent, expected);
    }
}

}   // namespace
