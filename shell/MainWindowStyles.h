#pragma once
// The proxy styles of the main window: the dossier tree's dotted lines and the menu bar's mark.
class QProxyStyle;

// A tree drawn in LinesStyle shows its connecting lines while this property of it is true.
inline constexpr const char* kLinesProperty = "velmoraTreeLines";

// The dossier tree's connecting lines, drawn dotted under the branch arrows.
QProxyStyle* LinesStyle();
// A menu-bar item with an image shows it beside its text, not in place of it.
QProxyStyle* MarkStyle();
