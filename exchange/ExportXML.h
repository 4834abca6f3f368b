#pragma once
// The R.022 export document: the embedded-mode export command and the export job that
// writes the document in both modes.
#include <map>
#include <string>

// Country code of the reference state -> its index in the country list.
extern const std::map<std::string, int> PCLS_O19;

// The export command while the documents are embedded: makes sure the project is stored,
// asks for the XML file and starts the job.
void ExportXMLCommand();

// Starts ExportXML with a copy of path on the job thread; false when no job was started.
bool ExportXMLAsyn(const std::wstring& path);

// The job body of the embedded export: the file at path gets the document with every file
// embedded. The ZIP export writes its document with ExportXMLFile.
void ExportXML(std::wstring path);

enum class ExportResult { Done, Failed, Cancelled };

// The document written to path. workFolder empty: embedded mode, path replaced only when the
// document is complete. Otherwise ZIP mode: the files are placed into workFolder (ending in
// "/") and path is created there. Failures are shown to the user before this returns, naming
// chosen where given (the archive the user chose, in ZIP mode) and path otherwise; neither a
// failed nor a cancelled export leaves a file at path.
ExportResult ExportXMLFile(const std::wstring& path, const std::wstring& workFolder, const std::wstring& chosen = {});
