// The substances and solvents dialog driven with keys and clicks: its back-to-front order,
// "+" and "-", Enter and Escape, Cancel, and what OK does to the branches, the counts and the
// "API"/"SOLVENT" values.
#include "TreeTestSupport.h"
#include "DialogTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <cstring>
#include <functional>
#include <thread>

#include "dossier/SubstanceBranches.h"
#include "dossierui/SubstancesDialog.h"
#include "support/ModalWait.h"
#include "support/ModelWalk.h"
#include "windowservicesui/MessageBoxQt.h"

using tinyxml2::XMLElement;

namespace {

// The four prefixes as wide strings, so a check can append a suffix such as L" [1]" or L" [A:P]".
// The S pair names substance branches and the P pair names solvent branches.
const std::wstring k23S = kPrefix2_3_S;
const std::wstring k32S = kPrefix3_2_S;
const std::wstring k23P = kPrefix2_3_P;
const std::wstring k32P = kPrefix3_2_P;

// Model attributes are read and searched as UTF-8 char strings, so every wide name is converted
// before it is compared with them.
std::string U8(const std::wstring& text) { return WideToUtf8(text); }
QString QW(const wchar_t* text) { return QString::fromWCharArray(text); }
// Reads the record's fixed-size Name field as wide text, passing 1024 as the bound. ProducerOf
// does the same for Producer.
std::wstring NameOf(const SubstanceEntry& e) { return FieldToWide(e.rec.Name, 1024); }
std::wstring ProducerOf(const SubstanceEntry& e) { return FieldToWide(e.rec.Producer, 1024); }

// What a user does in the open dialog: focus moves by clicks and keys, typing goes to the
// focused control.
struct Ui {
    // The live dialog that the script hands to the steps. Ui only drives it and never closes or
    // deletes it itself.
    QDialog* dlg;

    QComboBox* Number() const { return Control<QComboBox>(dlg, IDC_SUBST_NUMBER); }
    QLineEdit* Name() const { return Control<QLineEdit>(dlg, IDC_SUBST_NAME); }
    QLineEdit* Producer() const { return Control<QLineEdit>(dlg, IDC_SUBST_PRODUCER); }
    QWidget* Focused() const { return QApplication::focusWidget(); }

    // Keys go to whichever widget has focus, as a real keyboard's would. When focusWidget()
    // returns null, the key goes to the dialog instead.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        QTest::keyClick(Focused() ? Focused() : dlg, key, modifiers);
    }
    void Type(const QString& text) const { TypeText(Focused(), text); }
    // Clicks into the edit, selects its text and types over it.
    void Replace(QLineEdit* edit, const QString& text) const
    {
        // The click gives the edit focus, and Ctrl+A then selects its whole text so the typing
        // replaces it. Without the selection the new text would be added to the old.
        QTest::mouseClick(edit, Qt::LeftButton);
        Press(Qt::Key_A, Qt::ControlModifier);
        Type(text);
    }
    // Tabs into the number list and picks the entry numbered k with the arrow keys.
    void Choose(int k) const
    {
        // Home always lands on entry 1, and then k-1 Down presses follow. For example, Choose(3)
        // gives Home, Down, Down and ends on index 2, entry "3"; Choose(1) presses only Home.
        Number()->setFocus(Qt::TabFocusReason);
        Press(Qt::Key_Home);
        for (int i = 1; i < k; ++i)
            Press(Qt::Key_Down);
    }
    void ClickButton(int id) const { Click(dlg, id); }
    // The combo box texts in display order, so a check can compare the whole numbering at once,
    // such as {"1", "2"}.
    QStringList Entries() const
    {
        QStringList texts;
        for (int i = 0; i < Number()->count(); ++i)
            texts << Number()->itemText(i);
        return texts;
    }
};

// Each test starts from a freshly created project, and both global record lists are emptied on the
// way out.
class SubstancesDialogTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        NewProject();
    }
    void TearDown() override
    {
        // The record lists are globals, so clearing them here keeps records from one test out of
        // the next.
        _Substantion.clear();
        _Solvent.clear();
        TreeFixture::TearDown();
    }

    // Resets the globals the dialog reads or writes: both lists, the tree filter and both counts.
    // _ProjectSaved is set to 1 so a test can see OK turn it to 0 and Cancel leave it at 1.
    void NewProject()
    {
        ASSERT_TRUE(CreateNewProject());
        _Substantion.clear();
        _Solvent.clear();
        _FilterItems = 0;
        _newDocInfo.nSubstantions = 0;
        _newDocInfo.nSolvents = 0;
        _ProjectSaved = 1;
    }

    // Records numbered 1.. in list order, with their branches and values, as a new project
    // or an import leaves them.
    void MakeRecords(bool solvent, const std::vector<std::pair<const wchar_t*, const wchar_t*>>& records)
    {
        // Numbers the records 1, 2, ... in the given order. The dialog lists them back to front,
        // so entry 1 shows the last pair. For example, {{"2",""},{"1",""}} makes entry 1 show "1"
        // and entry 2 show "2".
        int number = 0;
        for (const auto& [name, producer] : records)
            AddOrUpdateSubstance(++number, name, producer, view.get(), solvent);
        // Values are written only once every record of the kind has its branches, using SOLVENT
        // for solvents and API for substances.
        for (SubstanceEntry& e : SubstanceList(solvent))
            FillSubstationNames(view.get(), e, solvent ? kAttrSOLVENT : kAttrAPI);
        (solvent ? _newDocInfo.nSolvents : _newDocInfo.nSubstantions) = static_cast<int>(records.size());
    }

    // Runs the dialog with the steps; the steps must end it.
    bool Run(bool solvent, std::function<void(Ui&)> steps)
    {
        // The steps are queued for the dialog ID of the chosen kind. EditSubstances then blocks in
        // the modal dialog until the steps close it, so steps that never press OK, Cancel or
        // Escape would leave the test waiting.
        script.Then(solvent ? IDD_SOLVENTS : IDD_SUBSTANCES, [steps](QDialog* dlg) {
            // Waiting until the window is active makes the keys and focus checks in the steps
            // reach this dialog.
            EXPECT_TRUE(QTest::qWaitForWindowActive(dlg));
            Ui ui{dlg};
            steps(ui);
        });
        const bool result = EditSubstances(nullptr, view.get(), solvent);
        // Done() confirms that the queued steps actually ran, and that a dialog was not skipped.
        EXPECT_TRUE(script.Done());
        return result;
    }

    // Finds an element by its name attribute, comparing the name as UTF-8.
    static XMLElement* Named(const std::wstring& name) { return Find(kAttrName, U8(name).c_str()); }
    // Returns "(none)" for a missing element, so a failed comparison prints a readable value and
    // does not dereference null.
    static std::wstring NameAttr(const XMLElement* e) { return e ? Utf8ToWide(e->Attribute(kAttrName)) : L"(none)"; }
    // How many elements of the model carry exactly this name.
    static int CountNamed(const std::wstring& name)
    {
        int n = 0;
        // Walks the whole model from the root's first child. Each exact match adds 1 and anything
        // else adds 0. A result of 0 proves a branch is gone, and a result of 1 proves it is
        // unique.
        WalkFrom(_ProjectXML.FirstChildElement(),
                 [&](XMLElement* e) { n += e->Attribute(kAttrName) && U8(name) == e->Attribute(kAttrName); });
        return n;
    }
    // Elements at and below the element that carry the attribute with the value (any value: null).
    static int CountValues(XMLElement* top, const char* attribute, const char* value)
    {
        int n = 0;
        // A null value counts every element that has the attribute at all. CountValues(top, attr,
        // nullptr) == 0 therefore proves the attribute is absent throughout the subtree.
        WalkBelow(top, [&](XMLElement* e) {
            if (const char* v = e->Attribute(attribute))
                n += !value || std::strcmp(v, value) == 0;
        });
        return n;
    }

    // Shared between Run and the tests: it runs the queued steps and counts the dialogs shown.
    DialogScript script;
};

// ---- The edge cases of the dialog, one table ----

struct EdgeCase {
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char* name;
    // Chooses the solvents dialog and list; false means the substances ones.
    bool solvent;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> records;   // in list order
    // Must end the dialog, as Run requires.
    std::function<void(Ui&)> steps;
    // The result Run is expected to return. False also makes the loop check that nothing changed.
    bool accepted;
    std::function<void(const std::string& log)> check;   // log: written since the case began
};

// Each case runs in a new project built from its records, and then the shared accept or cancel
// checks and its own check follow.
TEST_F(SubstancesDialogTest, EdgeCases)
{
    const EdgeCase cases[] = {
        {"one anonymous substance, +, OK",
         false,
         {{L"", L""}},
         [](Ui& ui) {
             // With one record, "+" adds entry 2, selects it and names the new record "2". The old
             // record, which had no name, now shows as "1".
             ui.ClickButton(IDC_SUBST_ADD);
             EXPECT_EQ(ui.Entries(), QStringList({"1", "2"}));
             EXPECT_EQ(ui.Number()->currentIndex(), 1);
             EXPECT_EQ(ui.Name()->text(), "2");
             EXPECT_EQ(NameOf(_Substantion.back()), L"1");   // the old record is named "1"
             ui.ClickButton(IDOK);
         },
         true,
         [this](const std::string& log) {
             // After OK the list is reversed and renumbered: the record added last stands first
             // with Number 1.
             ASSERT_EQ(_Substantion.size(), 2u);
             // Back to front: the new record stands first and the list is numbered again.
             EXPECT_EQ(NameOf(_Substantion[0]), L"2");
             EXPECT_EQ(NameOf(_Substantion[1]), L"1");
             EXPECT_EQ(_Substantion[0].rec.Number, 1);
             EXPECT_EQ(_Substantion[1].rec.Number, 2);
             // The first element with this code is the old record's branch, now suffixed " [1]".
             // The element right after it is the new copy, suffixed " [2]".
             XMLElement* own = Find("code", "09003");
             EXPECT_EQ(NameAttr(own), k23S + L" [1]");
             EXPECT_EQ(NameAttr(own->NextSiblingElement()), k23S + L" [2]");
             EXPECT_EQ(NameAttr(Find("code", "-09003")), k32S + L" [1]");
             EXPECT_EQ(NameAttr(Find("code", "-09003")->NextSiblingElement()), k32S + L" [2]");
             // The tree shows the copy first until the next rebuild.
             const std::vector<std::wstring> tree = TreeChildren(Find("code", "09002"));
             ASSERT_GE(tree.size(), 2u);
             EXPECT_EQ(tree[0], Lre(k23S + L" [2]"));
             EXPECT_EQ(tree[1], Lre(k23S + L" [1]"));
             // Each branch's values follow its record's name: "1" under the old branch and "2" in
             // the search given the copy as a starting point.
             EXPECT_STREQ(Find("code", "09004")->Attribute(kAttrAPI), "1");
             EXPECT_STREQ(Find("code", "09004", own->NextSiblingElement())->Attribute(kAttrAPI), "2");
             EXPECT_EQ(_newDocInfo.nSubstantions, 2);
             // Nothing was removed, so no deletion may appear in the log.
             EXPECT_EQ(log.find("Delete existed subbrunch"), std::string::npos);
         }},

        // A new project with two substances names them "2", "1": entry 1 shows "1".
        {"substances 1 and 2, - on 2, OK",
         false,
         {{L"2", L""}, {L"1", L""}},
         [](Ui& ui) {
             // Entry 1 shows the last record, "1", and entry 2 shows "2".
             EXPECT_EQ(ui.Name()->text(), "1");
             ui.Choose(2);
             EXPECT_EQ(ui.Name()->text(), "2");
             ui.ClickButton(IDC_SUBST_REMOVE);
             EXPECT_EQ(ui.Entries(), QStringList({"1"}));
             // "-" leaves a single substance, its name is cleared, and "-" is disabled, so the
             // last substance cannot be removed here.
             EXPECT_EQ(ui.Name()->text(), "");   // the one left loses its name
             EXPECT_FALSE(Control<QPushButton>(ui.dlg, IDC_SUBST_REMOVE)->isEnabled());
             ui.ClickButton(IDOK);
         },
         true,
         [this](const std::string& log) {
             ASSERT_EQ(_Substantion.size(), 1u);
             EXPECT_EQ(NameOf(_Substantion[0]), L"");
             // Removing the record deletes its branches, which the log reports with this line.
             EXPECT_NE(log.find("Delete existed subbrunch\n"), std::string::npos);
             EXPECT_EQ(CountNamed(k23S + L" [2]"), 0);
             EXPECT_EQ(CountNamed(k32S + L" [2]"), 0);
             EXPECT_EQ(CountNamed(k23S + L" [1]"), 0);
             // The remaining branches carry the bare prefix, and the values written before stay.
             ASSERT_EQ(CountNamed(k23S), 1);
             ASSERT_EQ(CountNamed(k32S), 1);
             // The values MakeRecords wrote stay as "1" even though the name was cleared, in both
             // remaining branches.
             EXPECT_EQ(CountValues(Named(k23S), kAttrAPI, "1"), 8);
             EXPECT_EQ(CountValues(Named(k32S), kAttrAPI, "1"), 5);
             // The record's tree item now shows the bare prefix.
             EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S));
             EXPECT_EQ(_newDocInfo.nSubstantions, 1);
         }},

        {"all old substances removed, a new one added",
         false,
         {{L"2", L""}, {L"1", L""}},
         [](Ui& ui) {
             // "+" makes entries 1-3, and entry 3 is the new record "3". Removing entry 1 ("1")
             // leaves "3" shown. Entry 1 then shows "2", and removing it leaves only the new
             // record, whose name is cleared as when one record is left.
             ui.ClickButton(IDC_SUBST_ADD);
             ui.Choose(1);
             ui.ClickButton(IDC_SUBST_REMOVE);
             EXPECT_EQ(ui.Entries(), QStringList({"1", "2"}));
             EXPECT_EQ(ui.Name()->text(), "3");   // the newest is shown
             ui.Choose(1);
             ui.ClickButton(IDC_SUBST_REMOVE);
             EXPECT_EQ(ui.Name()->text(), "");
             ui.Replace(ui.Name(), QW(L"Новая"));
             ui.Replace(ui.Producer(), QW(L"Завод"));
             ui.ClickButton(IDOK);
         },
         true,
         [this](const std::string& log) {
             ASSERT_EQ(_Substantion.size(), 1u);
             // The one branch left is renamed rather than rebuilt, and only one deletion is
             // logged.
             EXPECT_NE(log.find("The Last in tree. just rename!"), std::string::npos);
             ASSERT_NE(log.find("Delete existed subbrunch\n"), std::string::npos);
             // find and rfind agree only when the text occurs exactly once.
             EXPECT_EQ(log.find("Delete existed subbrunch\n"), log.rfind("Delete existed subbrunch\n"));   // once
             EXPECT_EQ(CountNamed(k23S + L" [2]"), 0);
             EXPECT_EQ(CountNamed(k23S + L" [1]"), 0);
             EXPECT_EQ(CountNamed(k32S + L" [1]"), 0);
             // A named record's branch is suffixed " [Name:Producer]", while its value joins the
             // same two parts with a comma.
             XMLElement* first = Named(k23S + L" [Новая:Завод]");
             ASSERT_NE(first, nullptr);
             EXPECT_NE(Named(k32S + L" [Новая:Завод]"), nullptr);
             // The record's tree item refers to that same renamed element.
             EXPECT_EQ(TreeView_GetNode(view.get(), _Substantion[0].item2_3_S), first);
             EXPECT_EQ(CountValues(first, kAttrAPI, U8(L"Новая,Завод").c_str()), 8);
             EXPECT_EQ(_newDocInfo.nSubstantions, 1);
         }},

        {"no solvents, +, a name, OK",
         true,
         {},
         [](Ui& ui) {
             // With no solvents, everything except "+" is disabled until a record exists. After
             // "+" the new solvent is named "1".
             for (int id : {IDC_SUBST_NUMBER, IDC_SUBST_NAME, IDC_SUBST_PRODUCER, IDC_SUBST_REMOVE})
                 EXPECT_FALSE(Control<QWidget>(ui.dlg, id)->isEnabled()) << id;
             ui.ClickButton(IDC_SUBST_ADD);
             for (int id : {IDC_SUBST_NUMBER, IDC_SUBST_NAME, IDC_SUBST_PRODUCER, IDC_SUBST_REMOVE})
                 EXPECT_TRUE(Control<QWidget>(ui.dlg, id)->isEnabled()) << id;
             EXPECT_EQ(ui.Name()->text(), "1");
             ui.Replace(ui.Name(), QW(L"Вода"));
             ui.ClickButton(IDOK);
         },
         true,
         [this](const std::string&) {
             ASSERT_EQ(_Solvent.size(), 1u);
             EXPECT_EQ(_newDocInfo.nSolvents, 1);
             XMLElement* own23 = Find("code", "09011");
             // The first solvent's own branches keep their bare names, and its named copies follow
             // each of them as the next sibling.
             XMLElement* own32 = Named(k32P);
             ASSERT_NE(own32, nullptr);
             EXPECT_EQ(NameAttr(own23), k23P);
             XMLElement* copy23 = own23->NextSiblingElement();
             XMLElement* copy32 = own32->NextSiblingElement();
             EXPECT_EQ(NameAttr(copy23), k23P + L" [Вода]");
             EXPECT_EQ(NameAttr(copy32), k32P + L" [Вода]");
             // The record's tree item points at the copy, and the copy is listed first under its
             // parent.
             EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item2_3_S), copy23);
             EXPECT_EQ(TreeChildren(Find("code", "09002")).front(), Lre(k23P + L" [Вода]"));
             // Every element of the first copy, and of the second 13001, 3.2.P.2 and 3.2.P.3 with
             // everything below them.
             EXPECT_EQ(CountValues(copy23, kAttrSOLVENT, U8(L"Вода").c_str()), 9);
             EXPECT_EQ(CountValues(copy32, kAttrSOLVENT, U8(L"Вода").c_str()), 22);
             EXPECT_EQ(Find("code", "13020", copy32)->Attribute(kAttrSOLVENT), nullptr);
             // The own branches carry no SOLVENT attribute at all.
             EXPECT_EQ(CountValues(own23, kAttrSOLVENT, nullptr), 0);
             EXPECT_EQ(CountValues(own32, kAttrSOLVENT, nullptr), 0);
         }},

        {"Escape in an edit undoes the typing, a second Escape cancels",
         false,
         {{L"A", L"B"}},
         [](Ui& ui) {
             // Tab stores the typed name in the record at once, while the dialog is still open.
             QTest::mouseClick(ui.Name(), Qt::LeftButton);
             ui.Press(Qt::Key_End);
             ui.Type("X");
             ui.Press(Qt::Key_Tab);   // leaving the edit stores it
             EXPECT_EQ(ui.Focused(), ui.Producer());
             EXPECT_EQ(NameOf(_Substantion[0]), L"AX");
             ui.Type("Y");
             EXPECT_EQ(ui.Producer()->text(), "Y");
             // The first Escape in an edit restores its stored text, moves focus to Cancel and
             // leaves the dialog open. The second Escape then closes it as Cancel.
             ui.Press(Qt::Key_Escape);
             EXPECT_TRUE(ui.dlg->isVisible());
             EXPECT_EQ(ui.Name()->text(), "AX");
             EXPECT_EQ(ui.Producer()->text(), "B");
             EXPECT_EQ(ui.Focused(), Control<QWidget>(ui.dlg, IDCANCEL));
             ui.Press(Qt::Key_Escape);
             EXPECT_FALSE(ui.dlg->isVisible());
         },
         false,
         [](const std::string&) {
             // Cancel brings back the values from before the dialog, "A" and "B", and drops the
             // stored "AX".
             ASSERT_EQ(_Substantion.size(), 1u);
             EXPECT_EQ(NameOf(_Substantion[0]), L"A");
             EXPECT_EQ(ProducerOf(_Substantion[0]), L"B");
         }},

        {"Enter moves through the edits, then confirms",
         false,
         {{L"A", L""}},
         [](Ui& ui) {
             // Return in the name edit moves to the producer edit, and keypad Enter in the
             // producer edit moves to the "+" button. Only outside the edits does Return confirm
             // the dialog.
             QTest::mouseClick(ui.Name(), Qt::LeftButton);
             ui.Press(Qt::Key_End);
             ui.Type("1");
             ui.Press(Qt::Key_Return);
             EXPECT_TRUE(ui.dlg->isVisible());
             EXPECT_EQ(ui.Focused(), ui.Producer());
             ui.Type("P");
             ui.Press(Qt::Key_Enter);
             EXPECT_TRUE(ui.dlg->isVisible());
             EXPECT_EQ(ui.Focused(), Control<QWidget>(ui.dlg, IDC_SUBST_ADD));
             ui.Choose(1);
             ui.Press(Qt::Key_Return);   // outside the edits Enter is OK
             EXPECT_FALSE(ui.dlg->isVisible());
         },
         true,
         [](const std::string&) {
             ASSERT_EQ(_Substantion.size(), 1u);
             // The typed text reached both branch names and the value: " [A1:P]" and "A1,P".
             EXPECT_EQ(Utf8ToWide(Find("code", "09003")->Attribute(kAttrName)), k23S + L" [A1:P]");
             EXPECT_EQ(Utf8ToWide(Find("code", "-09003")->Attribute(kAttrName)), k32S + L" [A1:P]");
             EXPECT_STREQ(Find("code", "09004")->Attribute(kAttrAPI), "A1,P");
         }},

        {"Отмена after +, - and typing",
         false,
         {{L"3", L""}, {L"2", L""}, {L"1", L""}},
         [](Ui& ui) {
             // "+", a rename, a removal and producer typing, then Отмена. The shared cancel checks
             // below prove that none of it stayed.
             ui.ClickButton(IDC_SUBST_ADD);
             ui.Replace(ui.Name(), "New");
             ui.Choose(1);
             ui.ClickButton(IDC_SUBST_REMOVE);
             ui.Replace(ui.Producer(), "Typed");
             ui.ClickButton(IDCANCEL);
         },
         false,
         [](const std::string&) {}},
    };

    // The list, the model size, the tree size and the log length are captured before each run, so
    // the cancel branch and each check see only what this case did.
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject();
        MakeRecords(c.solvent, c.records);
        const std::vector<SubstanceEntry> before = SubstanceList(c.solvent);
        const std::size_t elementsBefore = ModelElementCount();
        const int itemsBefore = ItemCount();
        const std::size_t logMark = NewLog().size();

        EXPECT_EQ(Run(c.solvent, c.steps), c.accepted);

        if (c.accepted) {
            // An accepted dialog marks the project unsaved and sets the state part of the status
            // bar.
            EXPECT_EQ(_ProjectSaved, 0);
            EXPECT_EQ(services.status[SB_PART_STATE], L"Изменено");
        } else {
            // Cancel: the list as it was, byte for byte with its items, and nothing else changed.
            const std::vector<SubstanceEntry>& after = SubstanceList(c.solvent);
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < before.size(); ++i) {
                // memcmp compares the whole raw record, including any bytes past the text, and the
                // two tree handles must match as well.
                EXPECT_EQ(std::memcmp(&after[i].rec, &before[i].rec, sizeof before[i].rec), 0) << i;
                EXPECT_EQ(after[i].item2_3_S, before[i].item2_3_S) << i;
                EXPECT_EQ(after[i].item3_2_S, before[i].item3_2_S) << i;
            }
            EXPECT_EQ(ModelElementCount(), elementsBefore);
            EXPECT_EQ(ItemCount(), itemsBefore);
            EXPECT_EQ(_ProjectSaved, 1);
        }
        // The check gets only the log written since logMark.
        c.check(NewLog().substr(logMark));
        // Cleared so that a later case cannot pass on this case's status text.
        services.status[SB_PART_STATE].clear();
    }
}

// ---- The order of the entries, the "-" rule, the length limit; pictures of both modes ----

TEST_F(SubstancesDialogTest, EntriesShowTheListBackToFront)
{
    // The records are given as "3", "2", "1", so each entry k shows the name "k", and entry 1
    // (index 0) is selected when the dialog opens.
    MakeRecords(false, {{L"3", L""}, {L"2", L""}, {L"1", L"Завод «Фарм»"}});
    EXPECT_FALSE(Run(false, [](Ui& ui) {
        EXPECT_EQ(ui.dlg->windowTitle(), QW(L"Активные фармацевтические субстанции"));
        EXPECT_EQ(ui.Entries(), QStringList({"1", "2", "3"}));
        EXPECT_EQ(ui.Number()->currentIndex(), 0);
        EXPECT_EQ(ui.Name()->text(), "1");
        EXPECT_EQ(ui.Producer()->text(), QW(L"Завод «Фарм»"));
        EXPECT_TRUE(Control<QPushButton>(ui.dlg, IDC_SUBST_REMOVE)->isEnabled());
        for (int k = 1; k <= 3; ++k) {
            ui.Choose(k);
            EXPECT_EQ(ui.Name()->text(), QString::number(k));
        }
        ui.Choose(1);
        // Saves a picture of the dialog in substances mode with entry 1 selected.
        SaveShot(ui.dlg, "substances-dialog");
        ui.ClickButton(IDCANCEL);
    }));

    // One substance: "-" is disabled and does nothing.
    NewProject();
    // With a single substance, "-" is disabled.
    MakeRecords(false, {{L"A", L""}});
    EXPECT_FALSE(Run(false, [](Ui& ui) {
        EXPECT_FALSE(Control<QPushButton>(ui.dlg, IDC_SUBST_REMOVE)->isEnabled());
        EXPECT_EQ(ui.Entries(), QStringList({"1"}));
        ui.ClickButton(IDCANCEL);
    }));

    NewProject();
    // In solvents mode, the entry shown first is again the last record.
    MakeRecords(true, {{L"Вода для инъекций", L"ООО «Завод»"}, {L"Натрия хлорид", L""}});
    EXPECT_FALSE(Run(true, [](Ui& ui) {
        EXPECT_EQ(ui.dlg->windowTitle(), QW(L"Расстворители"));
        EXPECT_EQ(ui.Entries(), QStringList({"1", "2"}));
        EXPECT_EQ(ui.Name()->text(), QW(L"Натрия хлорид"));
        ui.Choose(2);
        EXPECT_EQ(ui.Name()->text(), QW(L"Вода для инъекций"));
        EXPECT_EQ(ui.Producer()->text(), QW(L"ООО «Завод»"));
        SaveShot(ui.dlg, "solvents-dialog");
        // The last solvent can go too; then the controls wait for "+".
        ui.ClickButton(IDC_SUBST_REMOVE);
        ui.ClickButton(IDC_SUBST_REMOVE);
        // "-" empties the global list while the dialog is still open, so the dialog edits the list
        // in place. After Cancel, both solvents are back.
        EXPECT_TRUE(_Solvent.empty());
        EXPECT_EQ(ui.Entries(), QStringList());
        EXPECT_EQ(ui.Name()->text(), "");
        EXPECT_FALSE(ui.Name()->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(ui.dlg, IDC_SUBST_REMOVE)->isEnabled());
        SaveShot(ui.dlg, "solvents-dialog-empty");
        ui.ClickButton(IDCANCEL);
    }));
    EXPECT_EQ(_Solvent.size(), 2u);
}

TEST_F(SubstancesDialogTest, TextReachingTheLimitIsStoredAtOnce)
{
    MakeRecords(false, {{L"A", L""}});
    EXPECT_FALSE(Run(false, [](Ui& ui) {
        // 1025 characters are typed while focus stays in the edit. The edit keeps 1023 of them,
        // and the record holds the same 1023 characters at once, without the edit losing focus.
        ui.Replace(ui.Name(), QString(1025, QChar(u'Ж')));
        EXPECT_EQ(ui.Focused(), ui.Name());
        EXPECT_EQ(ui.Name()->text().size(), 1023);
        EXPECT_EQ(NameOf(_Substantion[0]), std::wstring(1023, L'Ж'));
        ui.ClickButton(IDCANCEL);
    }));
    // Cancel restores the name that was stored during typing.
    EXPECT_EQ(NameOf(_Substantion[0]), L"A");
}

TEST_F(SubstancesDialogTest, DialogThatCannotBeCreatedChangesNothing)
{
    MakeRecords(false, {{L"A", L""}});
    const std::size_t elements = ModelElementCount();
    bool result = true;
    // EditSubstances runs on a new thread and is joined at once. The script shows no dialog, the
    // call returns false, and the record, the model and the saved flag stay unchanged.
    std::thread([&] { result = EditSubstances(nullptr, view.get(), false); }).join();
    EXPECT_FALSE(result);
    EXPECT_EQ(script.shown, 0);
    EXPECT_EQ(NameOf(_Substantion[0]), L"A");
    EXPECT_EQ(ModelElementCount(), elements);
    EXPECT_EQ(_ProjectSaved, 1);
}

// ---- Solvent 1 that stands for the product's own branches ----

TEST_F(SubstancesDialogTest, RemovingSolventOneKeepsTheProductBranches)
{
    // solventsAfter is the expected list size. copiesOfBGone says whether the branches suffixed "
    // [B]" must be gone.
    struct Case {
        const char* name;
        std::function<void(Ui&)> steps;
        std::size_t solventsAfter;
        bool copiesOfBGone;
    };
    const Case cases[] = {
        // Entry 2 is solvent 1 ("A", the product's own branches), entry 1 the copy of "B".
        {"remove A",
         [](Ui& ui) {
             ui.Choose(2);
             EXPECT_EQ(ui.Name()->text(), "A");
             ui.ClickButton(IDC_SUBST_REMOVE);
             ui.ClickButton(IDOK);
         },
         1, false},
        {"remove both, add C",
         [](Ui& ui) {
             ui.Choose(2);
             ui.ClickButton(IDC_SUBST_REMOVE);
             ui.ClickButton(IDC_SUBST_REMOVE);
             ui.ClickButton(IDC_SUBST_ADD);
             ui.Replace(ui.Name(), "C");
             ui.ClickButton(IDOK);
         },
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject();
        MakeRecords(true, {{L"A", L""}, {L"B", L""}});
        // With solvents "A" and "B", "A" takes the product's own branches, named " [A]", and "B"
        // gets copies.
        XMLElement* own23 = Find("code", "09011");
        XMLElement* own32 = Named(k32P + L" [A]");
        ASSERT_EQ(NameAttr(own23), k23P + L" [A]");
        ASSERT_NE(own32, nullptr);
        // A document in the product's own branch.
        XMLElement* doc = Find("code", "09012")->InsertNewChildElement(kTagDocument);
        doc->SetAttribute(kAttrFileName, "product.pdf");
        doc->SetAttribute(kAttrSOLVENT, "A");
        rebuild_Tree(nullptr);
        const std::size_t logMark = NewLog().size();

        ASSERT_TRUE(Run(true, c.steps));

        // The same elements, with the document, under their bare names and without "A".
        EXPECT_EQ(Find("code", "09011"), own23);
        EXPECT_EQ(Named(k32P), own32);
        EXPECT_EQ(NameAttr(own23), k23P);
        EXPECT_EQ(NameAttr(own32), k32P);
        EXPECT_EQ(Find(kAttrFileName, "product.pdf"), doc);
        EXPECT_EQ(CountValues(own23, kAttrSOLVENT, nullptr), 0);
        EXPECT_EQ(CountValues(own32, kAttrSOLVENT, nullptr), 0);
        // The tree item found under the bare label belongs to the same own element.
        EXPECT_EQ(TreeView_FindLabel(view.get(), nullptr, k23P), ItemOf(own23));
        EXPECT_NE(NewLog().substr(logMark).find("Solvent removed, the product's own branch stays\n"),
                  std::string::npos);

        // "remove A" keeps "B" and its copies. "remove both, add C" deletes B's copies and makes
        // new ones for "C".
        ASSERT_EQ(_Solvent.size(), c.solventsAfter);
        EXPECT_EQ(_newDocInfo.nSolvents, static_cast<int>(c.solventsAfter));
        EXPECT_EQ(Named(k23P + L" [B]") == nullptr, c.copiesOfBGone);
        EXPECT_EQ(Named(k32P + L" [B]") == nullptr, c.copiesOfBGone);
        // The solvent left has copies of its own right after the product's branches.
        const std::wstring label = NameOf(_Solvent[0]);
        EXPECT_EQ(NameAttr(own23->NextSiblingElement()), k23P + L" [" + label + L"]");
        EXPECT_EQ(NameAttr(own32->NextSiblingElement()), k32P + L" [" + label + L"]");
        EXPECT_EQ(TreeView_GetNode(view.get(), _Solvent[0].item2_3_S), own23->NextSiblingElement());
        // The copy has the same number of SOLVENT values as the first solvent's copy in the edge
        // cases.
        EXPECT_EQ(CountValues(own23->NextSiblingElement(), kAttrSOLVENT, U8(label).c_str()), 9);
    }
}

// ---- A tree filter that hides the branches ----

TEST_F(SubstancesDialogTest, BranchesHiddenByTheFilterFollowTheList)
{
    MakeRecords(false, {{L"1", L""}});
    _FilterItems = 2;   // only branches with documents: every substance branch is hidden
    rebuild_Tree(nullptr);
    // The filter hides the branch, so the record has no tree item.
    ASSERT_EQ(_Substantion[0].item2_3_S, nullptr);

    ASSERT_TRUE(Run(false, [](Ui& ui) {
        ui.Replace(ui.Name(), QW(L"Аспирин"));
        ui.ClickButton(IDC_SUBST_ADD);
        ui.Replace(ui.Name(), QW(L"Ибупрофен"));
        ui.ClickButton(IDOK);
    }));

    // OK keeps the filter, the branches stay hidden, and the model elements are still renamed and
    // copied.
    EXPECT_EQ(_FilterItems, 2);
    EXPECT_EQ(TreeView_FindLabel(view.get(), nullptr, k23S + L" [Аспирин]"), nullptr);   // still filtered
    XMLElement* own = Find("code", "09003");
    EXPECT_EQ(NameAttr(own), k23S + L" [Аспирин]");
    EXPECT_EQ(NameAttr(Find("code", "-09003")), k32S + L" [Аспирин]");
    XMLElement* copy = own->NextSiblingElement();
    EXPECT_EQ(NameAttr(copy), k23S + L" [Ибупрофен]");
    EXPECT_EQ(CountValues(own, kAttrAPI, U8(L"Аспирин").c_str()), 8);
    EXPECT_EQ(CountValues(copy, kAttrAPI, U8(L"Ибупрофен").c_str()), 8);
    EXPECT_EQ(_newDocInfo.nSubstantions, 2);

    _FilterItems = 0;
    rebuild_Tree(nullptr);
    // After an unfiltered rebuild the new record, "Ибупрофен", stands first in the list.
    EXPECT_EQ(LabelOf(_Substantion[0].item2_3_S), Lre(k23S + L" [Ибупрофен]"));
    EXPECT_EQ(LabelOf(_Substantion[1].item2_3_S), Lre(k23S + L" [Аспирин]"));
}

}   // namespace

// ---- A record whose branches hold what an earlier submission listed ----

// The removal is refused, and the box says which documents stand in the way and what the user can
// do instead; the dialog goes on with the record kept.
TEST_F(SubstancesDialogTest, RefusedRemovalNamesTheDocumentsAndWhatCanBeDone)
{
    // Two substances: entry 1 shows "B" because the list is shown back to front.
    MakeRecords(false, {{L"A", L"P"}, {L"B", L"Q"}});
    // Submission 0000 closed, 0001 open: documents of 0000 in the branches of "B".
    _Submissions.assign(2, TSubmission{});
    InitSubmission(_Submissions[0]).Closed = 1;
    InitSubmission(_Submissions[1]);
    SetCurrentSubmission(1);
    XMLElement* branch = Named(k32S + L" [B:Q]");
    ASSERT_NE(branch, nullptr);
    XMLElement* section = branch->FirstChildElement();
    ASSERT_NE(section, nullptr);
    // Twelve documents from the closed submission 0000 are placed in the first child of B's 3.2.S
    // branch.
    const int documents = 12;
    for (int i = 0; i < documents; ++i) {
        XMLElement* doc = section->InsertNewChildElement(kTagDocument);
        doc->SetAttribute(kAttrFileName, ("substance B " + std::to_string(i) + ".pdf").c_str());
        doc->SetAttribute(kAttrSubSequence, "0000");
        doc->SetAttribute(kAttrSubSequenceInt, "0");
        doc->SetAttribute(kAttrOperationAtt, "new");
    }
    rebuild_Tree(nullptr);

    ASSERT_FALSE(Run(false, [](Ui& ui) {
        ui.Choose(1);
        EXPECT_EQ(ui.Name()->text(), "B");
        ui.ClickButton(IDC_SUBST_REMOVE);
        // The removal is refused, so both entries stay.
        EXPECT_EQ(ui.Entries(), (QStringList{"1", "2"}));
        ui.ClickButton(IDCANCEL);
    }));
    std::vector<RecordedBox> boxes;
    {
        // The recorded boxes are copied under the services mutex.
        std::lock_guard lock(services.mutex);
        boxes = services.boxes;
    }
    ASSERT_EQ(boxes.size(), 1u);
    const std::wstring& text = boxes[0].text;
    EXPECT_EQ(boxes[0].flags, static_cast<unsigned>(MB_ICONWARNING));
    // rfind(..., 0) == 0 checks that the text starts with this sentence.
    EXPECT_EQ(text.rfind(L"Ветви \"B:Q\" не могут быть удалены", 0), 0u) << U8(text);
    // The documents in the way, with their submission; a long list is cut and counted.
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(text.find(L"substance B " + std::to_wstring(i) + L".pdf (подача 0000)"), std::wstring::npos) << i;
    EXPECT_EQ(text.find(L"substance B 10.pdf"), std::wstring::npos);
    EXPECT_NE(text.find(L"и еще 2"), std::wstring::npos) << U8(text);
    // What can be done instead.
    EXPECT_NE(text.find(L"Что можно сделать: отзовите эти документы"), std::wstring::npos) << U8(text);
    EXPECT_NE(text.find(L"\"Удалить документ\""), std::wstring::npos);

    // As the user sees it.
    bool shown = false;
    // The handler runs once the real Qt box is modal: it saves a picture and presses Ok, so
    // ShowQtMessageBox returns.
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        shown = true;
        SaveShot(box, "substance-removal-refused");
        box->button(QMessageBox::Ok)->click();
    });
    ShowQtMessageBox(nullptr, text, boxes[0].caption, boxes[0].flags);
    EXPECT_TRUE(shown);
}
