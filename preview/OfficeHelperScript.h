#pragma once
// The text of the helper that keeps a worker's connection to its office
// (preview/OfficeHelper.py), built into the program so that it is found wherever the
// program runs.
extern const char kOfficeHelperScript[];
