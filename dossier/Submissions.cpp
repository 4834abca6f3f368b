// Submissions: their texts, the submissions tree and the rules of which submission is current.
#include "dossier/Submissions.h"

#include <array>
#include <exception>

#include "dossier/DossierTree.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/WindowServices.h"

// Stays null until it is set; while it is null, RebuildSubmissionTree returns at once.
TreeViewOps* LeftTreeView = nullptr;

namespace {

constexpr const wchar_t* kUnknownTypeText = L"Неизвестный тип падачи";
constexpr const wchar_t* kSubmissionsRootLabel = L"Последовательность подач";

// Bounds-checked lookup: a negative index or one at or past N gives null instead of reading
// outside the table.
template <std::size_t N>
const wchar_t* TableText(const std::array<const wchar_t*, N>& table, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < N ? table[static_cast<std::size_t>(index)] : nullptr;
}

}   // namespace

std::wstring SubmissionTypeText(int number, int type)
{
    // Number 0 reads as the new-product application, whatever its type.
    if (number == 0)
        return kNewProductText;
    const wchar_t* text = TableText(kSubmissionTypeTexts, type);
    return text ? text : kUnknownTypeText;
}

const wchar_t* SubmissionStatusText(int status) { return TableText(kSubmissionStatusTexts, status); }
// The same check as TableText: with five texts, index 5 or -1 gives null.
const wchar_t* ReferenceStateText(int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < kReferenceStateTexts.size()
               ? kReferenceStateTexts[static_cast<std::size_t>(index)]
               : nullptr;
}

// Countries use the reference-state table, so a country value is an index into it.
const wchar_t* SubmissionCountryText(int country) { return ReferenceStateText(country); }

void RebuildSubmissionTree()
{
    TraceText("RebuildSubmissionTree>>>>\n");
    TreeViewOps* tree = LeftTreeView;
    if (!tree)
        return;
    // Everything in the tree is removed, not just the submission items.
    tree->DeleteAllItems();
    // The root item has the open-folder image and no bound data.
    HTREEITEM root = tree->InsertItem(nullptr, false, kSubmissionsRootLabel, SUB_IMG_FOLDER_OPEN, nullptr);
    for (const TSubmission& rec : _Submissions) {
        // A bad type is only logged; the record still gets an item, labelled with the unknown-type
        // text.
        if (rec.Number != 0 && !TableText(kSubmissionTypeTexts, rec.Type))
            TraceWrongSubmissionType(rec.Type);
        // The label starts with the kLRE character, then the number padded to four digits: number
        // 7 with type 1 gives " [0007] " followed by table text 1.
        std::wstring label(1, kLRE);
        label += StrFormatW(L" [%04d] %s", rec.Number, SubmissionTypeText(rec.Number, rec.Type).c_str());
        // The item keeps the number, never the record's address: the list moves as it grows.
        tree->InsertItem(root, false, label, GetSubmissionIcon(rec.Number), SubmissionData(rec.Number));
    }
    // The root is expanded so its submissions show after every rebuild.
    tree->Expand(root, true);
}
