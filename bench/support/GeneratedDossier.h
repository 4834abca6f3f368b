#pragma once
// Dossiers made up for the benchmarks: the sections of the built-in template, and
// documents spread over them.
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierModel.h"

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
