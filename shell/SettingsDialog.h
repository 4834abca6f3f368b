#pragma once
// The settings dialog: how the export packs the dossier (ZIP archive or one XML file).
class QWidget;

enum : int {
    IDD_SETTINGS = 155,
    IDC_EXPORT_EMBED = 1038,   // documents embedded in one XML file (_ExportMode 0)
    IDC_EXPORT_ZIP = 1039,     // documents and XML packed in a ZIP archive (_ExportMode 1)
};

// Runs the dialog modally over owner. OK sets _ExportMode from the choice and returns 1;
// Cancel (or closing) returns 2 and leaves it. A dialog that cannot be made counts as Cancel.
int SettingsDlgProc(QWidget* owner);

// The settings command: Cancel keeps the previous mode; OK with a project open marks the
// project modified, whether or not the mode changed.
void SettingsCommand(QWidget* owner);
