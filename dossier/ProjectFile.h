#pragma once
// The binary project file "*.PRD": header, records, submissions, dossier XML.
bool SaveProject();
bool LoadProject();
