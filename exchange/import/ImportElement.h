#pragma once
// What one document element of an imported file says, as it is read.
#include <cstdint>
#include <optional>
#include <string>

#include "dossier/DossierTree.h"

namespace importrun {

// What one document element says; everything but the submission text starts anew for every element.
struct ElementValues {
    int fileInd = 1;
    std::optional<std::string> docId;
    std::optional<std::string> creationDate;
    std::optional<std::string> docName;
    std::wstring docNameW;
    std::string shownName;   // the name as the file gives it, also when it is refused
    int code = 0;
    std::wstring sectionTitle;
    std::wstring operation;
    std::wstring tempPath;
    bool tempGone = false;   // the decoded file was moved into the project or removed
    std::wstring sourcePath;
    std::optional<std::string> api;
    std::optional<std::string> solvent;
    std::optional<std::string> modDocId;
    std::optional<std::string> checksum;   // "CHECKSUMM"
    // A small file is decoded and written on the placing lane (writing: its ticket, until its
    // answer is taken) and moved there into place once its place is known: the texts traced after
    // its body was read wait for that (keptFrom), and a body that cannot be decoded or written
    // stops the import as the decoding would have, named as it was then (shownAtBody).
    std::uint64_t writing = 0;
    std::uint64_t keptFrom = 0;
    std::wstring shownAtBody;
    std::string bodyDigest;           // MD5 of the decoded body
    std::uint64_t digestTicket = 0;   // or, while it is taken on the digest lane, its ticket
    bool digestQueued = false;        // the ticket waits among the comparisons
    // A substance or solvent named by a text that no record has yet: made, or found by the
    // document the element replaces or withdraws, once the operation is known.
    bool substancePending = false;
    bool solventPending = false;
    bool sharedDocId = false;   // another document has the element's DocId already
    // A replacement whose document could not be replaced as sent comes in as a new document:
    // why, for the end report once it is in.
    std::wstring addedAsNew;
    HTREEITEM substanceFirst = nullptr;
    HTREEITEM substanceSecond = nullptr;
    HTREEITEM solventFirst = nullptr;
    HTREEITEM solventSecond = nullptr;
};

}   // namespace importrun
