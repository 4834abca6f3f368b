#pragma once
#include <functional>

// Runs fn on the window thread (the thread of the QApplication) and returns after
// it has run, like a sent window message; an exception of fn is thrown again in
// the caller. On the window thread, or without an application object, fn runs at
// once. Never call it from a thread that the window thread is waiting for.
void RunOnWindowThread(const std::function<void()>& fn);
bool IsWindowThread();
