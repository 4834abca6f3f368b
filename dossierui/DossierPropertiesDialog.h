#pragma once
// The dossier properties dialog: the registration case held in _newDocInfo, for a new
// dossier or for the open one.
class QWidget;

// Control ids of the dialog (object names of its controls).
enum DossierDialogControl : int {
    IDD_DOSSIER = 133,
    IDC_DOSSIER_CASE_DATE_PICK = 1001,
    IDC_DOSSIER_CASE_DATE = 1002,
    IDC_DOSSIER_CASE_DATE_CLEAR = 1003,
    IDC_DOSSIER_CERT_DATE_PICK = 1004,
    IDC_DOSSIER_CERT_DATE = 1005,
    IDC_DOSSIER_CERT_DATE_CLEAR = 1006,
    IDC_DOSSIER_KIND = 1007,
    IDC_DOSSIER_REFERENCE_STATE = 1008,
    IDC_DOSSIER_OTHER_STATES = 1009,
    IDC_DOSSIER_SUBSTANCES = 1012,        // the number shown
    IDC_DOSSIER_SUBSTANCES_SPIN = 1013,   // its up-down control
    IDC_DOSSIER_APPLICANT = 1014,
    IDC_DOSSIER_CASE_NUMBER = 1015,
    IDC_DOSSIER_NAME_TM = 1016,
    IDC_DOSSIER_CERT_NUMBER = 1017,
    IDC_DIALOG_OK = 1,
    IDC_DIALOG_CANCEL = 2,
};

// The dialog's number of substances (1..10).
extern int _DossierSubstanceCount;

// Runs the dialog; edit false: a new dossier (the record is reset first). True after OK,
// which stores the fields and marks the project modified; Cancel, or a dialog that cannot
// be created, leaves _newDocInfo exactly as it was.
bool EditDossier(QWidget* owner, bool edit);

// Each clear button is enabled exactly when its date field holds text.
void UpdateDossierDateButtons(QWidget* dialog);
