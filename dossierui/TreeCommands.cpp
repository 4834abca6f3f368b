// What the user does with the dossier tree: the context menu, its commands, drops and clicks.
#include "dossierui/TreeCommands.h"

#include <QCursor>
#include <QMenu>
#include <QPoint>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "dossier/Attach.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/QtTreeView.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "preview/PreviewCache.h"
#include "preview/Raster.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Guards g_menuResponder and g_previewLoader. Readers copy the callable under the lock and call
// the copy after releasing it. A callback can therefore call SetContextMenuResponder or
// SetPreviewLoader itself without blocking on this non-recursive mutex.
std::mutex g_mutex;
// When set, it takes the place of the QMenu in ShowTreeContextMenu. It receives the entry ids and
// returns the chosen id, with 0 meaning nothing was chosen.
ContextMenuResponder g_menuResponder;
PreviewLoader g_previewLoader;

// The whole menu in its order; entries are taken out of it, never added.
const std::vector<int> kFullMenu = {
    ID_ADD_DOCUMENTS,   ID_JOIN_DOCUMENTS, ID_REPLACE_DOCUMENT,  ID_DELETE_DOCUMENT,         ID_DELETE_DOCUMENTS,
    ID_SEPARATOR,       ID_OPEN_DOCUMENT,  ID_SHOW_IN_FOLDER,    ID_EXPAND_CHILDREN,         ID_SEPARATOR,
    ID_COLLAPSE_FOLDER, ID_EXPAND_FOLDER,  ID_COLLAPSE_CHILDREN, ID_CHILDREN_WITH_DOCUMENTS, ID_CHILDREN_EMPTY};

// Each id loses every occurrence, so passing ID_SEPARATOR would drop both separators. Ids that are
// already gone are ignored.
void Remove(std::vector<int>& menu, std::initializer_list<int> ids)
{
    for (int id : ids)
        menu.erase(std::remove(menu.begin(), menu.end(), id), menu.end());
}

// This is also true for an empty list, so ContextMenuEntries gives no menu when nothing but
// separators is left.
bool OnlySeparators(const std::vector<int>& menu)
{
    return std::all_of(menu.begin(), menu.end(), [](int id) { return id == ID_SEPARATOR; });
}

// A null element, or one without the operation attribute, counts as not withdrawn.
bool IsWithdrawn(const XMLElement* e)
{
    const char* op = e ? e->Attribute(kAttrOperationAtt) : nullptr;
    return op && std::strcmp(op, "delete") == 0;
}

// A null argument asks for a blank pane. With no loader registered, nothing happens.
void ShowPreview(const std::wstring* bmp)
{
    PreviewLoader loader;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        loader = g_previewLoader;
    }
    if (loader)
        loader(bmp);
}

// The checks run in order and stop at the first failure: saved for documents, then open and
// stored, then a file picked in a dialog that starts at the folder of the element's parent.
void ReplaceCommand(QtTreeView* tree, HTREEITEM item, XMLElement* e)
{
    if (!EnsureProjectSaved(SAVE_FOR_DOCUMENTS)) {
        TraceText("PROJECT ARENT SAVED!\n");
        return;
    }
    if (!ProjectOpenAndStored())
        return;
    std::wstring path;
    if (!ChooseDocumentFile(path, DocumentDialogFolder(e->Parent()))) {
        TraceText("Added doc was not chosen\n");
        return;
    }
    const bool replaced = ReplaceDocument(tree, item, e, path.c_str());
    // This is posted whether or not the replacement succeeded, so the window re-evaluates the
    // preview in both cases.
    if (_ShowPreview)
        PostMainWindowCommand(IDC_RASTER_HAS_FINISHED);
    if (replaced)
        MarkProjectModified();
}

// Passes 0 as the answer, where DeleteSelected passes the user's Yes/No reply.
void RemoveOutright(QtTreeView* tree, HTREEITEM item, XMLElement* e)
{
    TraceText("SHOULD DELETE\n");
    DeleteDocument(tree, e, item, 0);
}

// The element stays in the model and is marked with the operation "delete". Its label is the file
// name, or empty when the element has no file-name attribute.
void Withdraw(QtTreeView* tree, HTREEITEM item, XMLElement* e)
{
    TraceText("SHOULD CHANGE\n");
    const char* name = e->Attribute(kAttrFileName);
    const std::wstring label = name ? Utf8ToWide(name) : std::wstring();
    SetDocOperation(tree, item, e, "delete", false, label.c_str());
}

// This chooses between removing a document and withdrawing it. For example, with last submission
// 3: no submission attribute means removal; 2 means withdrawal; 3 with operation "replace" for
// which DeleteReplaced succeeds means withdrawal; 3 and listed before means withdrawal; otherwise
// removal.
void DeleteOne(QtTreeView* tree, HTREEITEM item, XMLElement* e)
{
    // While an earlier submission is shown, documents stand as they stood then: nothing of the
    // last submission may be removed or withdrawn from that view.
    const DocSubmissionState state = GetDocSubmissionState(e);
    // This applies only to locked, non-follow-up documents viewed from a submission older than the
    // last. It returns before the project is marked modified.
    if (state.locked && !state.followUp && _curSubSequenceInt < LastSubmission()) {
        TraceText("WARNING! an earlier submission is shown, the document stays\n");
        return;
    }
    const int last = LastSubmission();
    const char* sub = e->Attribute(kAttrSubSequenceInt);
    // A closed last submission stops the delete before any branch runs, so the project is not
    // marked modified.
    if (IsSubmissionClosed(last)) {
        // A closed submission is a record: nothing in it changes.
        TraceText("SUBMISSION IS CLOSED!/n");
        return;
    } else if (!sub) {
        RemoveOutright(tree, item, e);
    } else if (SafeAtoi(sub) < last) {
        Withdraw(tree, item, e);
    } else if (const char* op = e->Attribute(kAttrOperationAtt);
               op && std::strcmp(op, "replace") == 0 && DeleteReplaced(tree, e, item)) {
        TraceText("DeleteReplaced return true\n");
        Withdraw(tree, item, e);
    } else if (ListedBefore(e, last)) {
        // What an earlier submission listed stays its record: withdrawn, never removed.
        Withdraw(tree, item, e);
    } else {
        RemoveOutright(tree, item, e);
    }
    MarkProjectModified();
}

// One question covers the whole selection, and its answer goes to every DeleteDocument call. Tree
// items are deleted only after the loop, so the handles in selected are still in the tree while
// they are looked up. Items that cannot be deleted are skipped. The project is marked modified
// even when nothing was deleted.
void DeleteSelected(QtTreeView* tree, const std::vector<HTREEITEM>& selected)
{
    TraceFormat("count = %d\n", static_cast<int>(selected.size()));
    const int answer = AppMessageBox(
        L"Удалять файлы с диска (нажмита \"Да\")\nили оставлять их в папке проекта (нажмите \"Нет\")?", MB_YESNO);
    // Every selected item counts, above the focused one too.
    std::vector<HTREEITEM> collected;
    for (HTREEITEM item : selected) {
        XMLElement* e = TreeView_BoundElement(tree, item);
        if (e && CanDeleteDocument(e))
            DeleteDocument(tree, e, item, answer, &collected);
    }
    for (HTREEITEM item : collected) {
        const HTREEITEM parent = tree->GetParent(item);
        tree->DeleteItem(item);
        // The parent is read before the item goes, so its icon can be refreshed afterwards.
        checkAndChangeParentIcon(tree, parent);
    }
    MarkProjectModified();
}

}   // namespace

void SetContextMenuResponder(ContextMenuResponder responder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_menuResponder = std::move(responder);
}

void SetPreviewLoader(PreviewLoader loader)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_previewLoader = std::move(loader);
}

// In the menu text, "&" marks the mnemonic letter. Unknown ids, including ID_SEPARATOR, give an
// empty string.
std::wstring ContextMenuText(int id)
{
    switch (id) {
    case ID_ADD_DOCUMENTS: return L"&Добавить документ(ы)";
    case ID_JOIN_DOCUMENTS: return L"Присоединить документ(ы)";
    case ID_REPLACE_DOCUMENT: return L"Заменить документ";
    case ID_DELETE_DOCUMENT: return L"&Удалить документ";
    case ID_DELETE_DOCUMENTS: return L"Удалить документы";
    case ID_OPEN_DOCUMENT: return L"&Открыть документ ";
    case ID_SHOW_IN_FOLDER: return L"&Показать в папке";
    case ID_EXPAND_CHILDREN: return L"Развернуть дочерние";
    case ID_COLLAPSE_FOLDER: return L"Свернуть папку";
    case ID_EXPAND_FOLDER: return L"Развернуть папку";
    case ID_COLLAPSE_CHILDREN: return L"Свернуть дочерние";
    case ID_CHILDREN_WITH_DOCUMENTS: return L"Дочерние с документами";
    case ID_CHILDREN_EMPTY: return L"Дочерние пустые";
    default: return L"";
    }
}

// The menu is built by removing entries from kFullMenu, so the order never changes. The two
// "children with documents" and "children empty" entries are always removed.
std::vector<int> ContextMenuEntries(TreeViewOps* tree, const std::vector<HTREEITEM>& selected, HTREEITEM item)
{
    std::vector<int> menu = kFullMenu;
    Remove(menu, {ID_CHILDREN_WITH_DOCUMENTS, ID_CHILDREN_EMPTY});

    // With several items selected, the menu keeps only "delete documents" and the separators, and
    // only if at least one selected item is a deletable document. For example, three items with
    // one deletable document give {ID_DELETE_DOCUMENTS, ID_SEPARATOR, ID_SEPARATOR}. No deletable
    // document means no menu.
    if (selected.size() >= 2) {
        const bool any = std::any_of(selected.begin(), selected.end(), [&](HTREEITEM h) {
            XMLElement* e = TreeView_BoundElement(tree, h);
            return e && CanDeleteDocument(e);
        });
        if (!any) {
            TraceText("There is not selected DOCUMENTS\n");
            return {};
        }
        std::vector<int> multi;
        for (int id : menu)
            if (id == ID_DELETE_DOCUMENTS || id == ID_SEPARATOR)
                multi.push_back(id);
        return multi;
    }

    Remove(menu, {ID_DELETE_DOCUMENTS});
    TreeViewOps::ItemInfo info;
    // Item state counts as not expanded and childless when the tree, the item or the lookup is
    // missing.
    const bool readable = tree && item && tree->GetItem(item, info);
    const bool expanded = readable && info.expanded;
    const bool hasChildren = readable && info.hasChildren;
    const ExpandedCounts counts = TreeView_CountExpanded(tree, item);
    // "Expand children" needs an open folder with at least one collapsedOnce child. "Collapse
    // children" needs an open folder with at least one expanded child.
    if (!(expanded && counts.collapsedOnce > 0))
        Remove(menu, {ID_EXPAND_CHILDREN});
    if (!(expanded && counts.expanded > 0))
        Remove(menu, {ID_COLLAPSE_CHILDREN});
    // Only one of the two folder entries can remain: "collapse" for an open folder with children,
    // "expand" for a closed one.
    if (!(hasChildren && expanded))
        Remove(menu, {ID_COLLAPSE_FOLDER});
    if (!(hasChildren && !expanded))
        Remove(menu, {ID_EXPAND_FOLDER});

    XMLElement* e = readable && info.data ? DataNode(info.data)->ToElement() : nullptr;
    const int code = e ? getItemCode(e) : -1;
    TraceFormat("ITEM CODE=%d\n", code);
    // An element with no type gives no menu at all, not even the folder entries.
    if (e && !getElemType(e)) {
        TraceText("ERROR! getElemType return NULL!\n");
        return {};
    }
    // Rows without an element, or with a code below 1, keep only the expand and collapse entries.
    if (!e || code < 1) {
        Remove(menu, {ID_ADD_DOCUMENTS, ID_DELETE_DOCUMENT, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER, ID_JOIN_DOCUMENTS,
                      ID_REPLACE_DOCUMENT});
    } else {
        const DocSubmissionState state = GetDocSubmissionState(e);
        // A follow-up offers join and replace instead of add. Otherwise it is the reverse.
        if (state.followUp)
            Remove(menu, {ID_ADD_DOCUMENTS});
        else
            Remove(menu, {ID_JOIN_DOCUMENTS, ID_REPLACE_DOCUMENT});
        // A locked, non-follow-up row can still be opened or shown in its folder, but it cannot be
        // changed.
        if (state.locked && !state.followUp)
            Remove(menu, {ID_ADD_DOCUMENTS, ID_JOIN_DOCUMENTS, ID_REPLACE_DOCUMENT, ID_DELETE_DOCUMENT});
        // Document rows never offer add or join, and a withdrawn document cannot be deleted or
        // replaced again. Folder rows drop every entry that needs a file.
        if (IsTag(e, kTagDocument)) {
            Remove(menu, {ID_ADD_DOCUMENTS, ID_JOIN_DOCUMENTS});
            if (IsWithdrawn(e))
                Remove(menu, {ID_DELETE_DOCUMENT, ID_REPLACE_DOCUMENT});
        } else {
            Remove(menu, {ID_DELETE_DOCUMENT, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER, ID_REPLACE_DOCUMENT});
        }
    }
    if (OnlySeparators(menu))
        return {};
    return menu;
}

// Right-clicking with at most one row selected moves the selection to the clicked row. With two or
// more selected, the selection is kept even if the clicked row is not part of it.
void ShowTreeContextMenu(QtTreeView* tree, const QPoint& viewportPoint)
{
    if (!tree)
        return;
    HTREEITEM item = tree->ItemAt(viewportPoint);
    if (!item)
        return;
    std::vector<HTREEITEM> selected = tree->SelectedItems();
    if (selected.size() <= 1) {
        tree->Select(item);
        selected = {item};
    }
    const std::vector<int> entries = ContextMenuEntries(tree, selected, item);
    if (entries.empty())
        return;

    ContextMenuResponder responder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        responder = g_menuResponder;
    }
    int chosen = 0;
    if (responder) {
        chosen = responder(entries);
    } else {
        QMenu menu(tree->widget());
        for (int id : entries) {
            if (id == ID_SEPARATOR) {
                menu.addSeparator();
                continue;
            }
            QAction* action = menu.addAction(QString::fromStdWString(ContextMenuText(id)));
            // The command id is stored in the action's data, so the picked action maps straight
            // back to it. Closing the menu without a pick leaves chosen at 0.
            action->setData(id);
        }
        QTreeWidget* widget = tree->widget();
        if (QAction* picked = menu.exec(widget->viewport()->mapToGlobal(viewportPoint)))
            chosen = picked->data().toInt();
    }
    if (chosen != 0)
        RunTreeCommand(tree, chosen, item, selected);
}

// Opens the menu for the keyboard. It uses the current item if it is selected, otherwise the first
// selected item.
void ShowTreeContextMenuAtSelection(QtTreeView* tree)
{
    if (!tree)
        return;
    QTreeWidget* widget = tree->widget();
    QTreeWidgetItem* item = widget->currentItem();
    if (!item || !item->isSelected()) {
        const QList<QTreeWidgetItem*> selected = widget->selectedItems();
        item = selected.isEmpty() ? nullptr : selected.front();
    }
    if (!item)
        return;
    widget->scrollToItem(item);
    // Below the start of the row's text, where a menu opened by the mouse over it would be.
    const QRect row = widget->visualItemRect(item);
    // An empty rectangle means the row is not laid out, so no menu opens.
    if (row.isEmpty())
        return;
    // One row-height to the right of the row's left edge, kept inside the row, on its bottom line.
    // For example, left 10, height 20 and right 300 give x = 30.
    const QPoint at(std::min(row.left() + row.height(), row.right()), row.bottom());
    ShowTreeContextMenu(tree, at);
}

// An item without a bound element gets code -1. Add and join make the same call and differ only in
// the _curOperationAtt value set before it.
void RunTreeCommand(QtTreeView* tree, int command, HTREEITEM item, const std::vector<HTREEITEM>& selected)
{
    XMLElement* e = TreeView_BoundElement(tree, item);
    const int code = e ? getItemCode(e) : -1;
    switch (command) {
    case ID_ADD_DOCUMENTS:
        TraceText("ADD DOC\n");
        _curOperationAtt = L"new";
        AddDocumentsCommand(tree, item, e, code);
        break;
    case ID_JOIN_DOCUMENTS:
        TraceText("JOIN DOC");
        _curOperationAtt = L"append";
        AddDocumentsCommand(tree, item, e, code);
        break;
    case ID_REPLACE_DOCUMENT:
        TraceText("REPLACE DOC");
        _curOperationAtt = L"replace";
        if (e)
            ReplaceCommand(tree, item, e);
        break;
    case ID_DELETE_DOCUMENT:
        TraceText("DELETE DOCUMENT\n");
        if (e)
            DeleteOne(tree, item, e);
        break;
    case ID_DELETE_DOCUMENTS:
        TraceText("DELETE DOCUMENT\n");
        DeleteSelected(tree, selected);
        break;
    case ID_OPEN_DOCUMENT:
    case ID_SHOW_IN_FOLDER:
        TraceText("ShowNormal or OpenDoc\n");
        OpenDocumentInExplorer(e, command);
        break;
    case ID_EXPAND_CHILDREN: TreeView_ExpandAll(tree, item, true); break;
    case ID_COLLAPSE_CHILDREN: TreeView_ExpandAll(tree, item, false); break;
    case ID_COLLAPSE_FOLDER: tree->Expand(item, false); break;
    case ID_EXPAND_FOLDER: tree->Expand(item, true); break;
    default: break;
    }
}

namespace {

// The document the user last selected, as a full path: selecting it anew asks again for a page
// whose making failed; the window's re-evaluation after a raster does not.
std::wstring g_userPreviewed;

// The preview of a document item (previews on): its page when its BMP is fresh, else a
// blank pane while the raster that makes it is requested. The pane never keeps another
// item's page.
void PreviewDocument(XMLElement* e, bool byUser)
{
    // The file the row names, an earlier one in an earlier submission's view.
    const char* stored = ShownDocumentPath(e);
    std::filesystem::path file;
    // Only a path that stays inside the project folder is previewed.
    if (!stored || !*stored || !ProjectFilePath(_ProjectFolder, stored, file)) {
        ShowPreview(nullptr);
        if (byUser)
            g_userPreviewed.clear();
        return;
    }
    // docPath is the full path. It is also the key of the user-selection memory and of the
    // raster-failure records.
    const std::wstring folder = AddTrailingSlash(_ProjectFolder);
    const std::wstring docPath = folder + Utf8ToWide(stored);
    // Selecting A clears A's raster failure, and selecting A again straight away does not.
    // Selecting a folder clears g_userPreviewed, so coming back to A clears the failure again.
    // Calls with byUser false never clear it.
    if (byUser && docPath != g_userPreviewed) {
        g_userPreviewed = docPath;
        COMMFC_ForgetRasterFailure(docPath);
    }
    TraceFormat("Will try to open file %s", stored);
    const std::wstring bmp = COMMFC_GetBmpCachePath(Utf8ToWide(stored), folder, 1);
    TraceFormatW(L"BMP name is %s", bmp.c_str());
    // An empty cache path leaves the pane blank and requests no raster.
    if (bmp.empty()) {
        ShowPreview(nullptr);
    } else if (COMMFC_NeedReRaster(docPath, bmp)) {
        TraceText("NEED ReRaster");
        ShowPreview(nullptr);
        // A raster already under way (the attach's, the import's, an earlier click's) is
        // joined: its end then tells the window too.
        COMMFC::COMMFC_Raster_Doc_or_Pdf_async(docPath, folder, NotifyWindow::MainWindow, bmp);
    } else {
        ShowPreview(&bmp);
    }
}

}   // namespace

// This is the non-user path, so a recorded raster failure is not cleared. It does nothing while
// previews are off or the tree is being rebuilt.
void ShowSelectionPreview(XMLNode* node)
{
    if (!_ShowPreview || _TreeRebuilding)
        return;
    XMLElement* e = node ? node->ToElement() : nullptr;
    // The root, null nodes and rows with a code below 1 get a blank pane.
    if (!e || IsTag(e, kTagRoot) || getItemCode(e) < 1)
        ShowPreview(nullptr);
    else
        PreviewDocument(e, false);
}

// The status-bar code part is set on every path except the rebuild path and the
// _DONT_SELECT_ROOT_NOW path, which return early. For example, code 42 shows "00042", and anything
// that is not a document row clears the part.
void OnDossierSelect(QWidget* host, XMLNode* node, bool openProperties)
{
    if (_TreeRebuilding) {
        // The items are being made anew: no page of an item that is going stays in the pane.
        if (_ShowPreview)
            ShowPreview(nullptr);
        g_userPreviewed.clear();
        return;
    }
    std::wstring codeText;
    XMLElement* e = node ? node->ToElement() : nullptr;
    // The root opens the properties dialog only when openProperties is set. Otherwise it falls
    // through to the code branch like any other row.
    if (e && openProperties && IsTag(e, kTagRoot)) {
        TraceText("EDIT DOCUMENT PROPERTIES\n");
        if (_ShowPreview)
            ShowPreview(nullptr);
        g_userPreviewed.clear();
        if (_DONT_SELECT_ROOT_NOW) {
            TraceText("_DONT_SELECT_ROOT_NOW\n");
            return;
        }
        if (!EditDossier(host, true))
            TraceText("Cancel editing document!\n");
    } else if (e) {
        const int code = getItemCode(e);
        TraceFormat("ITEM CODE=%d\n", code);
        if (code < 1) {
            if (_ShowPreview)
                ShowPreview(nullptr);
            g_userPreviewed.clear();
        } else {
            // Zero-padded to five digits.
            codeText = StrFormatW(L"%05d", code);
            if (_ShowPreview)
                PreviewDocument(e, true);
        }
    }
    SetStatusText(SB_PART_CODE, codeText);
}

void OpenDocumentInExplorer(XMLNode* node, int command)
{
    const char* stored = ShownDocumentPath(node);
    if (!stored) {
        TraceText("getDocPath is NULL!\n");
        return;
    }
    // The file goes to the desktop as a path (a URL or a bus call), never inside a command
    // line, so commas and quotes in its name need no quoting.
    std::filesystem::path file;
    // A stored path that resolves outside _ProjectFolder is refused and only traced.
    if (!ProjectFilePath(_ProjectFolder, stored, file)) {
        TraceFormat("WARNING! %s is not inside the project folder\n", stored);
        return;
    }
    // Any command other than ID_SHOW_IN_FOLDER opens the file.
    if (command == ID_SHOW_IN_FOLDER)
        ShowFileInFolder(file);
    else
        OpenFileInDesktop(file);
}
