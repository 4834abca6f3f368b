#pragma once
// The window services of the running program, carried out on the main window's widgets.
// Any thread may call them: each call runs on the window thread and returns after it has
// been done. The object lives as long as the process, so a job that still holds it after
// the window has gone finds it: from then on every call does nothing (a question counts as
// not answered, a posted command is dropped) and nothing runs on the caller's thread.
#include <mutex>

#include "windowservices/WindowServices.h"

class MainWindow;

class MainWindowServices final : public WindowServices {
public:
    static MainWindowServices& Instance();

    // Window thread: the services act on this window, are installed as the program's, and
    // the window receives the posted commands.
    void Attach(MainWindow* window);
    // Window thread: no call reaches the window any more. Calls already on their way are
    // let through to the window thread (as do-nothing calls) while events keep flowing, for
    // at most a few seconds.
    void Detach();
    bool Attached() const;

    void EnableControls(bool enable) override;
    void SetStatusText(int part, const std::wstring& text) override;
    void SetProgressRange(int max) override;
    void SetProgressPos(int pos) override;
    void ShowProgress(bool visible) override;
    bool IsProgressVisible() override;
    void SetWindowTitle(const std::wstring& title) override;
    int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned) override;
    void PostCommand(int id) override;

private:
    MainWindowServices() = default;
    template <typename Fn>
    bool Call(Fn fn);   // false when no window took the call

    mutable std::mutex mutex_;
    MainWindow* window_ = nullptr;
    int inFlight_ = 0;
};
