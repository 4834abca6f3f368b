#include "dossier/AttachRun.h"

#include <strings.h>

#include <cctype>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dossier/DossierModel.h"

using tinyxml2::XMLElement;

namespace {

thread_local AttachRun::Sets* current = nullptr;

// Two paths fold to the same key exactly when strcasecmp finds them equal: both map each
// byte through the locale's tolower.
std::string Folded(const char* path)
{
    std::string key(path);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

struct AttachRun::Sets {
    std::unordered_map<const XMLElement*, std::unordered_set<std::string>> byNode;
    Sets* outer = nullptr;
};

AttachRun::AttachRun() : sets_(std::make_unique<Sets>())
{
    sets_->outer = current;
    current = sets_.get();
}

AttachRun::~AttachRun()
{
    current = sets_->outer;
}

XMLElement* FindSameDocument(XMLElement* node, const char* path)
{
    if (!node || !path)
        return nullptr;
    if (current) {
        auto [it, created] = current->byNode.try_emplace(node);
        std::unordered_set<std::string>& paths = it->second;
        if (created)
            for (const XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
                if (const char* p = e->Attribute(kAttrFilePath))
                    paths.insert(Folded(p));
        if (!paths.count(Folded(path)))
            return nullptr;
    }
    for (XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument)) {
        const char* p = e->Attribute(kAttrFilePath);
        if (p && strcasecmp(p, path) == 0)
            return e;
    }
    return nullptr;
}

void NoteDocumentAppended(const XMLElement* node, const char* path)
{
    if (!current || !node || !path)
        return;
    // A node the run has not met yet gathers its paths, this one included, on its first check.
    if (auto it = current->byNode.find(node); it != current->byNode.end())
        it->second.insert(Folded(path));
}
