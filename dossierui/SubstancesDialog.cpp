// The substances and solvents dialog.
#include "dossierui/SubstancesDialog.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "dossier/SubstanceBranches.h"
#include "dossierui/DialogHelpers.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

bool _EditingSolvents = false;

namespace {

// What stands in the way of removing a record's branches: its first documents as shown, and how many.
struct BranchRecords {
    std::vector<std::wstring> shown;
    std::size_t total = 0;
};

// Name and Producer: 1023 characters and the terminator.
constexpr std::size_t kTextCapacity = 1024;
constexpr int kTextLimit = static_cast<int>(kTextCapacity) - 1;

constexpr const wchar_t* kBranchesKeepRecords =
    L"Ветви \"%s\" не могут быть удалены: в них есть документы прежних или закрытых последовательностей, "
    L"и история подач должна сохраниться.";
constexpr const wchar_t* kDocumentsInTheWay = L"\n\nУдалению мешают документы:\n";
constexpr const wchar_t* kMoreDocuments = L"и еще %d\n";
constexpr const wchar_t* kWhatCanBeDone =
    L"\nЧто можно сделать: отзовите эти документы в открытой последующей подаче (выберите их в дереве досье, "
    L"команда \"Удалить документ\"; если последняя подача закрыта, сначала создайте новую). Ветви останутся "
    L"вместе с историей подач. Наименование и производителя можно изменить здесь же.";
// Documents named in the box at most; the rest are counted.
constexpr std::size_t kDocumentsShown = 10;

std::wstring NameOf(const SubstanceEntry& e) { return FieldToWide(e.rec.Name, std::size(e.rec.Name)); }
std::wstring ProducerOf(const SubstanceEntry& e) { return FieldToWide(e.rec.Producer, std::size(e.rec.Producer)); }

// The dialog works on the mode's list itself. Beside it, origins holds for every record its
// position in the list as it was when the dialog opened (-1: added here), so that OK knows
// which records were kept, removed or added however their items stand.
class SubstancesDialog : public QDialog {
public:
    SubstancesDialog(QWidget* owner, bool solvent, std::vector<int>& origins,
                     std::function<BranchRecords(int)> keepsRecords)
        : QDialog(owner),
          solvent_(solvent),
          list_(SubstanceList(solvent)),
          origins_(origins),
          keepsRecords_(std::move(keepsRecords))
    {
        _EditingSolvents = solvent;
        setObjectName(ControlName(solvent ? IDD_SOLVENTS : IDD_SUBSTANCES));
        setWindowTitle(Q(solvent ? L"Расстворители" : L"Активные фармацевтические субстанции"));

        number_ = new QComboBox(this);
        number_->setObjectName(ControlName(IDC_SUBST_NUMBER));
        number_->setMinimumContentsLength(4);
        name_ = new QLineEdit(this);
        name_->setObjectName(ControlName(IDC_SUBST_NAME));
        producer_ = new QLineEdit(this);
        producer_->setObjectName(ControlName(IDC_SUBST_PRODUCER));
        add_ = new QPushButton(QStringLiteral("+"), this);
        add_->setObjectName(ControlName(IDC_SUBST_ADD));
        remove_ = new QPushButton(QStringLiteral("-"), this);
        remove_->setObjectName(ControlName(IDC_SUBST_REMOVE));
        ok_ = new QPushButton(Q(L"ОК"), this);
        ok_->setObjectName(ControlName(1));
        ok_->setDefault(true);
        cancel_ = new QPushButton(Q(L"Отмена"), this);
        cancel_->setObjectName(ControlName(2));
        for (QPushButton* small : {add_, remove_})
            small->setFixedWidth(small->sizeHint().height() + 8);

        auto* grid = new QGridLayout;
        auto label = [&](const wchar_t* text, QWidget* buddy, int row) {
            auto* l = new QLabel(Q(text), this);
            l->setBuddy(buddy);
            grid->addWidget(l, row, 0);
        };
        label(solvent ? L"Расстворитель" : L"Номер субстанции", number_, 0);
        auto* numberRow = new QHBoxLayout;
        numberRow->addWidget(number_);
        numberRow->addWidget(add_);
        numberRow->addWidget(remove_);
        numberRow->addStretch(1);
        grid->addLayout(numberRow, 0, 1);
        label(L"Наименование", name_, 1);
        grid->addWidget(name_, 1, 1);
        label(L"Производитель", producer_, 2);
        grid->addWidget(producer_, 2, 1);
        grid->setColumnStretch(1, 1);

        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(ok_);
        buttons->addWidget(cancel_);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(grid);
        layout->addStretch(1);
        layout->addLayout(buttons);

        setTabOrder(number_, name_);
        setTabOrder(name_, producer_);
        setTabOrder(producer_, add_);
        setTabOrder(add_, remove_);
        setTabOrder(remove_, ok_);
        setTabOrder(ok_, cancel_);

        for (QLineEdit* edit : {name_, producer_}) {
            edit->setMaxLength(kTextLimit);
            edit->installEventFilter(this);
            // Text that reaches the limit is stored at once, as when the edit loses the focus.
            connect(edit, &QLineEdit::textEdited, this, [this, edit](const QString& text) {
                if (text.size() >= edit->maxLength())
                    Store();
            });
        }
        connect(number_, &QComboBox::activated, this, [this](int entry) { Show(entry); });
        connect(add_, &QPushButton::clicked, this, [this] { Add(); });
        connect(remove_, &QPushButton::clicked, this, [this] { Remove(); });
        connect(ok_, &QPushButton::clicked, this, [this] {
            if (InEdit())
                Store();
            accept();
        });
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

        // Entry 1 is the record at the end of the list.
        const int count = static_cast<int>(list_.size());
        for (int i = 1; i <= count; ++i)
            number_->addItem(QString::number(i));
        number_->setCurrentIndex(count > 0 ? 0 : -1);
        Show(0);
        UpdateRemoveButton();

        // 310 x 109 dialog units of an 8-point dialog font.
        resize(465, 177);
    }

    ~SubstancesDialog() override
    {
        // Edits that lose the focus while the dialog goes must not reach it any more.
        name_->removeEventFilter(this);
        producer_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusOut && (watched == name_ || watched == producer_))
            Store();
        return QDialog::eventFilter(watched, event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (InEdit()) {
                focusNextChild();
                return;
            }
            break;
        case Qt::Key_Escape:
            if (InEdit()) {
                // The typing is undone: both edits show the record again.
                Show(number_->currentIndex());
                cancel_->setFocus(Qt::OtherFocusReason);
                return;
            }
            break;
        default: break;
        }
        QDialog::keyPressEvent(event);
    }

private:
    bool InEdit() const
    {
        const QWidget* focus = focusWidget();
        return focus == name_ || focus == producer_;
    }

    // Entry e of the number list shows the record at position count - e - 1; -1 for none.
    int PositionOf(int entry) const
    {
        const int count = static_cast<int>(list_.size());
        return entry >= 0 && entry < count ? count - entry - 1 : -1;
    }

    void Show(int entry)
    {
        const int position = PositionOf(entry);
        if (position < 0) {
            name_->clear();
            producer_->clear();
            return;
        }
        name_->setText(QString::fromStdWString(NameOf(list_[static_cast<std::size_t>(position)])));
        producer_->setText(QString::fromStdWString(ProducerOf(list_[static_cast<std::size_t>(position)])));
    }

    void Store()
    {
        if (solvent_ && list_.empty()) {
            SubstanceEntry first{};
            first.rec.Number = 1;
            list_.push_back(first);
            origins_.push_back(-1);
            number_->addItem(QStringLiteral("1"));
            number_->setCurrentIndex(0);
            EnableSolventControls(this);
        }
        const int position = PositionOf(number_->currentIndex());
        if (position < 0)
            return;
        SubstanceEntry& e = list_[static_cast<std::size_t>(position)];
        WideToField(e.rec.Name, kTextCapacity, CutToField(name_->text(), kTextCapacity));
        WideToField(e.rec.Producer, kTextCapacity, CutToField(producer_->text(), kTextCapacity));
    }

    void Add()
    {
        if (!solvent_ && !list_.empty()) {
            SubstanceEntry& oldest = list_.back();
            if (NameOf(oldest).empty() && ProducerOf(oldest).empty())
                WideToField(oldest.rec.Name, kTextCapacity, L"1");
        }
        const int number = static_cast<int>(list_.size()) + 1;
        SubstanceEntry e{};
        e.rec.Number = number;
        WideToField(e.rec.Name, kTextCapacity, std::to_wstring(number));
        list_.insert(list_.begin(), e);
        origins_.insert(origins_.begin(), -1);
        number_->addItem(QString::number(number));
        number_->setCurrentIndex(number_->count() - 1);
        Show(number_->currentIndex());
        UpdateRemoveButton();
    }

    void Remove()
    {
        const int count = static_cast<int>(list_.size());
        if (count < (solvent_ ? 1 : 2))
            return;
        const int entry = number_->currentIndex();
        const int position = PositionOf(entry);
        if (position < 0)
            return;
        // The last record kept from before hands its branches over instead of losing them.
        const int origin = origins_[static_cast<std::size_t>(position)];
        const bool handedOver =
            !solvent_ && std::count_if(origins_.begin(), origins_.end(), [](int o) { return o >= 0; }) == 1;
        const BranchRecords records =
            origin >= 0 && !handedOver && keepsRecords_ ? keepsRecords_(origin) : BranchRecords{};
        if (records.total > 0) {
            TraceText("The branches hold documents of earlier submissions, the record stays\n");
            std::wstring text = StrFormatW(kBranchesKeepRecords,
                                           MakeSubstanceLabel(list_[static_cast<std::size_t>(position)].rec).c_str());
            text += kDocumentsInTheWay;
            for (const std::wstring& document : records.shown)
                text += document + L"\n";
            if (records.total > records.shown.size())
                text += StrFormatW(kMoreDocuments, static_cast<int>(records.total - records.shown.size()));
            text += kWhatCanBeDone;
            AppMessageBox(text, MB_ICONWARNING);
            return;
        }
        number_->removeItem(entry);
        list_.erase(list_.begin() + position);
        origins_.erase(origins_.begin() + position);
        for (int i = 0; i < number_->count(); ++i)
            number_->setItemText(i, QString::number(i + 1));
        if (!solvent_ && list_.size() == 1) {
            SubstanceEntry& only = list_.front();
            if (!NameOf(only).empty() && ProducerOf(only).empty())
                WideToField(only.rec.Name, kTextCapacity, L"");
        }
        // The newest record is shown.
        const int last = number_->count() - 1;
        number_->setCurrentIndex(last);
        Show(last);
        UpdateRemoveButton();
    }

    void UpdateRemoveButton()
    {
        if (solvent_)
            EnableSolventControls(this);
        else
            remove_->setEnabled(list_.size() > 1);
    }

    bool solvent_;
    std::vector<SubstanceEntry>& list_;
    std::vector<int>& origins_;
    std::function<BranchRecords(int)> keepsRecords_;
    QComboBox* number_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* producer_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// A branch element of the prefix: named the prefix alone or "prefix [label]".
bool IsBranchNamed(const XMLElement* e, std::string_view prefix)
{
    const char* value = e ? e->Attribute(kAttrName) : nullptr;
    if (!value)
        return false;
    const std::string_view name(value);
    return name == prefix || (name.starts_with(prefix) && name.substr(prefix.size()).starts_with(" ["));
}

// The product's own branch of the template comes before every copy of it under the same
// parent (copies always go after the branch of an earlier record), so it is the first
// element there that carries a name of the prefix.
bool IsProductOwnBranch(const XMLElement* element, const wchar_t* prefix)
{
    const std::string p = WideToUtf8(prefix);
    if (!IsBranchNamed(element, p))
        return false;
    const XMLNode* parent = element->Parent();
    for (const XMLElement* e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        if (e == element)
            return true;
        if (IsBranchNamed(e, p))
            return false;
    }
    return false;
}

// Takes the attribute away from the elements that FillSubstationNames writes it into.
void ClearAttributeChain(XMLElement* first, const char* attributeName)
{
    std::vector<XMLElement*> stack{first};
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        if (!e) {
            stack.pop_back();
            continue;
        }
        e->DeleteAttribute(attributeName);
        const int code = getItemCode(e);
        const bool stop = code < 1 || code == 9003 || code == 9011;
        stack.back() = stop ? nullptr : e->NextSiblingElement();
        stack.push_back(e->FirstChildElement());
    }
}

// A removed solvent that stood for the product's own branch: the branch belongs to the
// product and stays, under its bare name and without the removed solvent's name.
void GiveBranchBackToProduct(TreeViewOps* tree, HTREEITEM item, bool second)
{
    XMLElement* element = TreeView_GetNode(tree, item);
    if (!element)
        return;
    TraceText("Solvent removed, the product's own branch stays\n");
    const wchar_t* prefix = BranchPrefix(true, second);
    if (SetModulName(element, prefix))
        tree->SetItemText(item, std::wstring(1, kLRE) + prefix);
    ClearAttributeChain(element, kAttrSOLVENT);
}

// The documents in the branches of the record as it stood that a submission before the last, or
// the last one closed, listed: removing them would rewrite that submission. A branch hidden by
// the tree filter has no item and is looked for by its name.
BranchRecords BranchesKeepRecords(TreeViewOps* tree, const SubstanceEntry& rec, bool solvent)
{
    BranchRecords records;
    const std::wstring label = MakeSubstanceLabel(rec.rec);
    for (const bool second : {false, true}) {
        const wchar_t* prefix = BranchPrefix(solvent, second);
        std::vector<XMLElement*> branches;
        if (const HTREEITEM item = second ? rec.item3_2_S : rec.item2_3_S) {
            branches.push_back(TreeView_GetNode(tree, item));
        } else {
            const std::string names[] = {WideToUtf8(BranchName(prefix, label)), WideToUtf8(AnonymousCopyName(prefix))};
            for (XMLElement* e = _ProjectXML.RootElement(); e; e = NextDossierElement(e)) {
                const char* name = IsTag(e, kTagModul) ? e->Attribute(kAttrName) : nullptr;
                if (name && (name == names[0] || (label.empty() && name == names[1])))
                    branches.push_back(e);
            }
        }
        for (XMLElement* branch : branches) {
            if (!branch || (solvent && IsProductOwnBranch(branch, prefix)))
                continue;
            for (XMLElement* e = branch->FirstChildElement(); e; e = NextDossierElement(e, branch)) {
                if (!IsTag(e, kTagDocument) || !IsSubmissionRecord(e))
                    continue;
                if (records.shown.size() < kDocumentsShown) {
                    const char* name = e->Attribute(kAttrFileName);
                    const char* sequence = e->Attribute(kAttrSubSequence);
                    records.shown.push_back(Utf8ToWide(name ? name : "?") + L" (подача " +
                                            Utf8ToWide(sequence ? sequence : "?") + L")");
                }
                ++records.total;
            }
        }
    }
    return records;
}

// Restores the tree filter however the update ends.
struct FilterRestore {
    int filter;
    bool active;
    ~FilterRestore()
    {
        if (active)
            _FilterItems = filter;
    }
};

// Brings the dossier in line with the list edited in the dialog. before: the list as it
// was; origins: for each record of the list its position in before, -1 for a new one.
void UpdateBranches(TreeViewOps* tree, bool solvent, std::vector<SubstanceEntry> before,
                    const std::vector<int>& origins)
{
    std::vector<SubstanceEntry>& list = SubstanceList(solvent);

    for (std::size_t i = 0; i < list.size(); ++i)
        list[i].rec.Number = static_cast<std::int32_t>(i + 1);

    // Under a tree filter, branches without the filtered state have no item: their records
    // could be neither renamed nor deleted, and new copies would get no values. The work is
    // done on the whole tree, bound to the records as they stood, and the filter shown again
    // afterwards.
    FilterRestore restore{_FilterItems, _FilterItems != 0 && tree == RightTreeView};
    if (restore.active) {
        std::vector<SubstanceEntry> edited = std::move(list);
        list = before;
        _FilterItems = 0;
        rebuild_Tree(nullptr);
        before = list;
        list = std::move(edited);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const int from = origins[i];
            list[i].item2_3_S = from >= 0 ? before[static_cast<std::size_t>(from)].item2_3_S : nullptr;
            list[i].item3_2_S = from >= 0 ? before[static_cast<std::size_t>(from)].item3_2_S : nullptr;
        }
    }

    std::vector<int> keptAt(before.size(), -1);
    for (std::size_t i = 0; i < origins.size(); ++i)
        if (origins[i] >= 0)
            keptAt[static_cast<std::size_t>(origins[i])] = static_cast<int>(i);

    // Removed records: their branches go. The last substance removed when no other record of
    // before is left hands its branches to the last record of the list instead.
    std::size_t remaining = before.size();
    for (std::size_t j = 0; j < before.size(); ++j) {
        if (keptAt[j] >= 0)
            continue;
        const SubstanceEntry& gone = before[j];
        if (!solvent && remaining == 1 && !list.empty()) {
            TraceText("The Last in tree. just rename!");
            SubstanceEntry& last = list.back();
            last.item2_3_S = gone.item2_3_S;
            last.item3_2_S = gone.item3_2_S;
            const std::wstring name = NameOf(last);
            const std::wstring producer = ProducerOf(last);
            const std::wstring oldLabel = MakeSubstanceLabel(gone.rec);
            RelabelSubstanceBranches(last, name.c_str(), producer.c_str(), tree, oldLabel.c_str(), false);
            break;
        }
        TraceText("Delete existed subbrunch\n");
        for (bool second : {false, true}) {
            const HTREEITEM item = second ? gone.item3_2_S : gone.item2_3_S;
            if (!item)
                continue;
            if (solvent && IsProductOwnBranch(TreeView_GetNode(tree, item), BranchPrefix(true, second)))
                GiveBranchBackToProduct(tree, item, second);
            else
                TreeView_DeleteNode(tree, item);
        }
        if (!solvent)
            --remaining;
    }

    // Kept records whose name or producer changed: their branches get the new label.
    for (std::size_t j = 0; j < before.size(); ++j) {
        if (keptAt[j] < 0)
            continue;
        SubstanceEntry& rec = list[static_cast<std::size_t>(keptAt[j])];
        const std::wstring name = NameOf(rec);
        const std::wstring producer = ProducerOf(rec);
        if (name == NameOf(before[j]) && producer == ProducerOf(before[j]))
            continue;
        const std::wstring oldLabel = MakeSubstanceLabel(before[j].rec);
        RelabelSubstanceBranches(rec, name.c_str(), producer.c_str(), tree, oldLabel.c_str(), solvent);
    }

    LoadBranchTemplate(solvent);

    // Records without branches get copies, placed after the branches of the record after
    // them in the list; solvents at the end of the list go after the product's own branches.
    for (std::size_t k = list.size(); k-- > 0;) {
        SubstanceEntry& rec = list[k];
        if (rec.item2_3_S)
            continue;
        const std::wstring name = NameOf(rec);
        const std::wstring producer = ProducerOf(rec);
        const auto number = static_cast<std::int32_t>(k + 1);
        if (solvent) {
            SubstanceEntry previous = k + 1 < list.size() ? list[k + 1] : SubstanceEntry{};
            InsertSubstanceBranches(&previous, &rec, number, name.c_str(), producer.c_str(), tree, true);
        } else if (k + 1 < list.size()) {
            InsertSubstanceBranches(&list[k + 1], &rec, number, name.c_str(), producer.c_str(), tree, false);
        } else {
            TraceText("ERROR! the last substance has no branches\n");
        }
    }

    const auto count = static_cast<std::int32_t>(list.size());
    if (solvent)
        _newDocInfo.nSolvents = count;
    else
        _newDocInfo.nSubstantions = count;

    for (SubstanceEntry& e : list)
        FillSubstationNames(tree, e, solvent ? kAttrSOLVENT : kAttrAPI);

    if (restore.active) {
        _FilterItems = restore.filter;
        restore.active = false;
        rebuild_Tree(nullptr);
    }
}

}   // namespace

void EnableSolventControls(QWidget* dialog)
{
    const bool any = !_Solvent.empty();
    for (int id : {IDC_SUBST_NUMBER, IDC_SUBST_NAME, IDC_SUBST_PRODUCER, IDC_SUBST_REMOVE})
        if (QWidget* control = FindControl<QWidget>(dialog, id))
            control->setEnabled(any);
}

bool EditSubstances(QWidget* owner, TreeViewOps* tree, bool solvent)
{
    if (!tree)
        tree = RightTreeView;
    std::vector<SubstanceEntry>& list = SubstanceList(solvent);
    // Cancel gives back every record as it was, its items included.
    const std::vector<SubstanceEntry> saved = list;
    std::vector<int> origins(list.size());
    std::iota(origins.begin(), origins.end(), 0);

    auto keepsRecords = [&](int origin) {
        return BranchesKeepRecords(tree, saved[static_cast<std::size_t>(origin)], solvent);
    };
    const int result = RunNewDialog("EditSubstances", [&] {
        SubstancesDialog dialog(owner, solvent, origins, keepsRecords);
        return RunDialog(dialog);
    });
    if (result != QDialog::Accepted) {
        list = saved;
        return false;
    }
    UpdateBranches(tree, solvent, saved, origins);
    MarkProjectModified();
    return true;
}
