// Qt's own texts in the program's language: the standard buttons of a message box and the file
// dialog, offscreen, with Qt's Russian translation loaded as the program loads it at start.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>
#include <set>

#include "foundation/Helpers.h"
#include "support/ModalWait.h"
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
        QString title;      // the dialog's own title when the program gives none
        QString accept;
        const char* shot;
    } cases[] = {
        {FileDialogRequest::OpenFile, QStringLiteral("Открыть"), QStringLiteral("Открыть"), "file-dialog-open-russian.png"},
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

}  // namespace
