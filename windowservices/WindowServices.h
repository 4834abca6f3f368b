#pragma once
// What the logic needs of the window layer: controls, status bar, progress bar,
// message boxes, the window title and posted notifications. The main window
// implements it on its widgets; tests install a recording implementation.
// Every call may come from any thread: the implementation carries it out on the
// window thread and returns after it has been done (posted commands excepted).
#include <string>

// Message box flags and results (the values of the Win32 constants).
enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_TYPEMASK = 0xF,
    MB_ICONMASK = 0xF0,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Commands posted to the main window by workers and jobs.
enum : int {
    IDC_NEWVERSION = 779,
    IDC_RENDERING_HAS_FINISHED = 997,
    IDC_IMPORT_HAS_FINISHED = 998,
    IDC_RASTER_HAS_FINISHED = 999,
};

// Status bar parts.
enum : int {
    SB_PART_FILES_LABEL = 0,
    SB_PART_FILES = 1,
    SB_PART_CODE_LABEL = 2,
    SB_PART_CODE = 3,
    SB_PART_STATE = 4,
    SB_PART_OPERATION = 5,
};

class WindowServices {
public:
    virtual ~WindowServices() = default;
    virtual void EnableControls(bool enable) = 0;
    virtual void SetStatusText(int part, const std::wstring& text) = 0;
    virtual void SetProgressRange(int max) = 0;   // range 0..max
    virtual void SetProgressPos(int pos) = 0;
    virtual void ShowProgress(bool visible) = 0;
    virtual bool IsProgressVisible() = 0;
    virtual void SetWindowTitle(const std::wstring& title) = 0;
    // owned: the box belongs to the main window; otherwise it has no owner.
    virtual int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned) = 0;
    virtual void PostCommand(int id) = 0;
};

// The installed implementation (none: every service does nothing and a message box answers IDCANCEL
// for questions with a Cancel button, IDNO for Yes/No and IDOK otherwise).
void SetWindowServices(WindowServices* services);
WindowServices* GetWindowServices();

// The application title: caption of the program's message boxes.
extern std::wstring _AppTitle;

// The services of the background-jobs interface, as the logic calls them.
void EnableControls(bool enable);
void SetStatusText(int part, const std::wstring& text);
// For a part that only this call writes (the file count): from a job it does not wait; the
// window shows the latest text when it gets to it, and while texts keep coming at most once in a
// few tens of milliseconds, so a job updating it per item pays no crossing per item.
void SetStatusTextLatest(int part, const std::wstring& text);
// Shows at once the latest texts still waiting for the window (window thread; elsewhere nothing).
void ShowLatestStatusTexts();
// The range is a 16-bit count: a maximum above 65535 is clamped and the position scaled.
void ProgressStart(int max, const wchar_t* text);   // text null: part 5 unchanged
void ProgressStep(int pos, int max);
void ProgressFull(const wchar_t* text);
void ProgressEnd();
void SetMainWindowTitle(const std::wstring& title);
int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned = true);
// The answer of a box that nobody saw: Cancel where there is one, No for Yes/No, else OK.
int UnansweredBox(unsigned flags);
// A box with the application title as caption.
int AppMessageBox(const std::wstring& text, unsigned flags, bool owned = true);
void PostMainWindowCommand(int id);
