#pragma once
// The preview cache: one BMP of a document's first page under ".cache" in the
// project folder, in folders that mirror the document's own.
#include <cstddef>
#include <string>

// The start of the temporary pictures' names in the cache, followed by the run's id and six
// characters: ".velmora-bmp-<pid>-XXXXXX".
inline constexpr char kCacheTempPrefix[] = ".velmora-bmp-";
// The longest file name (bytes) the file system takes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The BMP path of a document given relative to the project folder, creating the
// cache folders on the way: the one place that names a document's picture. The name is the
// document's whole file name followed by "." and the page and ".bmp" (a.pdf.sig: a.pdf.sig.1.bmp),
// one of its own for every document of a folder; a name too long for the file system is
// shortened to one that is still the document's own (see PictureName). Empty when a folder
// cannot be created, or when the relative path would lead outside ".cache" (a "." or ".."
// component).
std::wstring COMMFC_GetBmpCachePath(const std::wstring& relPath, const std::wstring& folder, int page);
// The same for a full document path that lies inside folder (trailing separator
// included); empty for a document outside it.
std::wstring COMMFC_GetBmpCachePathOfDoc(const std::wstring& docPath, const std::wstring& folder, int page);
// True when the BMP must be made again: it is missing (or a folder), or it was last
// written in an earlier second than the document. Always false while the cancel
// flag is set.
bool COMMFC_NeedReRaster(const std::wstring& docPath, const std::wstring& bmpPath);

// At a project's load: removes from its cache what runs that are gone left there, the
// temporary pictures of dead runs and empty pictures under their final names.
void COMMFC_SweepCache(const std::wstring& folder);
