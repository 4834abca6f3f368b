#pragma once
// The file dialogs of windowservices/FileDialogs.h shown as Qt's own file dialog.

// Installs the dialog as the file dialogs' runner (once, at start-up, before any dialog).
void InstallQtFileDialogs();
