#pragma once
// A document's file placed into the ZIP export's work folder, where the document's place says.
#include <cstddef>
#include <functional>
#include <string>

#include <tinyxml2.h>

#include "exchange/DocumentFile.h"
#include "exchange/DocumentPlace.h"

// Where the bytes of a placed file go, for its digest: each piece is read into what piece(size)
// gives and handed to take with whether it is the last one, which owns it from then on; a piece
// whose reading fails goes to release.
struct PlacedPieces {
    std::function<unsigned char*(std::size_t)> piece;
    std::function<void(unsigned char*)> release;
    std::function<void(unsigned char*, std::size_t, bool)> take;
};

// A document's file placed into the work folder's tree: the folders of its submission, module
// and substance are created (DocumentFolders), the opened source is linked (or, where that cannot
// be, copied) to the last component of filePath (in a numbered folder when that name is taken,
// DistinctPlace), and the bytes placed are handed to pieces for the digest. Returns the path text
// ("/0001/3/a1/form.pdf", UTF-8). A failure is reported with the boxes of the placing and thrown
// as ExportFailure naming the document.
std::string PlaceDocumentFile(const std::wstring& workFolder, const tinyxml2::XMLElement* element, const char* filePath,
                              const char* fileName, const char* subSequence, const char* api, const char* solvent,
                              const DocumentSource& source, const PlacedPieces& pieces, DistinctPlaces& taken);
