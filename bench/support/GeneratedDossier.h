#pragma once
// Dossiers made up for the benchmarks: the sections of the built-in template, and
// documents spread over them.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierModel.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"

// Every "Item" of the open model, in document order.
inline std::vector<tinyxml2::XMLElement*> TemplateSections()
{
    std::vector<tinyxml2::XMLElement*> items;
    std::vector<tinyxml2::XMLElement*> stack{_ProjectXML.RootElement()};
    while (!stack.empty()) {
        tinyxml2::XMLElement* e = stack.back();
        stack.pop_back();
        if (!e)
            continue;
        if (IsTag(e, kTagItem))
            items.push_back(e);
        for (tinyxml2::XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
            stack.push_back(c);
    }
    return items;
}

// A document of submission 0 appended to a section.
inline tinyxml2::XMLElement* AddGeneratedDocument(tinyxml2::XMLElement* section, const std::string& name,
                                                  const char* extention)
{
    tinyxml2::XMLElement* d = _ProjectXML.NewElement(kTagDocument);
    d->SetAttribute(kAttrFilePath, name.c_str());
    d->SetAttribute(kAttrFileName, name.c_str());
    d->SetAttribute(kAttrExtention, extention);
    d->SetAttribute(kAttrCode, section->Attribute(kAttrCode));
    d->SetAttribute(kAttrSubSequenceInt, "0");
    d->SetAttribute(kAttrOperationAtt, "new");
    section->InsertEndChild(d);
    return d;
}

// A new project with the template's dossier and one substance, stored as folder/"bench.PRD",
// previews off.
inline void NewBenchProject(const std::filesystem::path& folder)
{
    ResetProjectState();
    std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
    _newDocInfo.nSubstantions = 1;
    std::strcpy(_newDocInfo.EDocId, "bench");
    std::strcpy(_newDocInfo.EDocDateTime, "2024-01-01T00:00:00");
    InitNewProject();
    std::filesystem::create_directories(folder);
    _ProjectFolder = PathToWide(folder) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    _ProjectSaved = 1;
    _ShowPreview = false;
}
