// The window services of the running program, carried out on the main window's widgets.
#include "shell/MainWindowServices.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>

#include "shell/MainWindow.h"
#include "windowservices/PostedCommands.h"
#include "windowservices/WindowThread.h"
#include "windowservicesui/MessageBoxQt.h"

namespace {

constexpr auto kDetachLimit = std::chrono::seconds(5);

}   // namespace

MainWindowServices& MainWindowServices::Instance()
{
    // Never destroyed: a job that outlives the window (and main) may still call it.
    static MainWindowServices* instance = new MainWindowServices;
    return *instance;
}

void MainWindowServices::Attach(MainWindow* window)
{
    CheckWindowThread("MainWindowServices::Attach");
    {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    SetCommandReceiver(window);
    SetWindowServices(this);
}

void MainWindowServices::Detach()
{
    CheckWindowThread("MainWindowServices::Detach");
    {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }
    SetCommandReceiver(nullptr);
    if (GetWindowServices() == this)
        SetWindowServices(nullptr);
    // A call that passed the gate before it closed is a queued call for this thread; let it
    // run (it now finds no window) so that its caller is not left waiting.
    const auto end = std::chrono::steady_clock::now() + kDetachLimit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (inFlight_ == 0)
                break;
        }
        if (std::chrono::steady_clock::now() > end)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

bool MainWindowServices::Attached() const
{
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
}

template <typename Fn>
bool MainWindowServices::Call(Fn fn)
{
    {
        std::lock_guard lock(mutex_);
        if (!window_)
            return false;
        ++inFlight_;
    }
    struct Leave {
        MainWindowServices& self;
        ~Leave()
        {
            std::lock_guard lock(self.mutex_);
            --self.inFlight_;
        }
    } leave{*this};
    bool taken = false;
    RunOnWindowThread([&] {
        // The window is destroyed on this thread, after the gate closed: what is read here
        // stays valid for the call.
        MainWindow* window = nullptr;
        {
            std::lock_guard lock(mutex_);
            window = window_;
        }
        if (!window)
            return;
        fn(*window);
        taken = true;
    });
    return taken;
}

void MainWindowServices::EnableControls(bool enable)
{
    Call([enable](MainWindow& w) { w.EnableControlsNow(enable); });
}

void MainWindowServices::SetStatusText(int part, const std::wstring& text)
{
    Call([part, &text](MainWindow& w) { w.SetStatusTextNow(part, text); });
}

void MainWindowServices::SetProgressRange(int max)
{
    Call([max](MainWindow& w) { w.SetProgressRangeNow(max); });
}

void MainWindowServices::SetProgressPos(int pos)
{
    Call([pos](MainWindow& w) { w.SetProgressPosNow(pos); });
}

void MainWindowServices::ShowProgress(bool visible)
{
    Call([visible](MainWindow& w) { w.ShowProgressNow(visible); });
}

bool MainWindowServices::IsProgressVisible()
{
    bool visible = false;
    Call([&visible](MainWindow& w) { visible = w.IsProgressVisibleNow(); });
    return visible;
}

void MainWindowServices::SetWindowTitle(const std::wstring& title)
{
    Call([&title](MainWindow& w) { w.SetWindowTitleNow(title); });
}

int MainWindowServices::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned)
{
    int answer = UnansweredBox(flags);
    Call([&](MainWindow& w) { answer = ShowQtMessageBox(owned ? &w : nullptr, text, caption, flags); });
    return answer;
}

void MainWindowServices::PostCommand(int id)
{
    // Queued under the receiver's own lock: it cannot go away meanwhile.
    PostCommandToReceiver(id);
}
