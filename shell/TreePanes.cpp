// What the two tree panes do with their trees' notifications.
#include "shell/TreePanes.h"

#include <strings.h>

#include <QPoint>

#include <cstdlib>
#include <cstring>

#include "dossier/Attach.h"
#include "dossier/AttachRun.h"
#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/TreeCommands.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/SignedNames.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Beginnings of the "name" of the two drug-product branch heads.
const std::string kProductHead23 = WideToUtf8(L"2.3.P общее описание");
// Both heads are matched with strstr, so the text may stand anywhere in the node's name.
const std::string kProductHead32 = WideToUtf8(L"3.2.P лекарственный");

// Only the exact bit set counts. Example: selected without focus is 0x1, which is not
// DRAW_SELECTED | DRAW_FOCUSED (0x11).
bool Exactly(unsigned state, unsigned bits) { return state == bits; }

}   // namespace

// The rules are tried in order and the first that gives a colour wins: code ±9003, then the
// product heads when there is more than one solvent, then mandatory codes while colouring is on. A
// missing code attribute gives -1.
std::optional<TextColor> getItemTextColor(const XMLNode* node, unsigned state, int solventCount, bool colored,
                                          const std::set<int>& mandatoryCodes)
{
    const XMLElement* e = node ? node->ToElement() : nullptr;
    const char* codeText = e ? e->Attribute(kAttrCode) : nullptr;
    const int code = codeText ? SafeAtoi(codeText) : -1;
    const bool selectedFocused = Exactly(state, DRAW_SELECTED | DRAW_FOCUSED);
    const bool hot = Exactly(state, DRAW_HOT);

    // std::abs lets both 9003 and -9003 match. A document element with this code falls through to
    // the later rules.
    if (std::abs(code) == 9003) {
        if (!e) {
            TraceText("WARNING! element 9003 has not value!");
            return std::nullopt;
        }
        if (!IsTag(e, kTagDocument))
            return selectedFocused ? TextColor{0, 255, 255} : hot ? TextColor{0, 0, 255} : TextColor{0, 255, 0};
    }
    if (solventCount > 1) {
        const char* name = getNodeName(node);
        if (name && (std::strstr(name, kProductHead23.c_str()) || std::strstr(name, kProductHead32.c_str()))) {
            // Unlike the other rules, any of these bits counts here. Example: selected without
            // focus (0x1) still gives cyan, and so does hot together with selected.
            if (state & (DRAW_SELECTED | DRAW_FOCUSED))
                return TextColor{0, 255, 255};
            if (state & DRAW_HOT)
                return TextColor{0, 0, 255};
            return TextColor{0, 155, 0};
        }
    }
    // code > 0 rules out missing and negative codes. Nodes that are documents get no colour here.
    // Other nodes are blue-tinted when they hold documents and red when they hold none.
    if (colored && code > 0 && mandatoryCodes.count(code)) {
        const NodeFillState fill = getNodeFillState(node);
        if (!fill.isDocument) {
            if (fill.hasDocuments)
                return selectedFocused ? TextColor{0, 255, 255} : hot ? TextColor{0, 255, 0} : TextColor{0, 55, 255};
            return selectedFocused ? TextColor{255, 255, 0} : hot ? TextColor{255, 55, 55} : TextColor{255, 0, 0};
        }
    }
    return std::nullopt;
}

void OnSubmissionSelected(TreeViewOps* submissions, TreeViewOps* dossier, HTREEITEM item)
{
    TraceText("TVN_SELCHANGED\n");
    TreeViewOps::ItemInfo info;
    if (!submissions || !item || !submissions->GetItem(item, info) || !info.data)
        return;   // the root has no submission
    const int number = DataSubmission(info.data);
    if (number == _curSubSequenceInt)
        return;
    // The current submission is set first, so that the icon refreshes of both trees and the
    // asynchronous rebuild all see the new number.
    SetCurrentSubmission(number);
    RefreshTreeIcons(submissions, submissions->GetRoot(), true);
    if (dossier)
        RefreshTreeIcons(dossier, dossier->GetRoot(), false);
    RebuildTreeAsync();
}

void OnFolderExpanded(TreeViewOps* tree, HTREEITEM item, bool expanded, bool submissionsTree)
{
    TreeViewOps::ItemInfo info;
    // Items whose image is not a folder image are left unchanged.
    if (!tree || !tree->GetItem(item, info) || (info.image != IMG_FOLDER && info.image != IMG_FOLDER_OPEN))
        return;
    if (expanded)
        tree->SetItemImage(item, IMG_FOLDER_OPEN, nullptr);
    else if (!submissionsTree)
        tree->SetItemImage(item, IMG_FOLDER, nullptr);
}

void DossierSelectionCheck(QWidget* host, QtTreeView* tree, bool openProperties, bool cursorInside)
{
    TraceText("TVN_ITEMCHANGED\n");
    if (!tree)
        return;
    const std::vector<HTREEITEM> selected = tree->SelectedItems();
    TraceFormatInt("Count selected items = %d\n", static_cast<int>(selected.size()));
    // Nothing selected (the last item unselected): no page stays in the pane, no code in
    // the status bar.
    if (selected.empty()) {
        ShowSelectionPreview(nullptr);
        SetStatusText(SB_PART_CODE, L"");
    }
    if (selected.size() != 1)
        return;
    if (!cursorInside) {
        TraceText("We are not inside RightTreeView\n");
        return;
    }
    OnDossierSelect(host, TreeView_BoundElement(tree, selected.front()), openProperties);
}

bool DossierDoubleClick(QWidget* host, QtTreeView* tree)
{
    TraceText("Double click\n");
    if (!tree)
        return false;
    const std::vector<HTREEITEM> selected = tree->SelectedItems();
    // Any selection other than exactly one item, a missing element, or a code below 1 gives false,
    // and the tree toggles as usual.
    if (selected.size() != 1)
        return false;
    XMLElement* e = TreeView_BoundElement(tree, selected.front());
    if (!e)
        return false;
    if (IsTag(e, kTagRoot)) {
        TraceText("DblClick Root Node\n");
        OnDossierSelect(host, e, true);
        return true;
    }
    const int code = getItemCode(e);
    TraceFormat("ITEM CODE=%d\n", code);
    if (code < 1)
        return false;
    TraceText("doc code!=0\n");
    if (IsTag(e, kTagDocument))
        OpenDocumentInExplorer(e, ID_OPEN_DOCUMENT);
    else
        TraceText("it is not _Document!\n");
    // A document also returns false, so the tree's own expand or collapse still follows the double
    // click.
    return false;
}

bool IsDroppableDocument(const std::wstring& path)
{
    const SigDots dots = FindSigDots(path, SigScope::FileName);
    // A file name without any dot is refused before its type is looked at.
    if (dots.last == std::wstring::npos) {
        TraceText("WM_DROPFILES: ext is NULL!\n");
        return false;
    }
    TraceFormatW(L"ext is %s\n", path.substr(dots.last).c_str());
    if (dots.isSigned)
        TraceText(".sig ext\n");
    const std::wstring type = DocumentKindExtension(path, SigScope::FileName);
    const std::string utf8 = WideToUtf8(type);
    // The type extension must begin with a dot. The dot is stripped, and DocumentKindOf must give
    // a kind other than None.
    if (!utf8.empty() && utf8.front() == '.' && DocumentKindOf(std::string_view(utf8).substr(1)) != DocumentKind::None)
        return true;
    TraceFormatW(L"WM_DROPFILES: extention %s is not supported\n", type.c_str());
    return false;
}

void DropFilesOnDossierTree(QtTreeView* tree, const QPoint& viewportPoint, bool inside,
                            const std::vector<std::wstring>& paths)
{
    TraceText(" WM_DROPFILES\n");
    // The destructor traces the end on every return path, early ones included.
    struct Finished {
        ~Finished() { TraceText(" WM_DROPFILES Finished\n"); }
    } finished;
    // The project must be saved before documents are attached; if it is not saved, the whole drop
    // is dropped.
    if (!EnsureProjectSaved(SAVE_FOR_DOCUMENTS)) {
        TraceText("Project is not saved yet\n");
        return;
    }
    TraceText("Before try DragQueryPoint\n");
    if (!inside) {
        TraceFormat("WM_DROPFILES: DragQueryPoint fail! err=%d\n", 0);
        return;
    }
    TraceDragQueryPoint(viewportPoint.x(), viewportPoint.y());
    TraceFormat("DragQueryFile nFiles=%d\n", static_cast<int>(paths.size()));
    if (paths.empty()) {
        TraceText("WM_DROPFILES 0 Files\n");
        return;
    }
    // A single AttachRun lives across all the files of this drop.
    AttachRun run;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        TraceFormat("for i = %d\n", static_cast<int>(i));
        const std::wstring& path = paths[i];
        if (path.empty()) {
            TraceText("WM_DROPFILES, fileSize = 0\n");
            continue;
        }
        TraceFormatW(L"WM_DROPFILES: %s\n", path.c_str());
        if (IsDroppableDocument(path)) {
            // Every file of one drop goes to the item under the one drop point.
            HTREEITEM item = tree ? tree->ItemAt(viewportPoint) : nullptr;
            TraceFormat("hitTestInfo.flags = %d\n", item ? 1 : 0);
            if (!item)
                TraceText("TreeView_HitTest fail\n");
            else if (!AddDocInTree(item, path.c_str()))
                TraceText("AddDocInTree fail\n");
        }
        // Empty or unsupported paths are skipped, and a failed attach only traces, so one bad file
        // never stops the rest of the drop.
        TraceText("for loop...\n");
    }
}
