#pragma once
// The five images of the submissions tree (the left pane's image list), drawn at run time.
#include <QIcon>
#include <QImage>

class QTreeWidget;

enum SubmissionImage : int {
    SUB_IMG_FOLDER = 0,
    SUB_IMG_FOLDER_OPEN = 1,
    SUB_IMG_ARROW = 2,       // the current submission, open
    SUB_IMG_CARD = 3,        // the last submission, or the current one when closed
    SUB_IMG_CARD_LOCKED = 4, // earlier submissions
    SUB_IMG_COUNT = 5,
};
inline constexpr int kSubmissionIconSize = 32;

// One picture; an index outside the list gives a transparent image.
QImage DrawSubmissionIcon(int index);
QIcon SubmissionIcon(int index);   // cached (window thread); empty outside the list

// Makes a tree widget of a QtTreeView draw its items' image indices from these pictures
// instead of the dossier tree's list.
void UseSubmissionImages(QTreeWidget* tree);
