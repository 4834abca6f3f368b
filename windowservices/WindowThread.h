#pragma once
// Running a function on the window thread and waiting for it.
#include <functional>

// Runs fn on the window thread (the thread of the QApplication) and returns after
// it has run, like a sent window message; an exception of fn is thrown again in
// the caller. On the window thread, or without an application object, fn runs at
// once. Never call it from a thread that the window thread is waiting for.
void RunOnWindowThread(const std::function<void()>& fn);
bool IsWindowThread();

// Widgets are touched on the window thread only. Code that touches a widget calls this
// first; off the window thread it logs the place and calls the installed handler (tests
// install one that fails the test).
void CheckWindowThread(const char* where);
using WindowThreadViolationHandler = void (*)(const char* where);
// Returns the previous handler; null: log only.
WindowThreadViolationHandler SetWindowThreadViolationHandler(WindowThreadViolationHandler handler);
