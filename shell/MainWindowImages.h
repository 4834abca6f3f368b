#pragma once
// Pictures of the main window, drawn at run time: the seven toolbar images and the two
// new-version marks.
#include <QImage>

inline constexpr int kToolbarImageSize = 48;
inline constexpr int kToolbarImageCount = 7;
// Toolbar image i (0 new, 1 load, 2 save, 3 check, 4 import, 5 export,
// 6 settings); a transparent image for any other index.
QImage DrawToolbarImage(int index);

// The new-version marks: 24 x 24 (also shown by the About dialog) and 25 x 12 (the menu's).
enum NewVersionImage : int {
    IDB_NEWVERSION_BIG = 164,
    IDB_NEWVERSION_MARK = 167,
};
// A null image for any other id.
QImage DrawNewVersionImage(int id);
