#pragma once
// The main window's own area between toolbar and status bar: its grey ground, the panes on it
// and the two splitters dragged on it.
class MainWindow;
class QWidget;

// The area of the window; its resizes and mouse drags go to the window's layout and splitters.
QWidget* CreateMainClientArea(MainWindow* window);
