#pragma once
// A window-services implementation for tests: records every call and answers
// message boxes from a queue (or with a default).
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "windowservices/WindowServices.h"

struct RecordedBox {
    std::wstring text;
    std::wstring caption;
    unsigned flags = 0;
    bool owned = false;
};

class RecordingServices : public WindowServices {
public:
    RecordingServices();             // installs itself
    ~RecordingServices() override;   // uninstalls

    void EnableControls(bool enable) override;
    void SetStatusText(int part, const std::wstring& text) override;
    void SetProgressRange(int max) override;
    void SetProgressPos(int pos) override;
    void ShowProgress(bool visible) override;
    bool IsProgressVisible() override;
    void SetWindowTitle(const std::wstring& title) override;
    int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned) override;
    void PostCommand(int id) override;

    // Answers for the next message boxes, in order; afterwards defaultAnswer.
    void Answer(int result);
    int defaultAnswer = IDOK;
    // Called with each box as it is shown, before it is answered (on the thread that shows it).
    std::function<void(const RecordedBox&)> onBox;
    // Called after each EnableControls is recorded, on the caller's thread (what the window
    // does the moment its controls change).
    std::function<void(bool enable)> onEnable;

    // What was asked (guarded by mutex for jobs on other threads).
    std::mutex mutex;
    std::vector<std::wstring> calls;   // one line per call, e.g. "status 4 Загружено"
    std::vector<RecordedBox> boxes;
    std::vector<int> posted;
    std::vector<bool> enableCalls;
    std::wstring status[6];
    std::wstring title;
    int progressMax = 100;
    int progressPos = 0;
    bool progressVisible = false;
    int maxProgressPos = 0;   // the highest position ever set

private:
    std::deque<int> answers_;
};
