// The recording window services of the tests.
#include "RecordingServices.h"

#include <string>

RecordingServices::RecordingServices() { SetWindowServices(this); }
RecordingServices::~RecordingServices()
{
    // Uninstalls only if still installed, so an instance that replaced this one stays in place.
    if (GetWindowServices() == this)
        SetWindowServices(nullptr);
}

void RecordingServices::EnableControls(bool enable)
{
    {
        std::lock_guard lock(mutex);
        enableCalls.push_back(enable);
        calls.push_back(enable ? L"enable" : L"disable");
    }
    // onEnable runs after the lock is released, so it may call other recording methods without
    // deadlocking on the non-recursive mutex.
    if (onEnable)
        onEnable(enable);
}

void RecordingServices::SetStatusText(int part, const std::wstring& text)
{
    std::lock_guard lock(mutex);
    // Parts outside 0 to 5 are logged in calls but not stored, since status has six slots.
    if (part >= 0 && part < 6)
        status[part] = text;
    calls.push_back(L"status " + std::to_wstring(part) + L" " + text);
}

void RecordingServices::SetProgressRange(int max)
{
    std::lock_guard lock(mutex);
    progressMax = max;
}

void RecordingServices::SetProgressPos(int pos)
{
    std::lock_guard lock(mutex);
    progressPos = pos;
    if (pos > maxProgressPos)
        maxProgressPos = pos;
}

void RecordingServices::ShowProgress(bool visible)
{
    std::lock_guard lock(mutex);
    progressVisible = visible;
    calls.push_back(visible ? L"progress shown" : L"progress hidden");
}

bool RecordingServices::IsProgressVisible()
{
    std::lock_guard lock(mutex);
    return progressVisible;
}

void RecordingServices::SetWindowTitle(const std::wstring& t)
{
    std::lock_guard lock(mutex);
    title = t;
    calls.push_back(L"title " + t);
}

int RecordingServices::MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned)
{
    // onBox runs before the lock is taken, so it may call Answer to queue this box's own reply.
    // Queued answers are used first in, first out.
    if (onBox)
        onBox({text, caption, flags, owned});
    std::lock_guard lock(mutex);
    boxes.push_back({text, caption, flags, owned});
    calls.push_back(L"box " + text);
    if (!answers_.empty()) {
        int a = answers_.front();
        answers_.pop_front();
        return a;
    }
    return defaultAnswer;
}

void RecordingServices::PostCommand(int id)
{
    std::lock_guard lock(mutex);
    posted.push_back(id);
    calls.push_back(L"post " + std::to_wstring(id));
}

void RecordingServices::Answer(int result)
{
    std::lock_guard lock(mutex);
    answers_.push_back(result);
}
