// The whole job in the main window, as a user does it: a new project with two substances,
// saved; a PDF and a DOCX dropped on sections from a file manager; a preview; submission 0001
// made current; one document replaced, another withdrawn; the submission closed; the export in
// both modes; the embedded export imported into a new project and checked. Every command is
// given through the menu bar or the toolbar, and only while it is enabled: a grey command the
// user needs fails the session. A picture of the window is taken at each step, with what it
// shows (status bar, the tree's labels and icons) checked, and the exported documents are
// compared with golden files. Qt's own texts are in Russian, as in the program.
#include "MainWindowTestSupport.h"
#include "dossierui/DialogTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QToolBar>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <tuple>

#include "dossier/DossierModel.h"
#include "dossier/Submissions.h"
#include "dossier/SubstanceBranches.h"
#include "dossierui/DossierPropertiesDialog.h"
#include "dossierui/SubmissionDialog.h"
#include "dossierui/SubmissionIcons.h"
#include "dossierui/SubstancesDialog.h"
#include "dossierui/TreeCommands.h"
#include "dossierui/TreeIcons.h"
#include "exchange/Check.h"
#include "preview/Commfc.h"
#include "preview/PreviewCache.h"
#include "previewui/PreviewPane.h"
#include "shell/MainCommands.h"
#include "shell/MainStatusBar.h"
#include "shell/PreviewMonitor.h"
#include "shell/SettingsDialog.h"
#include "shell/TreePaneWiring.h"
#include "windowservices/QtTranslations.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"

using namespace mwtest;
using tinyxml2::XMLElement;

namespace {

QString QW(const wchar_t* s) { return QString::fromWCharArray(s); }

// Every file of the session carries this modification time, from which the program takes a
// document's creation date: the exported dates are the same on every run.
void SetFileDate(const fs::path& file)
{
    std::tm noon{};
    noon.tm_year = 2024 - 1900;
    noon.tm_mon = 2;
    noon.tm_mday = 5;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const std::time_t t = std::mktime(&noon);
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

void WriteDocument(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    SetFileDate(file);
}

// A small DOCX: its three parts stored, each with a fixed time, so that its bytes are the
// same on every run.
std::string MakeDocx(const fs::path& scratch)
{
    const std::pair<const char*, std::string> parts[] = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Velmora: product characteristics</w:t></w:r></w:p></w:body></w:document>)"},
    };
    // The archive keeps local times: made in UTC, its bytes do not follow the machine's zone.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    struct RestoreZone {
        bool had;
        std::string value;
        ~RestoreZone()
        {
            if (had)
                setenv("TZ", value.c_str(), 1);
            else
                unsetenv("TZ");
            tzset();
        }
    } restore{zone != nullptr, savedZone};
    int error = 0;
    fs::remove(scratch);
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) {
        ADD_FAILURE() << "zip_open " << error;
        return {};
    }
    for (const auto& [name, text] : parts) {
        zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
        const zip_int64_t index = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), 1709640000, 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    const std::string bytes = ReadFile(scratch);
    fs::remove(scratch);
    return bytes;
}

// The entry of an archive by name; empty when missing.
std::string ArchiveEntry(const fs::path& archive, const std::string& name)
{
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return {};
    std::string content;
    zip_stat_t st;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) {
        if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
            content.resize(static_cast<std::size_t>(st.size));
            zip_fread(f, content.data(), st.size);
            zip_fclose(f);
        }
    }
    zip_close(za);
    return content;
}

std::vector<std::string> ArchiveNames(const fs::path& archive)
{
    std::vector<std::string> names;
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_close(za);
    std::sort(names.begin(), names.end());
    return names;
}

// The exported document with what is made anew on every run replaced by marks: the
// document's identifier and time, and the documents' identifiers (made from the clock when
// a file is attached). Equal identifiers get equal marks, in their order of appearance, so
// that a replacement still names the identifier of the document it replaces.
std::string Masked(const std::string& xml)
{
    std::string out =
        std::regex_replace(xml, std::regex("<csdo:EDocId>[^<]*</csdo:EDocId>"), "<csdo:EDocId>#EDOC-ID#</csdo:EDocId>");
    out = std::regex_replace(out, std::regex("<csdo:EDocDateTime>[^<]*</csdo:EDocDateTime>"),
                             "<csdo:EDocDateTime>#EDOC-TIME#</csdo:EDocDateTime>");
    const std::regex ids(R"((<csdo:DocId>|AttributeKindName="ModDocId">)([^<]*)<)");
    std::map<std::string, std::string> marks;
    std::string result;
    auto from = out.cbegin();
    for (std::sregex_iterator it(out.begin(), out.end(), ids), end; it != end; ++it) {
        const std::smatch& m = *it;
        auto [mark, added] = marks.emplace(m[2].str(), "#ID-" + std::to_string(marks.size() + 1) + "#");
        result.append(from, m[2].first);
        result += mark->second;
        from = m[2].second;
    }
    result.append(from, out.cend());
    return result;
}

// Compares with the golden file; VELMORA_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& actual, const std::string& name)
{
    const fs::path golden = fs::path(VELMORA_FIXTURE_DIR) / "shell" / name;
    if (std::getenv("VELMORA_UPDATE_GOLDEN")) {
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << actual;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    const std::string expected = ReadFile(golden);
    EXPECT_EQ(actual, expected) << "differs from " << golden;
    if (actual != expected)
        std::ofstream(fs::path(VELMORA_ARTIFACT_DIR) / name, std::ios::binary) << actual;
}

// A document of the model: file name, operation, submission, section code.
using DocRow = std::tuple<std::string, std::string, std::string, std::string>;
std::set<DocRow> ModelDocuments()
{
    std::set<DocRow> rows;
    std::vector<XMLElement*> stack{_ProjectXML.FirstChildElement()};
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        stack.pop_back();
        if (!e)
            continue;
        if (IsTag(e, kTagDocument)) {
            auto a = [e](const char* name) { return std::string(e->Attribute(name) ? e->Attribute(name) : "-"); };
            rows.insert({a(kAttrFileName), a(kAttrOperationAtt), a(kAttrSubSequence), a(kAttrCode)});
        }
        stack.push_back(e->NextSiblingElement());
        stack.push_back(e->FirstChildElement());
    }
    return rows;
}

std::string Rows(const std::set<DocRow>& rows)
{
    std::string text;
    for (const auto& [name, op, sub, code] : rows)
        text += "  " + name + " " + op + " " + sub + " " + code + "\n";
    return text;
}

class SessionTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(InstallQtTranslations());
        _ExportMode = 1;
        _Colored = 0;
        OpenWired();
        window->resize(1600, 1000);
        Settle();
        SetShellActionResponder([this](ShellAction action, const fs::path& file) { shell.push_back({action, file}); });
        SetContextMenuResponder([this](const std::vector<int>& entries) {
            menus.push_back(entries);
            if (menuChoices.empty())
                return 0;
            const int choice = menuChoices.front();
            menuChoices.pop_front();
            return choice;
        });
        project = folder / "Велморин";
        exports = folder / "Экспорт";
        imported = folder / "Импорт";
        for (const fs::path& f : {project, exports, imported})
            fs::create_directories(f);
    }
    void TearDown() override
    {
        WaitWithEvents([] { return !_background_thread_active; });
        PoolIdle();
        SetShellActionResponder({});
        SetContextMenuResponder({});
        _ExportMode = 1;
        MainWindowFixture::TearDown();
        RemoveQtTranslations();
    }

    // A command as the user gives it: a click on its toolbar button, or its item chosen from
    // the menu bar. Either must be enabled, or the session fails here.
    ::testing::AssertionResult Tool(int id)
    {
        QAction* action = window->ToolbarAction(id);
        QWidget* button = action ? window->Toolbar()->widgetForAction(action) : nullptr;
        if (!button)
            return ::testing::AssertionFailure() << "no toolbar button " << id;
        if (!action->isEnabled() || !button->isEnabled())
            return ::testing::AssertionFailure()
                   << "toolbar button \"" << action->text().toStdString() << "\" (" << id << ") is grey";
        QTest::mouseClick(button, Qt::LeftButton);
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult Menu(int id)
    {
        QAction* action = window->MenuAction(id);
        QAction* title = nullptr;
        for (QAction* top : window->menuBar()->actions())
            if (top->menu() && action && top->menu()->actions().contains(action))
                title = top;
        if (!title)
            return ::testing::AssertionFailure() << "no menu item " << id;
        const std::string name = (title->text() + " > " + action->text()).toStdString();
        if (!title->isEnabled() || !action->isEnabled())
            return ::testing::AssertionFailure() << "menu item \"" << name << "\" (" << id << ") is grey";
        QMenuBar* bar = window->menuBar();
        QMenu* menu = title->menu();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(title).center());
        if (!WaitWithEvents([menu] { return menu->isVisible(); }, std::chrono::seconds(5)))
            return ::testing::AssertionFailure() << "the menu of \"" << name << "\" did not open";
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        return ::testing::AssertionSuccess();
    }
    void Settle(std::chrono::milliseconds time = std::chrono::milliseconds(50))
    {
        WaitWithEvents([] { return false; }, time);
    }
    bool JobOver()
    {
        return WaitWithEvents([] { return !_background_thread_active; });
    }
    bool PoolIdle()
    {
        return WaitWithEvents([] { return COMMFC_Pool_GetTasksQueued() == 0 && COMMFC_Pool_GetTasksRunning() == 0; });
    }
    void Shot(const std::string& name)
    {
        Settle();
        SaveArtifact(window->grab().toImage(), QString::fromStdString("session-" + name + ".png"));
    }

    // What a picture shows, checked where it matters: status bar parts, and for dossier items
    // the label and the icon that the tree widget draws.
    struct Shown {
        HTREEITEM item;
        std::wstring label;
        int image;
    };
    void ExpectShown(const std::map<int, std::wstring>& parts, const std::vector<Shown>& items)
    {
        for (const auto& [part, text] : parts)
            EXPECT_EQ(W(window->Status()->PartText(part)), text) << "status part " << part;
        for (const Shown& s : items) {
            const std::string name = WideToUtf8(s.label);
            QTreeWidgetItem* q = s.item ? Tree()->ToQt(s.item) : nullptr;
            ASSERT_NE(q, nullptr) << name;
            EXPECT_EQ(W(q->text(0)), s.label);
            EXPECT_EQ(q->data(0, QtTreeView::ImageRole).toInt(), s.image) << name;
            EXPECT_EQ(q->icon(0).pixmap(32, 32).toImage(), TreeIcon(s.image).pixmap(32, 32).toImage()) << name;
        }
    }
    static std::wstring Label(const wchar_t* text) { return std::wstring(1, kLRE) + text; }
    static std::wstring FileCount() { return std::to_wstring(_NFiles); }

    QtTreeView* Tree() { return window->DossierTree(); }
    QTreeWidget* Widget() { return Tree()->widget(); }
    QWidget* Viewport() { return Widget()->viewport(); }

    // The viewport point of an item, scrolled into sight first.
    QPoint PointOf(QtTreeView* view, HTREEITEM item)
    {
        QTreeWidgetItem* q = view->ToQt(item);
        EXPECT_NE(q, nullptr);
        if (!q)
            return {};
        view->widget()->scrollToItem(q);
        Settle(std::chrono::milliseconds(10));
        // Near the start of the label: a long label reaches beyond the viewport's right edge.
        const QRect rect = view->widget()->visualItemRect(q);
        return {std::clamp(rect.left() + 40, 0, view->widget()->viewport()->width() - 1), rect.center().y()};
    }
    void PointAt(QWidget* viewport, QPoint point) { QCursor::setPos(viewport->mapToGlobal(point)); }
    void Click(QtTreeView* view, HTREEITEM item)
    {
        const QPoint p = PointOf(view, item);
        PointAt(view->widget()->viewport(), p);
        QTest::mouseClick(view->widget()->viewport(), Qt::LeftButton, {}, p);
    }
    // Press and release, then the double click and its release, as the window system sends them.
    void DoubleClick(QtTreeView* view, HTREEITEM item)
    {
        const QPoint p = PointOf(view, item);
        QWidget* viewport = view->widget()->viewport();
        PointAt(viewport, p);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, p);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, p);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, p);
    }
    // A right click on the item: the context menu, answered by the next menu choice.
    void ContextMenu(HTREEITEM item, int choice)
    {
        menuChoices.push_back(choice);
        const QPoint p = PointOf(Tree(), item);
        QContextMenuEvent event(QContextMenuEvent::Mouse, p, Viewport()->mapToGlobal(p));
        QApplication::sendEvent(Viewport(), &event);
        Settle();
    }
    // Files dragged from a file manager and dropped on the item: drag enter, move, drop.
    void Drop(HTREEITEM item, const std::vector<fs::path>& files)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const fs::path& f : files)
            urls << QUrl::fromLocalFile(QString::fromStdString(f.string()));
        data.setUrls(urls);
        const QPointF p = PointOf(Tree(), item);
        QDragEnterEvent enter(p.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDragMoveEvent move(p.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &move);
        EXPECT_TRUE(move.isAccepted());
        QDropEvent drop(p, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Viewport(), &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
        Settle();
    }

    // The section of a code; under the 3.2.S branch of the named substance when one is given.
    HTREEITEM Section(int code, const wchar_t* substance = nullptr)
    {
        HTREEITEM under = nullptr;
        if (substance)
            for (const SubstanceEntry& e : _Substantion)
                if (FieldToWide(e.rec.Name, 1024) == substance)
                    under = e.item3_2_S;
        EXPECT_TRUE(!substance || under) << WideToUtf8(substance ? substance : L"");
        return TreeView_FindCode(Tree(), under, code);
    }
    HTREEITEM Document(const char* fileName) { return TreeView_FindFileName(Tree(), nullptr, fileName); }
    XMLElement* Element(HTREEITEM item) { return TreeView_GetNode(Tree(), item); }

    // The export command in a mode chosen in the settings dialog, to the file named; both
    // commands from the toolbar, or both from the menus.
    void Export(int modeControl, const fs::path& target, bool fromToolbar)
    {
        auto use = [&](int id) { return fromToolbar ? Tool(id) : Menu(id); };
        DialogScript script;
        script.Then(IDD_SETTINGS, [modeControl](QDialog* dlg) {
            ::Click(dlg, modeControl);
            ::Click(dlg, IDOK);
        });
        ASSERT_TRUE(use(IDM_SETTINGS));
        ASSERT_TRUE(script.Done());
        ASSERT_EQ(_ExportMode, modeControl == IDC_EXPORT_ZIP ? 1 : 0);
        NextFileName(target);
        ASSERT_TRUE(use(IDM_EXPORT_XML));
        ASSERT_TRUE(JobOver());
        EXPECT_TRUE(fs::exists(target)) << target;
    }

    BoxAnswerer boxes;
    std::vector<std::pair<ShellAction, fs::path>> shell;
    std::vector<std::vector<int>> menus;
    std::deque<int> menuChoices;
    fs::path project, exports, imported;
};

TEST_F(SessionTest, TheWholeJob)
{
    // ---- 1. A new project with two substances, saved ----
    {
        DialogScript script;
        script.Then(IDD_DOSSIER, [](QDialog* dlg) {
            EXPECT_EQ(dlg->windowTitle(), QW(L"Новое регистрационное досье"));
            TypeText(Control<QLineEdit>(dlg, IDC_DOSSIER_APPLICANT), QW(L"АО «Корванта»"));
            QTest::keyClicks(Control<QLineEdit>(dlg, IDC_DOSSIER_CASE_NUMBER), "17/2024");
            TypeText(Control<QLineEdit>(dlg, IDC_DOSSIER_NAME_TM), QW(L"Велморин, таблетки 10 мг"));
            QTest::keyClick(Control<QSpinBox>(dlg, IDC_DOSSIER_SUBSTANCES_SPIN), Qt::Key_Up);
            SaveShot(dlg, "session-00-dossier-properties");
            ::Click(dlg, IDC_DIALOG_OK);
        });
        // The two substances get their names and producers.
        script.Then(IDD_SUBSTANCES, [](QDialog* dlg) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(dlg));
            auto* number = Control<QComboBox>(dlg, IDC_SUBST_NUMBER);
            const std::pair<const wchar_t*, const wchar_t*> names[] = {{L"Парацетамол", L"Фарм-1"},
                                                                       {L"Кофеин", L"Фарм-2"}};
            for (int k = 0; k < 2; ++k) {
                number->setFocus(Qt::TabFocusReason);
                QTest::keyClick(number, Qt::Key_Home);
                for (int i = 0; i < k; ++i)
                    QTest::keyClick(number, Qt::Key_Down);
                for (auto [id, text] :
                     {std::pair{IDC_SUBST_NAME, names[k].first}, std::pair{IDC_SUBST_PRODUCER, names[k].second}}) {
                    auto* edit = Control<QLineEdit>(dlg, id);
                    QTest::mouseClick(edit, Qt::LeftButton);
                    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                    TypeText(edit, QW(text));
                }
            }
            SaveShot(dlg, "session-00-substances");
            ::Click(dlg, IDOK);
        });
        ASSERT_TRUE(Tool(IDM_NEW_PROJECT));
        ASSERT_TRUE(_ProjectCreated);
        ASSERT_TRUE(Menu(IDM_SUBSTANCES));
        ASSERT_TRUE(script.Done());
    }
    ASSERT_EQ(_Substantion.size(), 2u);
    std::set<std::wstring> labels;
    for (const SubstanceEntry& e : _Substantion)
        labels.insert(MakeSubstanceLabel(e.rec));
    EXPECT_EQ(labels, (std::set<std::wstring>{L"Парацетамол:Фарм-1", L"Кофеин:Фарм-2"}));
    NextFileName(project / "Велморин.PRD");
    ASSERT_TRUE(Tool(IDM_SAVE_PROJECT));
    ASSERT_EQ(_ProjectSaved, 1);
    ASSERT_TRUE(fs::exists(project / "Велморин.PRD"));
    Shot("01-project-saved");
    ExpectShown({{SB_PART_FILES, L"0"}, {SB_PART_STATE, kStateSaved}},
                {{Section(1001), Label(L"1.0 Сопроводительное письмо"), IMG_SECTION}});

    // ---- 2. A PDF and a DOCX dropped on sections from a file manager ----
    const fs::path docs = project / "документы";
    WriteDocument(docs / "Письмо.pdf", SamplePdf());
    WriteDocument(docs / "Характеристика.docx", MakeDocx(folder / "scratch.docx"));
    WriteDocument(docs / "Паспорт.pdf", MakePdf(595, 842, "BT /F1 20 Tf 40 780 Td (Substance passport) Tj ET"));
    WriteDocument(docs / "заметки.txt", "not a document");
    QTest::mouseClick(window->CheckBox(IDC_COLORED), Qt::LeftButton);   // the mandatory sections in colour
    ASSERT_EQ(_Colored, 1);

    Drop(Section(1001), {docs / "Письмо.pdf", docs / "заметки.txt"});
    Drop(Section(2001), {docs / "Характеристика.docx"});
    Drop(Section(12001, L"Кофеин"), {docs / "Паспорт.pdf"});
    ASSERT_NE(Document("Письмо.pdf"), nullptr);
    ASSERT_NE(Document("Характеристика.docx"), nullptr);
    ASSERT_NE(Document("Паспорт.pdf"), nullptr);
    EXPECT_EQ(TreeView_GetCode(Tree(), Tree()->GetParent(Document("Письмо.pdf"))), 1001);
    EXPECT_EQ(TreeView_GetCode(Tree(), Tree()->GetParent(Document("Характеристика.docx"))), 2001);
    EXPECT_EQ(Tree()->GetParent(Document("Паспорт.pdf")), Section(12001, L"Кофеин"));
    EXPECT_EQ(Document("заметки.txt"), nullptr);   // refused by its type
    EXPECT_NE(NewLog().find("WM_DROPFILES: extention .txt is not supported\n"), std::string::npos);
    EXPECT_EQ(_NFiles, 3);
    EXPECT_EQ(_ProjectSaved, 0);
    PoolIdle();
    Shot("02-documents-dropped");
    ExpectShown({{SB_PART_FILES, FileCount()}, {SB_PART_STATE, kStateModified}},
                {{Document("Письмо.pdf"), Label(L"Письмо.pdf"), IMG_PDF},
                 {Document("Характеристика.docx"), Label(L"Характеристика.docx"), IMG_WORD},
                 {Document("Паспорт.pdf"), Label(L"Паспорт.pdf"), IMG_PDF},
                 {Section(1001), Label(L"1.0 Сопроводительное письмо"), IMG_SECTION_WITH_DOC}});

    // ---- 3. A preview ----
    Click(Tree(), Document("Письмо.pdf"));
    ASSERT_TRUE(WaitWithEvents([this] { return window->Preview() && window->Preview()->HasBitmap(); },
                               std::chrono::seconds(30)));
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_CODE)), L"01001");
    Shot("03-preview");
    // A double click opens the document through the desktop.
    DoubleClick(Tree(), Document("Письмо.pdf"));
    ASSERT_FALSE(shell.empty());
    EXPECT_EQ(shell.back().first, ShellAction::Open);
    EXPECT_EQ(shell.back().second, docs / "Письмо.pdf");

    // The initial submission is closed and sent: its export holds every document attached so far.
    boxes.Answer(QMessageBox::Yes);
    ASSERT_TRUE(Menu(IDM_CLOSE_SUBMISSION));
    ASSERT_EQ(boxes.seen.size(), 1u);
    ASSERT_EQ(_Submissions[0].Closed, 1);
    ASSERT_NO_FATAL_FAILURE(Export(IDC_EXPORT_EMBED, exports / "Велморин-0000.xml", false));
    ExpectGolden(Masked(ReadFile(exports / "Велморин-0000.xml")), "session-0000-embedded.xml");

    // ---- 4. Submission 0001, made current ----
    {
        DialogScript script;
        script.Then(IDD_SUBMISSION, [](QDialog* dlg) {
            EXPECT_EQ(Control<QComboBox>(dlg, IDC_SUB_NUMBER)->currentText(), QStringLiteral("0001"));
            TypeText(Control<QLineEdit>(dlg, IDC_SUB_DESCRIPTION), QW(L"Ответ на замечания экспертизы"));
            ::Click(dlg, IDOK);
        });
        ASSERT_TRUE(Menu(IDM_NEW_SUBMISSION));
        ASSERT_TRUE(script.Done());
    }
    ASSERT_TRUE(JobOver());
    ASSERT_EQ(_Submissions.size(), 2u);
    QtTreeView* left = window->SubmissionsTree();
    HTREEITEM sub0 = left->GetChild(left->GetRoot());
    HTREEITEM sub1 = left->GetNextSibling(sub0);
    ASSERT_TRUE(sub0 && sub1);
    // The earlier submission shown by a click in the submissions tree, then the new one again.
    Click(left, sub0);
    ASSERT_TRUE(JobOver());
    EXPECT_EQ(_curSubSequenceInt, 0);
    Shot("04-submission-0000-shown");
    Click(left, sub1);
    ASSERT_TRUE(JobOver());
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(_curSubSequence, L"0001");
    TreeViewOps::ItemInfo info;
    ASSERT_TRUE(left->GetItem(sub1, info));
    EXPECT_EQ(info.image, SUB_IMG_ARROW);
    Shot("05-submission-0001-current");

    // ---- 5. One document replaced, another withdrawn ----
    WriteDocument(docs / "Письмо-2.pdf",
                  MakePdf(595, 842, "BT /F1 20 Tf 40 780 Td (Cover letter, second edition) Tj ET"));
    NextFileName(docs / "Письмо-2.pdf");
    ContextMenu(Document("Письмо.pdf"), ID_REPLACE_DOCUMENT);
    ASSERT_FALSE(menus.empty());
    // A document in a follow-up: replace, withdraw, open and show (the tree-command table's row).
    for (int id : {ID_REPLACE_DOCUMENT, ID_DELETE_DOCUMENT, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER})
        EXPECT_NE(std::find(menus.back().begin(), menus.back().end(), id), menus.back().end()) << id;
    HTREEITEM replacement = Document("Письмо-2.pdf");
    ASSERT_NE(replacement, nullptr);
    EXPECT_STREQ(Element(replacement)->Attribute(kAttrOperationAtt), "replace");

    ContextMenu(Document("Характеристика.docx"), ID_DELETE_DOCUMENT);
    HTREEITEM withdrawn = Document("Характеристика.docx");
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_STREQ(Element(withdrawn)->Attribute(kAttrOperationAtt), "delete");
    EXPECT_STREQ(Element(withdrawn)->Attribute(kAttrSubSequence), "0001");
    // Withdrawn: only open and show remain.
    ContextMenu(withdrawn, 0);
    EXPECT_EQ(menus.back(), (std::vector<int>{ID_SEPARATOR, ID_OPEN_DOCUMENT, ID_SHOW_IN_FOLDER, ID_SEPARATOR}));
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), kStateModified);
    PoolIdle();
    Click(Tree(), replacement);
    Shot("06-replaced-and-withdrawn");
    // The replacement, its withdrawn first edition and the withdrawal are this submission's
    // (a withdrawn document's label is its plain name); one document less is counted.
    ExpectShown({{SB_PART_FILES, L"2"}, {SB_PART_CODE, L"01001"}, {SB_PART_STATE, kStateModified}},
                {{replacement, Label(L"Письмо-2.pdf"), IMG_PDF_REPLACE},
                 {Document("Письмо.pdf"), Label(L"Письмо.pdf"), IMG_PDF_DELETE},
                 {withdrawn, L"Характеристика.docx", IMG_WORD_DELETE}});

    // ---- 6. The submission closed ----
    boxes.Answer(QMessageBox::Yes);
    ASSERT_TRUE(Menu(IDM_CLOSE_SUBMISSION));
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(W(boxes.seen[1].text), kAskCloseSubmission);
    EXPECT_EQ(_Submissions[1].Closed, 1);
    EXPECT_EQ(W(window->Status()->PartText(SB_PART_STATE)), kStateProjectChanged);
    EXPECT_FALSE(window->MenuAction(IDM_CLOSE_SUBMISSION)->isEnabled());
    ContextMenu(Section(1001), 0);   // a closed submission offers no document entry
    EXPECT_TRUE(std::none_of(menus.back().begin(), menus.back().end(),
                             [](int id) { return id == ID_ADD_DOCUMENTS || id == ID_JOIN_DOCUMENTS; }));
    Shot("07-submission-closed");
    ExpectShown({{SB_PART_STATE, kStateProjectChanged}}, {{replacement, Label(L"Письмо-2.pdf"), IMG_PDF_LOCKED + 3},
                                                          {withdrawn, L"Характеристика.docx", IMG_WORD_LOCKED + 2}});

    // ---- 7. Export in both modes ----
    ASSERT_NO_FATAL_FAILURE(Export(IDC_EXPORT_EMBED, exports / "Велморин-0001.xml", true));
    Shot("08-exported-embedded");
    ASSERT_NO_FATAL_FAILURE(Export(IDC_EXPORT_ZIP, exports / "Велморин-0001.zip", false));
    EXPECT_EQ(boxes.seen.size(), 2u) << "an export showed a box";
    ExpectGolden(Masked(ReadFile(exports / "Велморин-0001.xml")), "session-0001-embedded.xml");
    ExpectGolden(Masked(ArchiveEntry(exports / "Велморин-0001.zip", "index.xml")), "session-0001-zip-index.xml");
    EXPECT_EQ(ArchiveNames(exports / "Велморин-0001.zip"),
              (std::vector<std::string>{"0001/", "0001/1/", "0001/1/Письмо-2.pdf", "index.xml"}));
    Shot("09-exported-zip");
    const std::set<DocRow> sent = ModelDocuments();

    // ---- 8. The embedded exports imported into a new project ----
    {
        DialogScript script;
        script.Then(IDD_DOSSIER, [](QDialog* dlg) { ::Click(dlg, IDC_DIALOG_OK); });
        boxes.Answer(QMessageBox::Yes);   // the settings marked the project: it is saved first
        ASSERT_TRUE(Menu(IDM_NEW_PROJECT));
        ASSERT_TRUE(script.Done());
    }
    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(W(boxes.seen[2].text), kAskSaveBeforeNewProject);
    EXPECT_TRUE(ModelDocuments().empty());
    NextFileName(imported / "Импорт.PRD");
    ASSERT_TRUE(Menu(IDM_SAVE_PROJECT));
    ASSERT_EQ(_ProjectSaved, 1);
    // The submissions in their order: the initial one, then the follow-up.
    bool fromToolbar = true;
    for (const char* xml : {"Велморин-0000.xml", "Велморин-0001.xml"}) {
        const std::size_t mark = NewLog().size();
        NextFileName(exports / xml);
        ASSERT_TRUE(fromToolbar ? Tool(IDM_IMPORT_XML) : Menu(IDM_IMPORT_XML));
        fromToolbar = !fromToolbar;
        // The import's end gives the pool its two workers back once its previews are made.
        ASSERT_TRUE(WaitWithEvents(
            [&] {
                const std::string log = NewLog();
                const std::size_t end = log.find("IDC_IMPORT_HAS_FINISHED", mark);
                return !_background_thread_active && end != std::string::npos &&
                       log.find("After Pool Init\n", end) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << xml;
        EXPECT_EQ(n_threads,
                  COMMFC_WorkerCount(kNormalPoolWorkers, static_cast<int>(std::thread::hardware_concurrency())));
        EXPECT_TRUE(window->BreakButton()->isHidden());
    }
    EXPECT_EQ(boxes.seen.size(), 3u) << "the import showed a box";

    // Every document arrived in its section, with the operations of the two submissions. (How
    // the import records a follow-up's replacement and withdrawal differs from the sender's
    // model: the replaced document stays beside its replacement, and the withdrawal is
    // recorded for submission 0000; both are the import's own rules.)
    const std::set<DocRow> received = ModelDocuments();
    auto documents = [](const std::set<DocRow>& rows) {
        std::set<std::pair<std::string, std::string>> names;
        for (const auto& [name, op, sub, code] : rows)
            names.insert({name, code});
        return names;
    };
    EXPECT_EQ(documents(received), documents(sent)) << "sent:\n" << Rows(sent) << "received:\n" << Rows(received);
    EXPECT_TRUE(received.count({"Письмо-2.pdf", "replace", "0001", "1001"})) << Rows(received);
    EXPECT_TRUE(received.count({"Паспорт.pdf", "new", "0000", "12001"})) << Rows(received);
    EXPECT_STREQ(Element(Document("Характеристика.docx"))->Attribute(kAttrOperationAtt), "delete");
    for (const char* name : {"Письмо.pdf", "Письмо-2.pdf", "Паспорт.pdf"}) {
        const XMLElement* e = Element(Document(name));
        const char* stored = e ? e->Attribute(kAttrFilePath) : nullptr;
        ASSERT_NE(stored, nullptr) << name;
        EXPECT_TRUE(fs::exists(WidePath(_ProjectFolder + Utf8ToWide(stored)))) << name;
    }
    EXPECT_EQ(_Submissions.size(), 2u);
    labels.clear();
    for (const SubstanceEntry& e : _Substantion)
        labels.insert(MakeSubstanceLabel(e.rec));
    EXPECT_TRUE(labels.count(L"Кофеин:Фарм-2"));
    EXPECT_EQ(Tree()->GetParent(Document("Паспорт.pdf")), Section(12001, L"Кофеин"));
    for (const char* name : {"Письмо.pdf", "Письмо-2.pdf", "Характеристика.docx", "Паспорт.pdf"})
        EXPECT_NE(Document(name), nullptr) << name;
    PoolIdle();
    Shot("10-imported");
    // The document of 0000 is locked as soon as the follow-up is in, before any check.
    ExpectShown({{SB_PART_FILES, FileCount()}, {SB_PART_STATE, kStateModified}},
                {{Document("Паспорт.pdf"), Label(L"Паспорт.pdf"), IMG_PDF_LOCKED}});

    // ---- 9. The imported project checked ----
    boxes.Answer(QMessageBox::Yes);   // show the findings
    std::set<QString> buttons;
    boxes.onBox = [&](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            buttons.insert(b->text().remove('&'));
        SaveArtifact(box->grab().toImage(), "session-11-check-result.png");
    };
    ASSERT_TRUE(Tool(ID_DOC_CHECK));
    ASSERT_EQ(boxes.seen.size(), 4u);
    EXPECT_EQ(W(boxes.seen[3].text), kCheckFailedText);   // most mandatory sections are empty
    EXPECT_EQ(buttons, (std::set<QString>{QStringLiteral("Да"), QStringLiteral("Нет")}));
    ASSERT_FALSE(shell.empty());
    EXPECT_EQ(shell.back().first, ShellAction::Open);
    const std::string report = ReadFile(shell.back().second);
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report.substr(0, 2), std::string("\xFF\xFE", 2));
    // The documents the session attached are found on disk: the report names no file of theirs.
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(report.data() + 2),
                                            static_cast<qsizetype>((report.size() - 2) / 2));
    for (const char* name : {"Письмо.pdf", "Письмо-2.pdf", "Паспорт.pdf"})
        EXPECT_FALSE(text.contains(QString::fromUtf8(name))) << name;
    Shot("11-checked");
    // The check's marks: a mandatory section with its document, one still without; the icons
    // afresh from the root, a document of the earlier submission locked.
    ExpectShown({{SB_PART_FILES, FileCount()}, {SB_PART_STATE, kStateModified}},
                {{Document("Паспорт.pdf"), Label(L"Паспорт.pdf"), IMG_PDF_LOCKED},
                 {Section(1001), Label(L"1.0 Сопроводительное письмо"), IMG_VERIFIED},
                 {Section(1002), Label(L"заявление о регистрации лекарственного препарата для медицинского применения"),
                  IMG_NOT_VERIFIED}});
}

}   // namespace

namespace {

// Unpacks every entry of the archive into the folder.
void Unpack(const fs::path& archive, const fs::path& into)
{
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr) << error;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (name.back() == '/') {
            fs::create_directories(into / name);
            continue;
        }
        fs::create_directories((into / name).parent_path());
        const std::string bytes = ArchiveEntry(archive, name);
        std::ofstream(into / name, std::ios::binary) << bytes;
    }
    zip_close(za);
}

std::size_t Lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}   // namespace

// Names as long as a file system takes, in Cyrillic: a PDF and a DOCX of 250 bytes are attached,
// previewed, exported in both modes and imported back, and the log stays short all the while.
TEST_F(SessionTest, LongCyrillicNamesThroughTheWholeJob)
{
    // The window of a real run, with its office for the DOCX's page.
    CloseWindow();
    MainWindowOptions options = TestOptions();
    options.startOffice = true;
    OpenWired(options);
    window->resize(1600, 1000);
    ASSERT_TRUE(COMMFC_WaitInit()) << "soffice not found: run scripts/deps.sh";

    const std::string alphabet = "абвгдежзиклмнопрстуфхцчшщэюя";   // two bytes a letter
    std::string letters;
    for (int i = 0; i < 122; ++i)
        letters += alphabet.substr(2 * (i % 28), 2);
    const std::string pdfName = letters + "я.pdf";     // 250 bytes
    const std::string docxName = letters + "x.docx";   // 250 bytes
    ASSERT_EQ(pdfName.size(), 250u);
    ASSERT_EQ(docxName.size(), 250u);

    {
        DialogScript script;
        script.Then(IDD_DOSSIER, [](QDialog* dlg) { ::Click(dlg, IDC_DIALOG_OK); });
        ASSERT_TRUE(Tool(IDM_NEW_PROJECT));
        ASSERT_TRUE(script.Done());
    }
    NextFileName(project / "Велморин.PRD");
    ASSERT_TRUE(Tool(IDM_SAVE_PROJECT));
    ASSERT_EQ(_ProjectSaved, 1);
    const std::size_t mark = NewLog().size();

    // Attached by a drop, each on its section.
    const fs::path docs = project / "документы";
    WriteDocument(docs / pdfName, SamplePdf());
    WriteDocument(docs / docxName, MakeDocx(folder / "scratch.docx"));
    Drop(Section(1001), {docs / pdfName});
    Drop(Section(2001), {docs / docxName});
    ASSERT_NE(Document(pdfName.c_str()), nullptr);
    ASSERT_NE(Document(docxName.c_str()), nullptr);

    // Both previewed, each while selected.
    for (const std::string& name : {pdfName, docxName}) {
        Click(Tree(), Document(name.c_str()));
        EXPECT_TRUE(WaitWithEvents([this] { return window->Preview()->HasBitmap(); }, std::chrono::seconds(600)))
            << name.substr(name.size() - 5);
        Shot("long-names-preview-" + name.substr(name.rfind('.') + 1));
    }
    // The cache holds the two pictures and nothing else.
    std::vector<std::string> cached;
    for (const auto& e : fs::recursive_directory_iterator(project / ".cache"))
        if (e.is_regular_file())
            cached.push_back(e.path().filename().string());
    std::sort(cached.begin(), cached.end());
    // A picture's name holds the document's whole name: too long then, each is shortened.
    std::vector<std::string> expected;
    for (const std::string& name : {pdfName, docxName}) {
        expected.push_back(WidePath(COMMFC_GetBmpCachePathOfDoc(PathToWide(docs / name), PathToWide(project) + L"/", 1))
                               .filename()
                               .string());
        EXPECT_EQ(expected.back().size(), 255u);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cached, expected);

    // Exported in both modes, into files of long names too: the names go out whole.
    const fs::path xmlOut = exports / (letters.substr(0, 222) + "-встроенный.xml");   // 247 bytes
    const fs::path zipOut = exports / (letters.substr(0, 234) + "-архив.zip");        // 249 bytes
    ASSERT_NO_FATAL_FAILURE(Export(IDC_EXPORT_EMBED, xmlOut, true));
    ASSERT_NO_FATAL_FAILURE(Export(IDC_EXPORT_ZIP, zipOut, true));
    const std::string embedded = ReadFile(xmlOut);
    EXPECT_NE(embedded.find(pdfName), std::string::npos);
    EXPECT_NE(embedded.find(docxName), std::string::npos);
    const std::vector<std::string> entries = ArchiveNames(zipOut);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const std::string& n) {
        return n.size() > pdfName.size() && n.compare(n.size() - pdfName.size(), pdfName.size(), pdfName) == 0;
    })) << testing::PrintToString(entries);
    for (const auto& e : fs::directory_iterator(exports))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

    // Imported: the embedded export into one new project, the archive's, unpacked, into another.
    const fs::path unpacked = folder / "распакованный";
    Unpack(zipOut, unpacked);
    const std::pair<fs::path, fs::path> imports[] = {{xmlOut, imported}, {unpacked / "index.xml", folder / "Импорт-2"}};
    for (const auto& [xml, into] : imports) {
        SCOPED_TRACE(xml.filename().string().substr(0, 20));
        fs::create_directories(into);
        DialogScript script;
        script.Then(IDD_DOSSIER, [](QDialog* dlg) { ::Click(dlg, IDC_DIALOG_OK); });
        boxes.Answer(QMessageBox::Yes);   // the open project was marked: saved first
        ASSERT_TRUE(Menu(IDM_NEW_PROJECT));
        ASSERT_TRUE(script.Done());
        NextFileName(into / "Импорт.PRD");
        ASSERT_TRUE(Menu(IDM_SAVE_PROJECT));
        const std::size_t importMark = NewLog().size();
        NextFileName(xml);
        ASSERT_TRUE(Menu(IDM_IMPORT_XML));
        ASSERT_TRUE(WaitWithEvents(
            [&] {
                const std::string log = NewLog();
                const std::size_t end = log.find("IDC_IMPORT_HAS_FINISHED", importMark);
                return !_background_thread_active && end != std::string::npos &&
                       log.find("After Pool Init\n", end) != std::string::npos;
            },
            std::chrono::seconds(600)));
        for (const std::string& name : {pdfName, docxName}) {
            const XMLElement* e = Element(Document(name.c_str()));
            ASSERT_NE(e, nullptr) << name.substr(name.size() - 5);
            const char* stored = e->Attribute(kAttrFilePath);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(ReadFile(WidePath(_ProjectFolder + Utf8ToWide(stored))), ReadFile(docs / name));
        }
        PoolIdle();
        Shot("long-names-imported-" + into.filename().string());
    }

    // Nothing failed on the way, and nothing was said over and over: each line comes with a
    // step of the session (a document, a raster, an element), never with a retry or a waiting
    // slice, so that the log does not grow with the time the office takes.
    const std::string log = NewLog().substr(mark);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("Can't open file for writing"), std::string::npos);
    std::map<std::string, int> said;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        ++said[line];
    const auto most =
        std::max_element(said.begin(), said.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    ASSERT_NE(most, said.end());
    EXPECT_LE(most->second, 12) << "said " << most->second << " times: " << most->first;
    std::printf("the session's log: %zu lines\n", Lines(log));
}
