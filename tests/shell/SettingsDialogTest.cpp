// The settings dialog: the export mode it shows and sets, its texts, and the command's
// rule for the project state.
#include <gtest/gtest.h>

#include <QDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

#include <filesystem>
#include <functional>
#include <string>

#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossierui/DialogHelpers.h"
#include "shell/SettingsDialog.h"
#include "support/PrivateSettings.h"
#include "support/RecordingServices.h"

namespace {

std::wstring W(const QString& s) { return s.toStdWString(); }

// Fixture for both dialog tables below. Each test starts and ends with a reset project state and
// export mode 1, so a case that changes the mode or the project flags cannot carry over into the
// next test.
class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProjectState();
        _ExportMode = 1;
    }
    void TearDown() override
    {
        // Clears the hook, whose lambda captures this fixture, so the hook does not stay in place
        // once the fixture is gone.
        SetDialogHook({});
        ResetProjectState();
        _ExportMode = 1;
    }

    // Runs the dialog through the command or alone, with the user's part played by act.
    void Drive(std::function<void(QDialog*)> act)
    {
        // The hook gets the built dialog and looks up its controls by id. It records the checked
        // radios before act runs, so shownEmbed and shownZip report what the dialog showed on
        // opening, not what act clicked later.
        SetDialogHook([this, act](QDialog* d) {
            // Lets each test check how many times the dialog actually opened.
            ++opened;
            embed = FindControl<QRadioButton>(d, IDC_EXPORT_EMBED);
            zip = FindControl<QRadioButton>(d, IDC_EXPORT_ZIP);
            ok = FindControl<QPushButton>(d, IDOK);
            cancel = FindControl<QPushButton>(d, IDCANCEL);
            // A missing control reads as not checked here; the tests' own ASSERT_TRUE inside act
            // is what reports it.
            shownEmbed = embed && embed->isChecked();
            shownZip = zip && zip->isChecked();
            act(d);
        });
    }

    // services records the status-bar texts that the command table reads. settings gives the test
    // its own settings store, which the dialog table checks for keys.
    RecordingServices services;
    PrivateSettings settings;
    // These fields are written only by the hook, so they keep their zero values when no dialog
    // opened.
    int opened = 0;
    QRadioButton* embed = nullptr;
    QRadioButton* zip = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    bool shownEmbed = false;
    bool shownZip = false;
};

// Checks every title, label and tooltip, saves a picture of the dialog, then leaves by Cancel.
TEST_F(SettingsDialogTest, TextsTooltipsAndScreenshot)
{
    Drive([&](QDialog* d) {
        EXPECT_EQ(W(d->windowTitle()), L"Настройки");
        const QGroupBox* group = d->findChild<QGroupBox*>();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(W(group->title()), L"Способ экпорта в XML ");
        ASSERT_TRUE(embed && zip && ok && cancel);
        EXPECT_EQ(W(embed->text()), L"Внедрять все документы внутрь одного XML файла");
        EXPECT_EQ(W(zip->text()), L"Упаковывать все документы и XML файл внутрь ZIP архива");
        EXPECT_EQ(W(ok->text()), L"ОК");
        EXPECT_EQ(W(cancel->text()), L"Отмена");
        // Tooltips are matched by substring, so a tooltip may hold more lines than the ones
        // checked.
        EXPECT_NE(W(embed->toolTip()).find(L"Экспортировать регистрационное досье как один XML файл."),
                  std::wstring::npos);
        EXPECT_NE(W(embed->toolTip()).find(L"Все экспортируемые файлы досье внедрять внутрь XML файла."),
                  std::wstring::npos);
        EXPECT_NE(W(zip->toolTip()).find(L"упаковыавть в ZIP архив."), std::wstring::npos);
        EXPECT_NE(W(ok->toolTip()).find(L"Применить изменения параметров"), std::wstring::npos);
        EXPECT_NE(W(cancel->toolTip()).find(L"Отменить изменения параметров"), std::wstring::npos);

        // The folder is created first because saving the image into a folder that does not exist
        // would fail.
        const std::filesystem::path dir = VELMORA_ARTIFACT_DIR;
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(d->grab().save(QString::fromStdString((dir / "settings-dialog.png").string())));
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    // The dialog opens inside this call, and the hook set by Drive plays the user while it is
    // open.
    EXPECT_EQ(SettingsDlgProc(nullptr), IDCANCEL);
    EXPECT_EQ(opened, 1);
}

// One scenario: the mode before, which radio to click, how to leave, the expected return value,
// and the mode afterwards.
struct DialogCase {
    const char* name;
    int modeBefore;
    int choose;    // IDC_EXPORT_EMBED, IDC_EXPORT_ZIP or 0 (leave)
    int leaveBy;   // IDOK, IDCANCEL, or 0 for Escape
    int result;
    int modeAfter;
};
// Makes gtest print a failing parameter as its case name.
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class SettingsDialogTable : public SettingsDialogTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(SettingsDialogTable, ShowsTheModeAndSetsItOnlyOnOk)
{
    const DialogCase& c = GetParam();
    // Mode 1 shows the ZIP radio checked and any other value shows embed, as the checks after the
    // run read it.
    _ExportMode = c.modeBefore;
    Drive([&](QDialog* d) {
        ASSERT_TRUE(embed && zip && ok && cancel);
        // A choose of 0 leaves the radios exactly as the dialog set them.
        if (c.choose)
            QTest::mouseClick(c.choose == IDC_EXPORT_EMBED ? embed : zip, Qt::LeftButton);
        if (c.leaveBy == IDOK)
            QTest::mouseClick(ok, Qt::LeftButton);
        else if (c.leaveBy == IDCANCEL)
            QTest::mouseClick(cancel, Qt::LeftButton);
        else
            QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(SettingsDlgProc(nullptr), c.result);
    EXPECT_EQ(shownZip, c.modeBefore == 1);
    EXPECT_EQ(shownEmbed, c.modeBefore != 1);
    // Only IDOK copies the clicked radio into _ExportMode. For example, ZipToEmbedOk goes from 1
    // to 0, while ZipToEmbedCancel keeps 1.
    EXPECT_EQ(_ExportMode, c.modeAfter);
    // The mode is never stored: a new run starts with ZIP again.
    Persistent_Flush();
    EXPECT_TRUE(QSettings("Korvanta", "Velmora").allKeys().isEmpty());
}

// In EmbedToZipEscape, Escape returns IDCANCEL and keeps mode 0 even though ZIP was clicked.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsDialogTable,
                         ::testing::Values(DialogCase{"ZipToEmbedOk", 1, IDC_EXPORT_EMBED, IDOK, IDOK, 0},
                                           DialogCase{"EmbedToZipOk", 0, IDC_EXPORT_ZIP, IDOK, IDOK, 1},
                                           DialogCase{"UnchangedOk", 0, 0, IDOK, IDOK, 0},
                                           DialogCase{"ZipToEmbedCancel", 1, IDC_EXPORT_EMBED, IDCANCEL, IDCANCEL, 1},
                                           DialogCase{"EmbedToZipEscape", 0, IDC_EXPORT_ZIP, 0, IDCANCEL, 0}),
                         [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

struct CommandCase {
    const char* name;
    bool projectOpen;
    int leaveBy;       // IDOK or IDCANCEL
    int savedAfter;    // _ProjectSaved afterwards (1 before)
    // stateShown refers to the status-bar part at index SB_PART_STATE.
    bool stateShown;   // status part 4 set to "Изменено"
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SettingsCommandTable : public SettingsDialogTest, public ::testing::WithParamInterface<CommandCase> {};

// OK marks an open project modified even when nothing changed; Cancel touches nothing.
TEST_P(SettingsCommandTable, ProjectStateAfterTheDialog)
{
    const CommandCase& c = GetParam();
    // _ProjectSaved starts at 1 so that a drop to 0 shows the command marked the project.
    _ProjectCreated = c.projectOpen;
    _ProjectSaved = 1;
    Drive([&](QDialog*) {
        ASSERT_TRUE(embed && ok && cancel);
        // Always clicks embed, so leaving by OK turns mode 1 into 0, as the last check expects.
        QTest::mouseClick(embed, Qt::LeftButton);
        QTest::mouseClick(c.leaveBy == IDOK ? ok : cancel, Qt::LeftButton);
    });
    // The command runs the dialog and then updates the project state. Only OK with a project open
    // sets _ProjectSaved to 0 and shows the state text.
    SettingsCommand(nullptr);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(_ProjectSaved, c.savedAfter);
    EXPECT_EQ(services.status[SB_PART_STATE], c.stateShown ? L"Изменено" : L"");
    EXPECT_EQ(_ExportMode, c.leaveBy == IDOK ? 0 : 1);
}

// In OkWithoutProject, OK still changes the mode, but there is no project to mark, so
// _ProjectSaved stays 1 and the status text stays empty.
INSTANTIATE_TEST_SUITE_P(Command, SettingsCommandTable,
                         ::testing::Values(CommandCase{"OkWithProject", true, IDOK, 0, true},
                                           CommandCase{"CancelWithProject", true, IDCANCEL, 1, false},
                                           CommandCase{"OkWithoutProject", false, IDOK, 1, false}),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SettingsDialogTest, UnchangedOkStillMarksTheProject)
{
    _ProjectCreated = true;
    _ProjectSaved = 1;
    // Leaves by OK without clicking a radio, so the mode stays at 1 while the project is still
    // marked as not saved.
    Drive([&](QDialog*) { QTest::mouseClick(ok, Qt::LeftButton); });
    SettingsCommand(nullptr);
    EXPECT_EQ(_ExportMode, 1);
    EXPECT_EQ(_ProjectSaved, 0);
}

}   // namespace
