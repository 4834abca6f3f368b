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
#include "windowservices/FileDialogs.h"
#include "windowservices/QtTranslations.h"
#include "windowservices/WindowServices.h"
#include "windowservicesui/MessageBoxQt.h"

namespace {

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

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

class QtTranslationsTest : public ::testing::Test {
protected:
    void TearDown() override { RemoveQtTranslations(); }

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
        EXPECT_EQ(BoxButtons(c.flags, c.flags == MB_YESNOCANCEL ? "message-box-russian.png" : nullptr), c.texts);
    }
}

TEST_F(QtTranslationsTest, FileDialogSpeaksRussian)
{
    ASSERT_TRUE(InstallQtTranslations());
    const QString folder = QString::fromStdWString(GetTempFolder());
    const struct {
        FileDialogRequest::Kind kind;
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
        OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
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

}   // namespace

namespace {

// ---- Qt's formatting in the file dialog, whatever the system's language ----

struct LocaleCase {
    const char* name;
    const char* lang;
    const char* lcAll;   // null: unset
};
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

// Run by QtLocaleTable in a process of its own whose locale variables are not Russian: the
// program's start-up set-up, then the size, type and date columns of the real file dialog.
VELMORA_CHILD_ENTRY(FileDialogColumnsInRussian)
{
    ASSERT_NE(QLocale::system().language(), QLocale::Russian) << "the process was to speak another language";
    ASSERT_TRUE(InstallQtTranslations());
    const std::filesystem::path folder = std::filesystem::path(WideToUtf8(GetTempFolder())) / "columns";
    std::filesystem::create_directories(folder / "Модуль 1");
    std::ofstream(folder / "Письмо.pdf") << std::string(5000, 'x');
    // 5 March 2024, 09:07 (the child runs in UTC).
    const auto written = std::filesystem::file_time_type::clock::now() -
                         std::chrono::seconds(QDateTime::currentSecsSinceEpoch() - 1709629620);
    std::filesystem::last_write_time(folder / "Письмо.pdf", written);
    std::filesystem::last_write_time(folder / "Модуль 1", written);

    std::map<QString, QStringList> rows;   // name -> size, type, date
    OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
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
                    columns << model->index(r, c, root).data().toString();
                rows[model->index(r, 0, root).data().toString()] = columns;
            }
            return rows.size() == 2 && !rows.begin()->second[2].isEmpty();
        };
        // The dialog reads the folder on a thread of its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!read() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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
    EXPECT_EQ(dir[0], QString());
    EXPECT_EQ(dir[1], QStringLiteral("Папка"));
    EXPECT_EQ(dir[2], QStringLiteral("05.03.2024 09:07"));
    RemoveQtTranslations();
}

class QtLocaleTable : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(QtLocaleTable, FileDialogFormatsInRussianWhateverTheSystemSpeaks)
{
    const LocaleCase& c = GetParam();
    std::vector<std::string> env = {std::string("LANG=") + c.lang, std::string("VELMORA_LOCALE_CASE=") + c.name,
                                    "TZ=UTC"};
    if (c.lcAll)
        env.push_back(std::string("LC_ALL=") + c.lcAll);
    const pid_t pid = selfchild::Start("FileDialogColumnsInRussian", env,
                                       {"LANG=", "LC_", "LANGUAGE=", "TZ=", "VELMORA_LOCALE_CASE="})
                          .pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(selfchild::Passed(pid)) << "the dialog under " << c.name << " (its output above)";
}

INSTANTIATE_TEST_SUITE_P(Systems, QtLocaleTable,
                         ::testing::Values(LocaleCase{"C", "C", "C"}, LocaleCase{"English", "en_US.UTF-8", nullptr},
                                           LocaleCase{"EnglishUK", "en_GB.UTF-8", "en_GB.UTF-8"}),
                         [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });

}   // namespace
