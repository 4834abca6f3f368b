// Qt's own texts in the program's language: the standard buttons of a message box and the file
// dialog, offscreen, with Qt's Russian translation loaded as the program loads it at start; the
// file dialog's sizes, types and dates in Russian whatever the system's language.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QAbstractItemModel>
#include <QDateTime>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QHeaderView>
#include <QStyle>
#include <QTreeView>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "foundation/Helpers.h"
#include "support/ModalWait.h"
#include "support/SelfChild.h"
#include "support/ShownText.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/QtTranslations.h"
#include "windowservices/WindowServices.h"
#include "windowservicesui/MessageBoxQt.h"

namespace {

// Drops every '&', so mnemonic markers do not enter text comparisons.
QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

// Saves an image of the widget into the artifact folder, creating the folder first if needed.
void SaveShot(QWidget* widget, const QString& name)
{
    QDir().mkpath(VELMORA_ARTIFACT_DIR);
    widget->grab().save(QString(VELMORA_ARTIFACT_DIR) + "/" + name);
}

std::set<QString> ButtonTexts(const QList<QAbstractButton*>& buttons)
{
    std::set<QString> texts;
    for (QAbstractButton* b : buttons)
        texts.insert(Plain(b->text()));
    return texts;
}

// TearDown removes the translations, so each test starts from Qt's own English.
class QtTranslationsTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveQtTranslations(); }

    // ShowQtMessageBox blocks, so the handler for the next modal box is set up first. It collects
    // the button texts, saves a shot if asked, then rejects the box.
    std::set<QString> BoxButtons(unsigned flags, const char* shot = nullptr)
    {
        std::set<QString> texts;
        OnNextModal<QMessageBox>([&](QMessageBox* box) {
            texts = ButtonTexts(box->buttons());
            if (shot)
                SaveShot(box, QString::fromLatin1(shot));
            box->reject();
        });
        ShowQtMessageBox(nullptr, L"Проект был изменен.\nСохранить изменеия перед выходом?", L"Velmora", flags);
        return texts;
    }
};

TEST_F(QtTranslationsTest, StandardButtonsOfAMessageBoxSpeakRussian)
{
    // Qt's own English until the translation is loaded.
    EXPECT_EQ(BoxButtons(MB_YESNOCANCEL), (std::set<QString>{"Yes", "No", "Cancel"}));

    // Loaded the way the program loads it at start; every box after this should speak Russian.
    ASSERT_TRUE(InstallQtTranslations());
    const struct {
        unsigned flags;
        std::set<QString> texts;
    } cases[] = {
        {MB_YESNOCANCEL, {QStringLiteral("Да"), QStringLiteral("Нет"), QStringLiteral("Отмена")}},
        {MB_YESNO, {QStringLiteral("Да"), QStringLiteral("Нет")}},
        {MB_OKCANCEL, {QStringLiteral("OK"), QStringLiteral("Отмена")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // A shot is saved only for the three-button box.
        EXPECT_EQ(BoxButtons(c.flags, c.flags == MB_YESNOCANCEL ? "message-box-russian.png" : nullptr), c.texts);
    }
}

// Both the open and the save dialog should show Russian in the title, the buttons, the three
// labels and the navigation tool tips.
TEST_F(QtTranslationsTest, FileDialogSpeaksRussian)
{
    ASSERT_TRUE(InstallQtTranslations());
    const QString folder = QString::fromStdWString(GetTempFolder());
    const struct {
        FileDialogRequest::Kind kind;
        // The request sets no title, so the dialog shows its own default, which must be
        // translated.
        QString title;   // the dialog's own title when the program gives none
        QString accept;
        const char* shot;
    } cases[] = {
        {FileDialogRequest::OpenFile, QStringLiteral("Открыть"), QStringLiteral("Открыть"),
         "file-dialog-open-russian.png"},
        {FileDialogRequest::SaveFile, QStringLiteral("Сохранить как"), QStringLiteral("Сохранить"),
         "file-dialog-save-russian.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        std::set<QString> buttons;
        std::map<QString, QString> labels;
        QString title;
        std::set<QString> tips;
        // ShowFileDialog blocks, so the handler is set up first; it reads the dialog's texts,
        // saves a shot and rejects the dialog.
        OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            // Labels and buttons are found by the object names Qt's own dialog gives them.
            if (auto* box = dialog->findChild<QDialogButtonBox*>())
                buttons = ButtonTexts(box->buttons());
            for (QLabel* label : dialog->findChildren<QLabel*>())
                labels[label->objectName()] = Plain(label->text());
            for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
                if (!b->toolTip().isEmpty())
                    tips.insert(b->toolTip());
            SaveShot(dialog, QString::fromLatin1(c.shot));
            dialog->reject();
        });
        FileDialogRequest request;
        request.kind = c.kind;
        request.folder = folder.toStdWString();
        request.filters = {{L"All", L"*.*"}, {L"Проект рег. досье", L"*.PRD"}};
        const FileDialogResult result = ShowFileDialog(request);
        // The dialog was rejected, so nothing counts as chosen.
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(buttons, (std::set<QString>{c.accept, QStringLiteral("Отмена")}));
        EXPECT_EQ(labels["lookInLabel"], QStringLiteral("Перейти к:"));
        EXPECT_EQ(labels["fileNameLabel"], QStringLiteral("Имя файла:"));
        EXPECT_EQ(labels["fileTypeLabel"], QStringLiteral("Типы файлов:"));
        for (const char* tip : {"Назад", "Вперёд", "Родительский каталог", "Создать папку"})
            EXPECT_TRUE(tips.count(QString::fromUtf8(tip))) << tip;
    }
}

// The real dialog at its default size: the size, type and date columns wide enough for what they
// hold, and a size below a kilobyte in the Russian form of its count.
TEST_F(QtTranslationsTest, FileDialogColumnsFitTheirTextsAndCountBytesInRussian)
{
    ASSERT_TRUE(InstallQtTranslations());
    // A folder of its own, emptied first, so only the files created below are listed.
    const std::filesystem::path folder = std::filesystem::path(WideToUtf8(GetTempFolder())) / "byte-columns";
    std::filesystem::remove_all(folder);
    // A subfolder, so the dialog lists a folder row too; with Письмо.docx, the listing holds the
    // size files plus 2 rows.
    std::filesystem::create_directories(folder / "Модуль 1");
    const struct {
        QString name;
        int bytes;
        QString text;
    } sizes[] = {
        {"a1.txt", 1, "1 байт"},       {"a2.txt", 2, "2 байта"},      {"a5.txt", 5, "5 байт"},
        {"a11.txt", 11, "11 байт"},    {"a21.txt", 21, "21 байт"},    {"a22.txt", 22, "22 байта"},
        {"a112.txt", 112, "112 байт"}, {"a612.txt", 612, "612 байт"}, {"a1000.txt", 1000, "1\u00a0000 байт"},
    };
    for (const auto& f : sizes)
        std::ofstream(folder / f.name.toStdString()) << std::string(static_cast<std::size_t>(f.bytes), 'x');
    // 99000 bytes is past a kilobyte: 99000 / 1024 = 96.68, shown with a decimal comma and кБ.
    std::ofstream(folder / "Письмо.docx") << std::string(99000, 'x');

    std::map<QString, QString> shownSizes;
    std::vector<std::string> cut;   // texts the dialog showed cut off
    OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        // The detail view must already be showing at the default size; otherwise there are no
        // columns to measure.
        if (!view || !view->isVisible()) {
            ADD_FAILURE() << "the dialog does not open with its detail view";
            dialog->reject();
            return;
        }
        QAbstractItemModel* model = view->model();
        // True once every expected row is listed and each has a type and a date. The sizes are
        // collected by file name as they are shown.
        const auto read = [&] {
            shownSizes.clear();
            const QModelIndex root = view->rootIndex();
            bool complete = model->rowCount(root) == static_cast<int>(std::size(sizes)) + 2;
            for (int r = 0; r < model->rowCount(root); ++r) {
                const QString name = model->index(r, 0, root).data().toString();
                shownSizes[name] = ShownText(view, model->index(r, 1, root));
                complete = complete && !ShownText(view, model->index(r, 3, root)).isEmpty() &&
                           !ShownText(view, model->index(r, 2, root)).isEmpty();
            }
            return complete;
        };
        // A text fits when the style's text margins leave it room uncut.
        const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        const auto cutTexts = [&] {
            std::vector<std::string> found;
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < model->rowCount(root); ++r)
                for (int c = 1; c < 4; ++c) {
                    const QModelIndex index = model->index(r, c, root);
                    const QString text = ShownText(view, index);
                    // The column width minus both margins. A text that Qt would shorten to fit
                    // this room counts as cut.
                    const int room = view->header()->sectionSize(c) - 2 * margin;
                    if (view->fontMetrics().elidedText(text, Qt::ElideRight, room) != text)
                        found.push_back(text.toStdString());
                }
            // And every column in sight, without scrolling.
            for (int c = 0; c < 4; ++c)
                if (view->header()->sectionViewportPosition(c) < 0 ||
                    view->header()->sectionViewportPosition(c) + view->header()->sectionSize(c) >
                        view->viewport()->width())
                    found.push_back("column " + std::to_string(c));
            return found;
        };
        // The dialog reads the folder on a thread of its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Pumps events for up to 10 seconds, until the listing is complete and nothing is cut.
        while (!(read() && cutTexts().empty()) && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Taken again after the loop, so a timeout still reports what is cut.
        cut = cutTexts();
        SaveShot(dialog, QStringLiteral("file-dialog-byte-columns.png"));
        dialog->reject();
    });
    FileDialogRequest request;
    request.kind = FileDialogRequest::OpenFile;
    request.folder = PathToWide(folder);
    EXPECT_FALSE(ShowFileDialog(request).accepted);

    for (const auto& f : sizes)
        EXPECT_EQ(shownSizes[f.name].toStdString(), f.text.toStdString());
    EXPECT_EQ(shownSizes[QStringLiteral("Письмо.docx")].toStdString(), "96,68 кБ");
    EXPECT_TRUE(cut.empty()) << "cut off: " << ::testing::PrintToString(cut);
    std::filesystem::remove_all(folder);
}

}   // namespace

namespace {

// ---- Qt's formatting in the file dialog, whatever the system's language ----

struct LocaleCase {
    // The case name, also passed to the child to name its shot.
    const char* name;
    const char* lang;
    // LC_ALL is set only when the case gives one.
    const char* lcAll;   // null: unset
};
// gtest prints a case by its name.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

// Run by QtLocaleTable in a process of its own whose locale variables are not Russian: the
// program's start-up set-up, then the size, type and date columns of the real file dialog.
VELMORA_CHILD_ENTRY(FileDialogColumnsInRussian)
{
    // The child's environment must make the system locale something other than Russian; otherwise
    // the checks below would prove nothing.
    ASSERT_NE(QLocale::system().language(), QLocale::Russian) << "the process was to speak another language";
    ASSERT_TRUE(InstallQtTranslations());
    const std::filesystem::path folder = std::filesystem::path(WideToUtf8(GetTempFolder())) / "columns";
    std::filesystem::create_directories(folder / "Модуль 1");
    // 5000 bytes is shown as 5000 / 1024 = 4.88 kB, with a decimal comma.
    std::ofstream(folder / "Письмо.pdf") << std::string(5000, 'x');
    // 5 March 2024, 09:07 (the child runs in UTC).
    const auto written = std::filesystem::file_time_type::clock::now() -
                         std::chrono::seconds(QDateTime::currentSecsSinceEpoch() - 1709629620);
    // The file and the folder get the same time, so both rows must show the same date.
    std::filesystem::last_write_time(folder / "Письмо.pdf", written);
    std::filesystem::last_write_time(folder / "Модуль 1", written);

    std::map<QString, QStringList> rows;   // name -> size, type, date
    OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
        // Switched to the detail view, so the size, type and date columns exist.
        dialog->setViewMode(QFileDialog::Detail);
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view) {
            ADD_FAILURE() << "no detail view";
            dialog->reject();
            return;
        }
        const auto read = [&] {
            rows.clear();
            QAbstractItemModel* model = view->model();
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < model->rowCount(root); ++r) {
                QStringList columns;
                for (int c = 1; c < 4; ++c)
                    columns << ShownText(view, model->index(r, c, root));
                rows[model->index(r, 0, root).data().toString()] = columns;
            }
            // Done once both entries are listed and the first one has its date text.
            return rows.size() == 2 && !rows.begin()->second[2].isEmpty();
        };
        // The dialog reads the folder on a thread of its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!read() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Widens the name column only for the saved shot; the texts are already read.
        view->resizeColumnToContents(0);
        SaveShot(dialog, QStringLiteral("file-dialog-columns-%1.png").arg(qEnvironmentVariable("VELMORA_LOCALE_CASE")));
        dialog->reject();
    });
    FileDialogRequest request;
    request.kind = FileDialogRequest::OpenFile;
    request.folder = PathToWide(folder);
    EXPECT_FALSE(ShowFileDialog(request).accepted);

    const QStringList pdf = rows[QStringLiteral("Письмо.pdf")];
    const QStringList dir = rows[QStringLiteral("Модуль 1")];
    ASSERT_EQ(pdf.size(), 3);
    ASSERT_EQ(dir.size(), 3);
    EXPECT_EQ(pdf[0], QStringLiteral("4,88 кБ"));
    EXPECT_EQ(pdf[1], QStringLiteral("Документ PDF"));
    EXPECT_EQ(pdf[2], QStringLiteral("05.03.2024 09:07"));
    // A folder has no size text.
    EXPECT_EQ(dir[0], QString());
    EXPECT_EQ(dir[1], QStringLiteral("Папка"));
    EXPECT_EQ(dir[2], QStringLiteral("05.03.2024 09:07"));
    // Removed here because this process does not go through the fixture's TearDown.
    RemoveQtTranslations();
}

class QtLocaleTable : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(QtLocaleTable, FileDialogFormatsInRussianWhateverTheSystemSpeaks)
{
    const LocaleCase& c = GetParam();
    // TZ=UTC, so the date written in the child shows unshifted. The case name goes to the child to
    // name its shot.
    std::vector<std::string> env = {std::string("LANG=") + c.lang, std::string("VELMORA_LOCALE_CASE=") + c.name,
                                    "TZ=UTC"};
    if (c.lcAll)
        env.push_back(std::string("LC_ALL=") + c.lcAll);
    // Runs this test binary again as a child at the FileDialogColumnsInRussian entry, with the
    // case's variables. The second list holds LANG=, LC_, LANGUAGE=, TZ= and the case variable.
    const pid_t pid = selfchild::Start("FileDialogColumnsInRussian", env,
                                       {"LANG=", "LC_", "LANGUAGE=", "TZ=", "VELMORA_LOCALE_CASE="})
                          .pid;
    ASSERT_GT(pid, 0);
    // The child's own failures are printed in its output; here only its pass or fail is checked.
    EXPECT_TRUE(selfchild::Passed(pid)) << "the dialog under " << c.name << " (its output above)";
}

// Three systems: the C locale, US English, and UK English set through LC_ALL as well. Each test is
// named after its case.
INSTANTIATE_TEST_SUITE_P(Systems, QtLocaleTable,
                         ::testing::Values(LocaleCase{"C", "C", "C"}, LocaleCase{"English", "en_US.UTF-8", nullptr},
                                           LocaleCase{"EnglishUK", "en_GB.UTF-8", "en_GB.UTF-8"}),
                         [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });

}   // namespace
