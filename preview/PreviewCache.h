#pragma once
// The preview cache: one BMP of a document's first page under ".cache" in the
// project folder, in folders that mirror the document's own.
#include <string>

// The BMP path of a document given relative to the project folder, creating the
// cache folders on the way. Empty when a folder cannot be created, or when the
// relative path would lead outside ".cache" (a "." or ".." component).
std::wstring COMMFC_GetBmpCachePath(const std::wstring& relPath, const std::wstring& folder, int page);
// The same for a full document path that lies inside folder (trailing separator
// included); empty for a document outside it.
std::wstring COMMFC_GetBmpCachePathOfDoc(const std::wstring& docPath, const std::wstring& folder, int page);
// True when the BMP must be made again: it is missing (or a folder), or it was last
// written in an earlier second than the document. Always false while the cancel
// flag is set.
bool COMMFC_NeedReRaster(const std::wstring& docPath, const std::wstring& bmpPath);
