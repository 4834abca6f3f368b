#pragma once
// Walks over the elements of the dossier model in document order, for tests that count or look up
// what a command left in it.
#include <cstddef>
#include <vector>

#include <tinyxml2.h>

#include "dossier/ProjectState.h"

// Visits first, everything below it, then its following siblings and everything below them.
template <typename Visit>
void WalkFrom(tinyxml2::XMLElement* first, Visit visit)
{
    std::vector<tinyxml2::XMLElement*> stack{first};
    while (!stack.empty()) {
        tinyxml2::XMLElement* e = stack.back();
        stack.pop_back();
        if (!e)
            continue;
        visit(e);
        stack.push_back(e->NextSiblingElement());
        stack.push_back(e->FirstChildElement());
    }
}

// Visits top and everything below it.
template <typename Visit>
void WalkBelow(tinyxml2::XMLElement* top, Visit visit)
{
    if (!top)
        return;
    visit(top);
    WalkFrom(top->FirstChildElement(), visit);
}

// How many elements the model holds.
inline std::size_t ModelElementCount()
{
    std::size_t n = 0;
    WalkFrom(_ProjectXML.FirstChildElement(), [&n](tinyxml2::XMLElement*) { ++n; });
    return n;
}
