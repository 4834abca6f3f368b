#pragma once
// The 31 images of the tree views, drawn at run time (indices: TreeImage in DossierTree.h).
#include <QIcon>
#include <QImage>

inline constexpr int kTreeIconSize = 32;
inline constexpr int kTreeIconCount = 31;

// One picture of kTreeIconSize square; an index outside the list gives a transparent image.
QImage DrawTreeIcon(int index);
// The cached icon of an index (window thread); an empty icon outside the list.
QIcon TreeIcon(int index);
