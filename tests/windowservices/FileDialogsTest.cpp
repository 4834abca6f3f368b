// The file-dialog seam: the real dialog gets what was asked and gives what was chosen;
// a responder answers in place of it; without a dialog (a program without widgets) nothing is
// chosen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/FileDialogTyping.h"
#include "support/ModalWait.h"
#include "foundation/Helpers.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/Settings.h"
#include "windowservicesui/QtFileDialogs.h"

namespace fs = std::filesystem;

namespace {

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::path(WideToUtf8(GetTempFolder())) /
                 ("dialogs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { SetFileDialogResponder({}); }

    // Plays the user's part in the next real dialog.
    void Drive(std::function<void(QFileDialog*)> act) { OnNextModal<QFileDialog>(std::move(act)); }

    // Types into the file name box and presses Open/Save, as the user does. selectFile() is no
    // use once the dialog shows: it leaves the box alone while the box has the focus, and
    // whether the window is active yet when the test acts is a matter of timing. A dialog
    // that does not close is cancelled, so that the test fails rather than hangs.
    static void Choose(QFileDialog* d, const QString& typed)
    {
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* box = d->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        const auto role = d->acceptMode() == QFileDialog::AcceptOpen ? QDialogButtonBox::Open : QDialogButtonBox::Save;
        QPushButton* button = box ? box->button(role) : nullptr;
        if (!edit || !button) {
            ADD_FAILURE() << "no file name box or accept button";
            d->reject();
            return;
        }
        edit->setText(typed);
        EXPECT_TRUE(button->isEnabled()) << typed.toStdString();
        if (button->isEnabled())
            button->click();
        EXPECT_FALSE(d->isVisible()) << "the dialog refused " << typed.toStdString();
        if (d->isVisible())
            d->reject();
    }

    QString Q(const fs::path& p) const { return QString::fromStdString(p.string()); }

    fs::path folder;
};

TEST_F(FileDialogTest, SaveDialogShowsTheRequestAndAddsTheDefaultExtension)
{
    FileDialogRequest request;
    request.kind = FileDialogRequest::SaveFile;
    request.title = L"Выберите файл проекта регистрационного досье";
    request.filters = {{L"All", L"*.*"}, {L"Проект рег. досье", L"*.PRD"}};
    request.selectedFilter = 1;
    request.folder = PathToWide(folder);
    request.fileName = L"Проект регистрационного досье.PRD";
    request.defaultExtension = L"PRD";

    QStringList filters;
    QString selected, title;
    bool proposed = false;
    Drive([&](QFileDialog* d) {
        title = d->windowTitle();
        filters = d->nameFilters();
        selected = d->selectedNameFilter();
        proposed = !d->selectedFiles().isEmpty() &&
                   d->selectedFiles().front().endsWith(QStringLiteral("Проект регистрационного досье.PRD"));
        Choose(d, Q(folder / "Новое досье"));
    });
    const FileDialogResult result = ShowFileDialog(request);
    EXPECT_EQ(title.toStdWString(), request.title);
    EXPECT_EQ(filters, (QStringList{"All (*)", "Проект рег. досье (*.PRD)"}));
    EXPECT_EQ(selected, "Проект рег. досье (*.PRD)");
    EXPECT_TRUE(proposed);
    ASSERT_TRUE(result.accepted);
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_EQ(result.paths[0], PathToWide(folder / "Новое досье.PRD"));
}

// Names typed into «Имя файла» key by key, the box holding the focus, and Enter: every one
// comes back (in the dialog's order, which follows its rows as much as the typing); Cancel
// gives none.
TEST_F(FileDialogTest, OpenDialogGivesEveryTypedFileAndCancelGivesNone)
{
    std::vector<std::string> ten;
    QString tenTyped;
    for (int i = 1; i <= 10; ++i) {
        ten.push_back((i < 10 ? "big0" : "big") + std::to_string(i) + ".pdf");
        tenTyped += QStringLiteral("\"%1\" ").arg(QString::fromStdString(ten.back()));
    }
    for (const std::string& name : ten)
        std::ofstream(folder / name) << "x";
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "Отчёт 1.pdf"})
        std::ofstream(folder / name) << "x";
    const struct {
        const char* name;
        QString typed;
        std::vector<std::string> chosen;
    } cases[] = {
        {"one name", QStringLiteral("a.pdf"), {"a.pdf"}},
        {"one name in quotes", QStringLiteral("\"b.pdf\""), {"b.pdf"}},
        {"two names", QStringLiteral("\"a.pdf\" \"b.pdf\""), {"a.pdf", "b.pdf"}},
        {"two names, the later row first", QStringLiteral("\"b.pdf\" \"a.pdf\""), {"b.pdf", "a.pdf"}},
        {"three names", QStringLiteral("\"a.pdf\" \"b.pdf\" \"c.pdf\""), {"a.pdf", "b.pdf", "c.pdf"}},
        {"three names and a blank", QStringLiteral("\"a.pdf\" \"c.pdf\" \"b.pdf\" "), {"a.pdf", "c.pdf", "b.pdf"}},
        {"a name with a blank, in Cyrillic", QStringLiteral("\"Отчёт 1.pdf\" \"a.pdf\""), {"Отчёт 1.pdf", "a.pdf"}},
        {"ten names", tenTyped.trimmed(), ten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileDialogRequest request;
        request.kind = FileDialogRequest::OpenFiles;
        request.folder = PathToWide(folder);
        Drive([&](QFileDialog* d) {
            EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFiles);
            TypeFileNameAndEnter(d, c.typed);
        });
        const FileDialogResult result = ShowFileDialog(request);
        ASSERT_TRUE(result.accepted);
        std::multiset<std::wstring> expected;
        for (const std::string& name : c.chosen)
            expected.insert(PathToWide(folder / name));
        EXPECT_EQ(std::multiset<std::wstring>(result.paths.begin(), result.paths.end()), expected);
    }

    FileDialogRequest request;
    request.kind = FileDialogRequest::OpenFile;
    request.folder = PathToWide(folder);
    Drive([](QFileDialog* d) { d->reject(); });
    const FileDialogResult cancelled = ShowFileDialog(request);
    EXPECT_FALSE(cancelled.accepted);
    EXPECT_TRUE(cancelled.paths.empty());
}

// The real dialog opens in the remembered folder, else the asked one, else the user's
// documents; never in the program's current folder. What is chosen is remembered.
TEST_F(FileDialogTest, RealDialogStartsInTheRememberedOrTheAskedFolder)
{
    const fs::path asked = folder / "asked", remembered = folder / "remembered", current = folder / "current";
    for (const fs::path& f : {asked, remembered, current})
        fs::create_directories(f);
    const fs::path started = fs::current_path();
    fs::current_path(current);
    std::ofstream(remembered / "x.PRD") << "x";
    const wchar_t* const setting = L"Test Folder";
    Persistent_SaveText(setting, L"");

    const struct {
        const char* name;
        std::wstring asked;
        const wchar_t* rememberIn;
        fs::path start;
        bool seen = false;   // the caller found the asked folder a folder just now
    } cases[] = {
        {"asked", PathToWide(asked), nullptr, asked},
        {"nothing asked", L"", nullptr, WidePath(UserDocumentsFolder())},
        {"asked folder gone", PathToWide(folder / "gone"), nullptr, WidePath(UserDocumentsFolder())},
        {"asked and seen", PathToWide(asked), nullptr, asked, true},
        {"nothing asked, nothing seen", L"", nullptr, WidePath(UserDocumentsFolder()), true},
        {"nothing remembered yet", PathToWide(asked), setting, asked},
        {"remembered", PathToWide(asked), setting, remembered},
        {"remembered before a seen one", PathToWide(asked), setting, remembered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileDialogRequest request;
        request.folder = c.asked;
        request.rememberIn = c.rememberIn;
        request.folderSeen = c.seen;
        QString shown;
        Drive([&](QFileDialog* d) {
            shown = d->directory().absolutePath();
            // Choosing a file remembers its folder for the next time.
            Choose(d, Q(remembered / "x.PRD"));
        });
        EXPECT_TRUE(ShowFileDialog(request).accepted);
        std::error_code error;
        EXPECT_TRUE(fs::equivalent(shown.toStdString(), c.start, error)) << shown.toStdString();
    }
    EXPECT_EQ(Persistent_LoadText(setting), PathToWide(remembered));
    fs::current_path(started);
}

TEST_F(FileDialogTest, ResponderAnswersInPlaceOfTheDialog)
{
    std::vector<std::wstring> titles;
    SetFileDialogResponder([&](const FileDialogRequest& r) {
        titles.push_back(r.title);
        return FileDialogResult{true, {L"/chosen/file.PRD"}};
    });
    FileDialogRequest request;
    request.title = L"Заголовок";
    const FileDialogResult result = ShowFileDialog(request);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.paths, (std::vector<std::wstring>{L"/chosen/file.PRD"}));
    EXPECT_EQ(titles, (std::vector<std::wstring>{L"Заголовок"}));
}

TEST_F(FileDialogTest, WithoutADialogNothingIsChosenOrRemembered)
{
    const wchar_t* const setting = L"Test Folder";
    Persistent_SaveText(setting, PathToWide(folder));
    SetFileDialogRunner(nullptr);
    FileDialogRequest request;
    request.rememberIn = setting;
    const FileDialogResult result = ShowFileDialog(request);
    InstallQtFileDialogs();
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(result.paths.empty());
    EXPECT_EQ(Persistent_LoadText(setting), PathToWide(folder));
}

}   // namespace
