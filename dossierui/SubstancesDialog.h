#pragma once
// The substances and solvents dialog: the active substances (_Substantion) or the solvents
// (_Solvent) edited by name and producer, records added and removed. At OK the dossier
// follows the edited list: branches of removed records go, changed labels are written into
// the branches, new records get branch copies, the counts and the "API"/"SOLVENT" values
// are set again.
class QWidget;
class TreeViewOps;

// Control ids of the dialog (object names of its controls).
enum SubstancesDialogControl : int {
    IDD_SUBSTANCES = 139,
    IDD_SOLVENTS = 159,
    IDC_SUBST_NAME = 1014,
    IDC_SUBST_NUMBER = 1015,
    IDC_SUBST_PRODUCER = 1017,
    IDC_SUBST_ADD = 1018,
    IDC_SUBST_REMOVE = 1019,
};

// The mode of the open dialog: false substances, true solvents.
extern bool _EditingSolvents;

// Runs the dialog on the list of the mode and, after OK, brings the dossier tree (null: the
// dossier tree view) and the model in line with it; true after OK, which marks the project
// modified. Cancel, or a dialog that cannot be created, puts the list back as it was and
// changes nothing else.
//
// A solvent record whose branch is the product's own "2.3.P"/"3.2.P" branch of the template
// (solvent 1 made on an empty list by AddOrUpdateSubstance) never takes that branch with it
// when it is removed: the branch stays with everything below it, gets its bare name back and
// loses the "SOLVENT" value that named the removed record.
bool EditSubstances(QWidget* owner, TreeViewOps* tree, bool solvent);

// Solvent mode: the number list, both edits and "-" are enabled exactly when _Solvent is
// not empty.
void EnableSolventControls(QWidget* dialog);
