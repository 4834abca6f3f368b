#pragma once
// Branches of active substances and solvents in the dossier: copies of the built-in
// branch templates, their labels, and the "API"/"SOLVENT" attributes of their elements.
// Mode flag: false for the active substances (_Substantion), true for the solvents (_Solvent).
#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"

extern tinyxml2::XMLDocument _SubstanceTemplateXML;
extern tinyxml2::XMLDocument _SolventTemplateXML;

inline constexpr const wchar_t* kPrefix2_3_S = L"2.3.S общее описание активной фармацевтической субстанции";
inline constexpr const wchar_t* kPrefix3_2_S = L"3.2.S активная фармацевтическая субстанция (АФС)";
inline constexpr const wchar_t* kPrefix2_3_P = L"2.3.P общее описание лекарственного препарата";
inline constexpr const wchar_t* kPrefix3_2_P = L"3.2.P лекарственный препарат";
inline constexpr std::size_t kSubstanceLabelSize = 1024;   // label buffer, terminator included

// The prefixes of the two branches of a mode: first (item2_3_S), second (item3_2_S).
const wchar_t* BranchPrefix(bool solvent, bool second);
// Branch name of a label: the prefix alone for an empty label, else "prefix [label]".
std::wstring BranchName(const wchar_t* prefix, const std::wstring& label);
// The name of a copy made for a record with an empty label: "prefix []".
std::wstring AnonymousCopyName(const wchar_t* prefix);
// Whether a branch named so fits the model (1024 bytes of UTF-8 with its terminator).
bool BranchNameFits(const std::wstring& name);
std::vector<SubstanceEntry>& SubstanceList(bool solvent);

bool LoadBranchTemplate(bool solvent);
// Name ":" Producer, or the non-empty one, or empty; at most 1023 characters.
void MakeSubstanceLabel(wchar_t* out /* kSubstanceLabelSize */, const wchar_t* name, const wchar_t* producer);
std::wstring MakeSubstanceLabel(const std::wstring& name, const std::wstring& producer);
std::wstring MakeSubstanceLabel(const TSubstantion& rec);
// Sets "name" of a modul that already has one; false (nothing changed) otherwise or when
// the text does not fit 1024 bytes of UTF-8.
bool SetModulName(tinyxml2::XMLElement* element, const wchar_t* text);
tinyxml2::XMLElement* FindElementByName(tinyxml2::XMLElement* first, const char* name);
void InsertSubstanceBranches(SubstanceEntry* prev, SubstanceEntry* rec, std::int32_t number, const wchar_t* name,
                             const wchar_t* producer, TreeViewOps* tree, bool solvent);
void RelabelSubstanceBranches(SubstanceEntry& rec, const wchar_t* name, const wchar_t* producer, TreeViewOps* tree,
                              const wchar_t* oldLabel, bool solvent);
void AddOrUpdateSubstance(std::int32_t number, const wchar_t* name, const wchar_t* producer, TreeViewOps* tree,
                          bool solvent);
SubstanceEntry* FindSubstance(const wchar_t* name, const wchar_t* producer, bool solvent);
std::int32_t GetSubstanceIndex(const char* label, bool solvent);
void FillSubstationNames(TreeViewOps* tree, SubstanceEntry& rec, const char* attributeName);
void FillAttributeChain(tinyxml2::XMLNode* first, const char* value, const char* attributeName);
