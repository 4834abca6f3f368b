#pragma once
// The system's file dialogs in one place: open one file, open several, save. Tests install
// a responder that answers in place of the dialog ("the next file name") and reads what
// was asked.
#include <functional>
#include <string>
#include <vector>

class QWidget;

struct FileDialogFilter {
    std::wstring name;      // e.g. "Проект рег. досье"
    std::wstring pattern;   // e.g. "*.PRD"; "*.*" means every file
};

struct FileDialogRequest {
    enum Kind { OpenFile, OpenFiles, SaveFile };
    Kind kind = OpenFile;
    QWidget* owner = nullptr;   // null: the active window of the program
    std::wstring title;
    std::vector<FileDialogFilter> filters;
    int selectedFilter = 0;    // index into filters
    std::wstring fileName;     // proposed name (may carry a folder)
    std::wstring folder;       // folder to start in (see ShowFileDialog)
    bool folderSeen = false;   // the caller has just found folder to be a folder
    // The setting that keeps the last folder used for this dialog (null: none): the dialog
    // starts there, and the folder of what is chosen is stored in it.
    const wchar_t* rememberIn = nullptr;
    std::wstring defaultExtension;   // without the dot
    bool confirmOverwrite = true;    // save only
};

struct FileDialogResult {
    bool accepted = false;
    std::vector<std::wstring> paths;   // absolute paths; one unless OpenFiles
};

using FileDialogResponder = std::function<FileDialogResult(const FileDialogRequest&)>;
void SetFileDialogResponder(FileDialogResponder responder);   // empty: the real dialog

// The real dialog, installed by the widget layer (windowservicesui/QtFileDialogs.h); null: none.
using FileDialogRunner = FileDialogResult (*)(const FileDialogRequest& request);
void SetFileDialogRunner(FileDialogRunner runner);

// Asks the responder, else shows the installed dialog modally on the window thread (the caller
// waits). Without either, or without a widget application, nothing can be chosen: not accepted.
// The dialog starts in the remembered folder, else in the request's folder, else in the user's
// documents folder (never in the program's current folder); whichever exists first (a folder
// the caller has just seen is not looked at again). The responder gets the request with that
// folder filled in.
FileDialogResult ShowFileDialog(const FileDialogRequest& request);

// The user's documents folder, or the home folder when there is none.
std::wstring UserDocumentsFolder();
