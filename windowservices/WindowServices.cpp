// The window services that the logic calls, and the installed implementation.
#include "windowservices/WindowServices.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include "windowservices/WindowThread.h"

std::wstring _AppTitle = L"Velmora";

namespace {
std::atomic<WindowServices*> g_services{nullptr};

// What the progress bar shows, as far as these functions set it, so that a step that
// changes nothing visible does not reach the window at all.
constexpr std::int64_t kShownSteps = 100;   // the bar shows whole per cent
struct ShownProgress {
    std::mutex mutex;
    WindowServices* services = nullptr;
    int max = -1;
    int pos = -1;
    int visible = -1;   // -1 unknown
};
ShownProgress g_shown;

// The bar's range is a 16-bit count, as the platform's range message carries it: a
// larger maximum is clamped to 65535 and the position scaled with it, so that a
// dossier of more elements still moves the bar from empty to full.
constexpr int kMaxProgressRange = 65535;
void FitProgressRange(int& pos, int& max)
{
    if (max > kMaxProgressRange) {
        pos = static_cast<int>(static_cast<std::int64_t>(pos) * kMaxProgressRange / max);
        max = kMaxProgressRange;
    } else if (max < 0) {
        max = 0;
    }
}

std::int64_t Shown(int pos, int max) { return max > 0 ? static_cast<std::int64_t>(pos) * kShownSteps / max : pos; }

// Records what a full call sets (range, position, visibility; -1 leaves a value unknown).
void Remember(WindowServices* s, int max, int pos, int visible)
{
    std::lock_guard<std::mutex> lock(g_shown.mutex);
    g_shown.services = s;
    g_shown.max = max;
    g_shown.pos = pos;
    g_shown.visible = visible;
}
}   // namespace

void SetWindowServices(WindowServices* services)
{
    g_services = services;
    Remember(nullptr, -1, -1, -1);
}
WindowServices* GetWindowServices() { return g_services; }

void EnableControls(bool enable)
{
    if (WindowServices* s = g_services)
        s->EnableControls(enable);
}

void SetStatusText(int part, const std::wstring& text)
{
    if (WindowServices* s = g_services)
        s->SetStatusText(part, text);
}

namespace {
// While texts keep coming, the window takes them at most once per interval: a job that changes
// the count with every document would else wake the window thread for every one.
constexpr std::chrono::milliseconds kLatestInterval{40};

struct LatestTexts {
    std::mutex mutex;
    std::map<int, std::wstring> pending;
    bool posted = false;   // a showing is queued, or the interval after one runs
};
LatestTexts& Latest()
{
    static LatestTexts* latest = new LatestTexts;   // queued calls may run while the process exits
    return *latest;
}

// Shows what is pending (window thread); false when nothing was.
bool ShowPending()
{
    std::map<int, std::wstring> texts;
    {
        LatestTexts& l = Latest();
        std::lock_guard<std::mutex> lock(l.mutex);
        texts.swap(l.pending);
    }
    for (const auto& [p, t] : texts)
        SetStatusText(p, t);
    return !texts.empty();
}

// Ends the interval after a showing: texts that came during it are shown and another interval
// begins; with none, the next text is posted again.
void EndLatestInterval()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app && ShowPending()) {
        QTimer::singleShot(kLatestInterval, app, EndLatestInterval);
        return;
    }
    LatestTexts& l = Latest();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.pending.empty() || !app) {
        l.posted = false;
        return;
    }
    // A text came between the showing and the lock: its own interval shows it.
    QTimer::singleShot(kLatestInterval, app, EndLatestInterval);
}
}   // namespace

void SetStatusTextLatest(int part, const std::wstring& text)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || IsWindowThread()) {
        SetStatusText(part, text);
        return;
    }
    LatestTexts& latest = Latest();
    {
        std::lock_guard<std::mutex> lock(latest.mutex);
        latest.pending[part] = text;
        if (latest.posted)
            return;
        latest.posted = true;
    }
    QMetaObject::invokeMethod(
        app,
        [] {
            ShowPending();
            if (QCoreApplication* a = QCoreApplication::instance())
                QTimer::singleShot(kLatestInterval, a, EndLatestInterval);
        },
        Qt::QueuedConnection);
}

void ShowLatestStatusTexts()
{
    if (IsWindowThread())
        ShowPending();
}

void ProgressStart(int max, const wchar_t* text)
{
    WindowServices* s = g_services;
    if (!s)
        return;
    int pos = 0;
    FitProgressRange(pos, max);
    s->SetProgressRange(max);
    s->SetProgressPos(0);
    if (text)
        s->SetStatusText(SB_PART_OPERATION, text);
    s->ShowProgress(false);
    Remember(s, max, 0, 0);
}

void ProgressStep(int pos, int max)
{
    WindowServices* s = g_services;
    if (!s)
        return;
    const bool moved = pos != 0;   // shown while the caller's position is not 0, scaled or not
    FitProgressRange(pos, max);
    bool setRange = true, setPos = true, queryVisible = true;
    int visible = -1;
    {
        std::lock_guard<std::mutex> lock(g_shown.mutex);
        if (g_shown.services == s) {
            setRange = g_shown.max != max;
            // The last step is always shown exactly.
            setPos = setRange || g_shown.pos < 0 ||
                     (pos != g_shown.pos && (pos == max || Shown(pos, max) != Shown(g_shown.pos, max)));
            queryVisible = g_shown.visible < 0;
            visible = g_shown.visible;
        }
        if (!queryVisible && !setPos && !setRange && moved == (visible == 1))
            return;
    }
    if (setRange)
        s->SetProgressRange(max);
    if (setPos)
        s->SetProgressPos(pos);
    if (queryVisible)
        visible = s->IsProgressVisible() ? 1 : 0;
    if (moved && visible == 0) {
        s->ShowProgress(true);
        visible = 1;
    } else if (!moved && visible == 1) {
        s->ShowProgress(false);
        visible = 0;
    }
    std::lock_guard<std::mutex> lock(g_shown.mutex);
    g_shown.services = s;
    g_shown.max = max;
    if (setPos)
        g_shown.pos = pos;
    g_shown.visible = visible;
}

void ProgressFull(const wchar_t* text)
{
    WindowServices* s = g_services;
    if (!s)
        return;
    s->SetProgressRange(100);
    s->SetProgressPos(100);
    s->SetStatusText(SB_PART_OPERATION, text ? text : L"");
    s->ShowProgress(true);
    Remember(s, 100, 100, 1);
}

void ProgressEnd()
{
    WindowServices* s = g_services;
    if (!s)
        return;
    s->SetProgressRange(100);
    s->SetProgressPos(0);
    s->SetStatusText(SB_PART_OPERATION, L"");
    s->ShowProgress(false);
    Remember(s, 100, 0, 0);
}

void SetMainWindowTitle(const std::wstring& title)
{
    if (WindowServices* s = g_services)
        s->SetWindowTitle(title);
}

int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned)
{
    if (WindowServices* s = g_services)
        return s->MessageBox(text, caption, flags, owned);
    return UnansweredBox(flags);
}

int UnansweredBox(unsigned flags)
{
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

int AppMessageBox(const std::wstring& text, unsigned flags, bool owned)
{
    return ShowMessageBox(text, _AppTitle, flags, owned);
}

void PostMainWindowCommand(int id)
{
    if (WindowServices* s = g_services)
        s->PostCommand(id);
}
