// The question before an operation that needs the project folder, as the user sees it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include <filesystem>
#include <string>

#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "support/ModalWait.h"
#include "support/PrivateSettings.h"
#include "support/RecordingServices.h"
#include "windowservicesui/MessageBoxQt.h"

namespace fs = std::filesystem;

namespace {

// The whole text the question must show; it is compared exactly, so any change to the wording
// asked before adding documents has to be made here too.
const std::wstring kAskDocuments =
    L"Перед добавлением документов в досье, проект нужно сохранить на диск. Добавляемые документы должны быть "
    L"внутри папки проекта.\nХотите сохранить проект сейчас?";

// The box as the window shows it, with the recorded call beside it.
class BoxServices : public RecordingServices {
public:
    // Records the call through the base class first, so the recorded boxes stay complete. Then it
    // shows a real Qt box and returns that box's answer, which is what gives OnNextModal a
    // QMessageBox to catch.
    int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned) override
    {
        RecordingServices::MessageBox(text, caption, flags, owned);
        return ShowQtMessageBox(nullptr, text, caption, flags);
    }
};

TEST(SaveQuestionTest, ScreenshotOfTheQuestion)
{
    PrivateSettings settings;
    BoxServices services;
    ResetProjectState();
    // A created project that was never saved, so that EnsureProjectSaved has to ask before going
    // on.
    _ProjectCreated = true;
    std::wstring shownText;
    // Starts as Warning so that the NoIcon check further down fails if the handler never ran.
    QMessageBox::Icon icon = QMessageBox::Warning;
    int buttons = 0;
    bool grabbed = false;
    // Runs while the box is modal. It reads the box, saves a screenshot to the artifact folder,
    // then clicks No, which closes the box; without the click the call would not return.
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        shownText = box->text().toStdWString();
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        const fs::path dir = VELMORA_ARTIFACT_DIR;
        fs::create_directories(dir);
        grabbed = box->grab().save(QString::fromStdString((dir / "save-question.png").string()));
        box->button(QMessageBox::No)->click();
    });
    // The answer No leaves the project unsaved, so the operation is refused.
    EXPECT_FALSE(EnsureProjectSaved(SAVE_FOR_DOCUMENTS));
    EXPECT_EQ(shownText, kAskDocuments);
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 3);
    EXPECT_TRUE(grabbed);
    // Project state is global; resetting it here keeps _ProjectCreated from reaching later tests.
    ResetProjectState();
}

}   // namespace
