#pragma once
// Attaching document files to sections: AddDoc (the one routine that creates document
// elements), the open-file dialogs of the document commands, the multi-file add and the
// drop on the dossier tree.
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/TreeView.h"

// Creates a document element under node (and its item under item). operation "delete" takes
// docPath as the relative path itself; every other operation needs a file inside _ProjectFolder.
// docId and creationDate: null leaves the attribute out.
bool AddDoc(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, int code, const wchar_t* docPath,
            const wchar_t* subSequence, const wchar_t* operation, int fileInd, const char* docId,
            const char* creationDate);

// A project is open and was stored (its folder exists); otherwise false with the log line.
bool ProjectOpenAndStored();

// The stored "extention" of a relative path: the text after its last "."; for a name ending in
// ".sig" (any case) the type before it. False, with the log line, when there is none.
bool DocumentExtension(const std::string& relPathUtf8, std::string& extention);

// Every part of the relative path of a new file is a safe document name; otherwise false, with
// the message and the log line. Stored paths read "\\" as "/", new ones may not hold it.
bool IsAcceptableNewDocumentPath(const std::string& relPathUtf8);
// The relative path a document is to store: a safe path inside the project folder (otherwise the
// project-folder box and the log line outsideTrace) and, for a new file (not a record of one the
// dossier holds already), one that IsAcceptableNewDocumentPath accepts.
bool IsAcceptableDocumentPath(const std::string& relPathUtf8, bool newFile, const char* outsideTrace);

// Where the document dialogs of a section start: the folder of the section's last document
// that lies in an existing folder of the project (seen: found to be a folder just now, so the
// dialog does not look again), else the project folder.
struct DocumentFolder {
    std::wstring path;
    bool seen = false;
};
DocumentFolder DocumentDialogFolder(const tinyxml2::XMLNode* section);
bool ChooseDocumentFile(std::wstring& path, const DocumentFolder& folder);
bool ChooseDocumentFiles(std::vector<std::wstring>& paths, const DocumentFolder& folder);
bool ChooseAndAddDocumentMulti(TreeViewOps* tree, HTREEITEM item, tinyxml2::XMLNode* node, int code);
bool AddDocInTree(HTREEITEM item, const wchar_t* path);

// Asks for the first-page raster of a newly attached file, with no window to notify (with the
// log lines of the request); an exception of the request is logged and goes no further.
void RequestDocumentRaster(const std::wstring& path);

// Dialog texts.
inline constexpr const wchar_t* kNotInsideProjectFolder =
    L"Документ должен быть внутри папки проекта.\nПеренесите файл внутрь папки проекта перед добавлением.";
inline constexpr const wchar_t* kBackslashInName =
    L"Имя \"%s\" содержит знак \"\\\", который не может быть в имени документа.\nПереименуйте файл или папку перед добавлением.";
inline constexpr const wchar_t* kUnsafeName =
    L"Имя \"%s\" не может быть именем документа: оно длиннее 255 байт или содержит управляющие знаки.\nПереименуйте файл или папку перед добавлением.";
inline constexpr const wchar_t* kNoUuidWarning =
    L"Заменяемый документ не имеет UUID, это может привести в дальнейшем к проблемам с экспортом досье.";
