#pragma once
// The five images of the submissions tree (the left pane's image list), drawn at run time.
#include <QIcon>
#include <QImage>

#include "dossier/Submissions.h"

class QTreeWidget;

inline constexpr int kSubmissionIconSize = 32;

// One picture; an index outside the list gives a transparent image.
QImage DrawSubmissionIcon(int index);
QIcon SubmissionIcon(int index);   // cached (window thread); empty outside the list

// Makes a tree widget of a QtTreeView draw its items' image indices from these pictures
// instead of the dossier tree's list.
void UseSubmissionImages(QTreeWidget* tree);
