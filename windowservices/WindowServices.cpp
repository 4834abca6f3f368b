#include "windowservices/WindowServices.h"

#include <atomic>

std::wstring _AppTitle = L"Velmora";

namespace {
std::atomic<WindowServices*> g_services{nullptr};
}

void SetWindowServices(WindowServices* services) { g_services = services; }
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

void ProgressStart(int max, const wchar_t* text)
{
    WindowServices* s = g_services;
    if (!s)
        return;
    s->SetProgressRange(max);
    s->SetProgressPos(0);
    if (text)
        s->SetStatusText(SB_PART_OPERATION, text);
    s->ShowProgress(false);
}

void ProgressStep(int pos, int max)
{
    WindowServices* s = g_services;
    if (!s)
        return;
    s->SetProgressRange(max);
    s->SetProgressPos(pos);
    const bool visible = s->IsProgressVisible();
    if (pos != 0 && !visible)
        s->ShowProgress(true);
    else if (pos == 0 && visible)
        s->ShowProgress(false);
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
    switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
        return IDCANCEL;
    case MB_YESNO:
        return IDNO;
    default:
        return IDOK;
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
