#pragma once
// The desktop session of windowservices/ShellActions.h through Qt: its URL handlers and the
// file manager over the session bus.

// Installs the session (once, at start-up).
void InstallQtDesktop();
