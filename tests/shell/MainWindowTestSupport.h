#pragma once
// A fixture for tests of the main window: a private settings store, a clean project state,
// message boxes and file dialogs answered as a user would, and a project written to disk.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QByteArray>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/TreeCommands.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "shell/MainCommands.h"
#include "shell/MainWindow.h"
#include "shell/TreePaneWiring.h"
#include "shell/UpdateCheck.h"
#include "support/EventWait.h"
#include "support/NewProject.h"
#include "support/PdfFixture.h"
#include "support/PrivateSettings.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"

namespace mwtest {

// A Qt text as the program's wide text.
inline std::wstring W(const QString& s) { return s.toStdWString(); }

// The texts appear in the log in this order (other threads' lines may come between them).
inline ::testing::AssertionResult InOrder(const std::string& log, std::initializer_list<std::string> texts)
{
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const std::size_t found = log.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << text << "\" missing after offset " << at << " in\n" << log;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

namespace fs = std::filesystem;

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers the message boxes that turn up, in order, and remembers how each looked. A box
// with no answer left is dismissed with Escape.
class BoxAnswerer {
public:
    BoxAnswerer()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(5);
    }
    void Answer(QMessageBox::StandardButton button) { answers_.push_back(button); }
    std::vector<SeenBox> seen;
    // Called with each box before it is answered.
    std::function<void(QMessageBox*)> onBox;

private:
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == last_.data() || !box->isVisible())
            return;
        last_ = box;
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        if (onBox)
            onBox(box);
        if (answers_.empty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        const QMessageBox::StandardButton button = answers_.front();
        answers_.pop_front();
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
    }

    QTimer timer_;
    QPointer<QMessageBox> last_;
    std::deque<QMessageBox::StandardButton> answers_;
};

// A document of an R.022 file.
struct XmlDoc {
    std::string id, name, code, sub, op;
    std::string modDocId;   // a replacement's predecessor
    std::string body;       // embedded file; none for a withdrawal
};

inline std::string Tag(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

// An R.022 document as another program's export writes it (the file's kind comes from its name).
inline std::string R022(const std::vector<XmlDoc>& docs)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<doc:DrugRegistrationDocDossierContentDetails>"
        "<csdo:EDocCode>R.022</csdo:EDocCode><csdo:EDocId>doc-id</csdo:EDocId>"
        "<csdo:EDocDateTime>2024-05-06T07:08:09</csdo:EDocDateTime>"
        "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>"
        "<hcsdo:ApplicationId>app-7</hcsdo:ApplicationId><hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>";
    for (const XmlDoc& d : docs) {
        xml += "<hccdo:RegistrationDossierDocDetails>" + Tag("hcsdo:RegistrationFileIndicator", "1") +
               Tag("csdo:DocId", d.id) + Tag("csdo:DocName", d.name) + Tag("hcsdo:DrugRegistrationDocCode", d.code) +
               Tag("csdo:DocCreationDate", "2024-01-02");
        if (!d.modDocId.empty())
            xml += "<hcsdo:DrugAttributeEnumText AttributeKindName=\"ModDocId\">" + d.modDocId +
                   "</hcsdo:DrugAttributeEnumText>";
        if (!d.body.empty())
            xml += "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*" + d.name.substr(d.name.rfind('.')) + "\">" +
                   QByteArray::fromStdString(d.body).toBase64().toStdString() + "</hcsdo:DocCopyBinaryText>";
        xml += Tag("hcsdo:SubmissionSequence", d.sub) + Tag("hcsdo:OperationAtribute", d.op) +
               "</hccdo:RegistrationDossierDocDetails>";
    }
    return xml + "</doc:DrugRegistrationDocDossierContentDetails>\n";
}

// A PDF of one page with its cross-reference table computed from the real offsets.
inline std::string MakePdf(int width, int height, const std::string& content)
{
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    return AssemblePdf(objects);
}

// A first page that looks like a document: a title, a coloured band and lines of text.
inline std::string SamplePdf()
{
    std::string content = "0.16 0.35 0.65 rg 40 700 515 60 re f "
                          "BT 1 1 1 rg /F1 26 Tf 60 720 Td (Velmora sample document) Tj ET "
                          "BT 0 0 0 rg /F1 18 Tf 40 650 Td (Module 1. Administrative information) Tj ET ";
    for (int i = 0; i < 20; ++i)
        content +=
            "0.55 g 40 " + std::to_string(610 - i * 26) + " " + std::to_string(i % 4 == 3 ? 300 : 515) + " 9 re f ";
    return MakePdf(595, 842, content);
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void SaveArtifact(const QImage& image, const QString& name)
{
    QDir().mkpath(VELMORA_ARTIFACT_DIR);
    image.save(QString(VELMORA_ARTIFACT_DIR) + "/" + name);
}

// Sends a mouse event to a widget at a point of its own.
inline void SendMouse(QWidget* widget, QEvent::Type type, int x, Qt::MouseButton button, Qt::MouseButtons buttons,
                      int y = 40)
{
    const QPointF local(x, y);
    QMouseEvent event(type, local, widget->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProjectState();
        _background_thread_active = false;
        _break_background_thread = false;
        Arguments.clear();
        // No test reaches a real update server; the tests that need one start their own.
        _UpdateCheckStarted = 1;
        _NewVersionOnServer = 0;
        _ShowPreview = true;
        _FilterItems = 0;
        static int counter = 0;
        folder = fs::path(WideToUtf8(GetTempFolder())) / ("main-window-" + std::to_string(++counter));
        fs::remove_all(folder);
        fs::create_directories(folder);
        SetFileDialogResponder([this](const FileDialogRequest& request) {
            dialogs.push_back(request);
            FileDialogResult result;
            if (!fileNames.empty()) {
                if (fileNames.front()) {
                    result.accepted = true;
                    result.paths = {*fileNames.front()};
                }
                fileNames.pop_front();
            }
            return result;
        });
        logPath = WideToUtf8(GetTempFolder()) + "Velmora_Log.txt";
        TraceText("");
        logMark = ReadFile(logPath).size();
    }

    void TearDown() override
    {
        CloseWindow();
        SetFileDialogResponder({});
        SetMainCommandHandler({});
        ResetProjectState();
        Arguments.clear();
        _background_thread_active = false;
        _break_background_thread = false;
        _UpdateCheckStarted = 0;
        _NewVersionOnServer = 0;
        _ShowPreview = true;
        fs::remove_all(folder);
    }

    static MainWindowOptions TestOptions()
    {
        MainWindowOptions options;
        options.startOffice = false;
        options.quitWhenDestroyed = false;
        return options;
    }

    MainWindow* Open(MainWindowOptions options = TestOptions())
    {
        window = new MainWindow(options);
        return window.data();
    }

    MainWindow* OpenShown(MainWindowOptions options = TestOptions())
    {
        Open(options);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        return window.data();
    }

    // The window as the program sets it up: shown, with its commands and its panes' wiring.
    MainWindow* OpenWired(MainWindowOptions options = TestOptions())
    {
        OpenShown(options);
        InstallMainCommands(window);
        InstallTreePaneWiring(window);
        return window.data();
    }

    void CloseWindow()
    {
        if (window)
            delete window.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Waits until the window has been deleted after its take-down.
    bool WindowGone()
    {
        return WaitWithEvents([this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.isNull();
        });
    }

    std::string NewLog() const
    {
        const std::string all = ReadFile(logPath);
        return all.size() >= logMark ? all.substr(logMark) : all;
    }

    // The next answer of the file dialog: a path, or cancel.
    void NextFileName(const fs::path& path) { fileNames.push_back(PathToWide(path)); }
    void CancelFileDialog() { fileNames.push_back(std::nullopt); }

    // A stored project with one PDF document in section 01001, written with the window's
    // trees; it stays open. Returns the project file.
    fs::path WriteProject(const std::string& name = "Проект.PRD")
    {
        EXPECT_TRUE(StartNewProject());
        WideToField(_newDocInfo.NameTM, 1024, L"Велморин, таблетки 10 мг");
        WideToField(_newDocInfo.Applicant, 1024, L"АО «Корванта»");
        _ProjectFolder = PathToWide(folder) + L"/";
        _ProjectPath = _ProjectFolder + Utf8ToWide(name);
        EXPECT_TRUE(SaveProject());   // documents are attached to a stored project only
        std::ofstream(folder / "doc.pdf", std::ios::binary) << SamplePdf();
        HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1001);
        EXPECT_NE(section, nullptr);
        EXPECT_TRUE(AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), 1001,
                           PathToWide(folder / "doc.pdf").c_str(), _curSubSequence.c_str(), L"new", 1, "id-1",
                           "2024-03-05"));
        EXPECT_TRUE(SaveProject());
        return WidePath(_ProjectPath);
    }

    PrivateSettings settings;
    QPointer<MainWindow> window;
    fs::path folder;
    std::deque<std::optional<std::wstring>> fileNames;
    std::vector<FileDialogRequest> dialogs;
    std::string logPath;
    std::size_t logMark = 0;
};

// A window whose commands a test starts as the user does: from the menu (the action enabled), or
// from the context menu of a dossier section or of its document, answered with the test's choice.
class CommandFixture : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        OpenWired();
        SetContextMenuResponder([this](const std::vector<int>& entries) {
            const bool offered = std::find(entries.begin(), entries.end(), choice) != entries.end();
            EXPECT_TRUE(offered) << choice;
            return offered ? choice : 0;
        });
    }
    void TearDown() override
    {
        SetContextMenuResponder({});
        MainWindowFixture::TearDown();
    }

    void RightClick(HTREEITEM item)
    {
        QTreeWidget* tree = window->DossierTree()->widget();
        QTreeWidgetItem* q = window->DossierTree()->ToQt(item);
        ASSERT_NE(q, nullptr);
        tree->scrollToItem(q);
        WaitWithEvents([] { return false; }, std::chrono::milliseconds(20));
        const QPoint p = tree->visualItemRect(q).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, p, tree->viewport()->mapToGlobal(p));
        QApplication::sendEvent(tree->viewport(), &event);
    }

    // section 0: the menu command; else the context menu of the section, or of its document.
    void StartCommand(int command, int section, const char* document)
    {
        if (section) {
            HTREEITEM item = TreeView_FindCode(RightTreeView, nullptr, section);
            ASSERT_NE(item, nullptr);
            if (document)
                item = TreeView_FindFileName(RightTreeView, item, document);
            ASSERT_NE(item, nullptr);
            choice = command;
            RightClick(item);
        } else {
            QAction* action = window->MenuAction(command);
            ASSERT_NE(action, nullptr);
            ASSERT_TRUE(action->isEnabled());
            action->trigger();
        }
    }

    int choice = 0;
};

}   // namespace mwtest
