#pragma once
// The file an export writes: the save dialog, once the project is stored.
#include <string>

// Makes sure the project is stored (asking to save it first), then shows the save dialog of an
// export: the title, the type's filter after "All", "Регистрационное досье." + extension proposed.
// False when the user stops at either.
bool SaveProjectAndChooseExportFile(const wchar_t* title, const wchar_t* typeName, const wchar_t* extension,
                                    std::wstring& path);
// A file name without an extension of its own.
bool HasNoExtension(const std::wstring& path);
