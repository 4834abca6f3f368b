// The duplicate check of an add: the paths already in each section, kept in hash sets
// from one add to the next.
#include "dossier/AttachRun.h"

#include <algorithm>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dossier/DocumentPaths.h"
#include "dossier/DossierModel.h"

using tinyxml2::XMLElement;

namespace {

// A path's key: FNV-1a over its name key (NameKey) with Latin letters folded, so paths that the
// duplicate rule finds equal share a key. Never 0, the empty slot.
std::uint64_t PathKey(const char* path)
{
    auto hash = [](std::string_view text) {
        std::uint64_t h = 14695981039346656037ull;
        for (const char c : text) {
            const unsigned char b = static_cast<unsigned char>(c);
            h ^= b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
            h *= 1099511628211ull;
        }
        return h | 1;
    };
    // An ASCII path is its own name key, made without a copy.
    const std::string_view text(path);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return hash(text);
    return hash(NameKey(text));
}

// Two paths may share a key; the walk settles every hit.
using KeySet = std::unordered_set<std::uint64_t>;

// The paths of each section met so far, kept from one add to the next. A section's element
// carries a tag naming its set (tinyxml2 leaves the user data of a new element empty), so an
// element made where a freed one stood never finds the freed one's set. Documents join the model
// through AddDoc alone, which reports each; a document whose path changes in place is reported by
// its changer. A set may hold paths that went (a removed document): that only costs a walk.
struct SectionPaths {
    const XMLElement* owner;
    KeySet keys;
};

std::mutex g_mutex;
std::vector<std::unique_ptr<SectionPaths>> g_sets;
std::uint32_t g_generation = 1;   // tags of an earlier generation name nothing

void* Tag(std::size_t index)
{
    const std::uint64_t tag =
        (static_cast<std::uint64_t>(g_generation) << 32) | (static_cast<std::uint64_t>(index) + 1);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag));
}

// Under g_mutex: the set of node's paths, null when none was gathered.
SectionPaths* Find(const XMLElement* node)
{
    const auto tag = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node->GetUserData()));
    const std::size_t index = static_cast<std::size_t>(tag & 0xFFFFFFFFu);
    if (tag >> 32 != g_generation || index == 0 || index > g_sets.size())
        return nullptr;
    SectionPaths* set = g_sets[index - 1].get();
    return set->owner == node ? set : nullptr;
}

// A section's paths into its set. Its elements are chained, and each one's first attribute, its
// name and its text lie apart from it: a batch of elements is found first and what each needs is
// asked for ahead of its use, so that the waits for memory overlap rather than follow one another.
// Any child element's path is taken (only documents have one; a path too many costs a walk).
void Gather(const XMLElement* node, KeySet& keys)
{
    constexpr std::size_t kBatch = 32;
    const tinyxml2::XMLNode* next = node->FirstChild();
    while (next) {
        const XMLElement* elements[kBatch];
        const tinyxml2::XMLAttribute* first[kBatch];
        std::size_t n = 0;
        for (; next && n < kBatch; next = next->NextSibling())
            if (const XMLElement* e = next->ToElement()) {
                elements[n] = e;
                first[n] = e->FirstAttribute();
                __builtin_prefetch(first[n]);
                ++n;
            }
        const char* names[kBatch];
        const char* values[kBatch];
        for (std::size_t i = 0; i < n; ++i) {
            names[i] = first[i] ? first[i]->Name() : nullptr;
            values[i] = first[i] ? first[i]->Value() : nullptr;
            __builtin_prefetch(names[i]);
            __builtin_prefetch(values[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            // The path is the first attribute of a document that AddDoc made; else it is looked for.
            const char* path = names[i] && std::strcmp(names[i], kAttrFilePath) == 0
                                   ? values[i]
                                   : elements[i]->Attribute(kAttrFilePath);
            if (path)
                keys.insert(PathKey(path));
        }
    }
}

// Only sections are kept: a document holds no more than its own withdrawn copies.
bool Kept(const XMLElement* node) { return IsTag(node, kTagItem); }

}   // namespace

AttachRun::AttachRun() = default;
AttachRun::~AttachRun() = default;

namespace {

// Under g_mutex: node's set, gathered now when it has none.
SectionPaths& SetOf(XMLElement* node)
{
    if (SectionPaths* set = Find(node))
        return *set;
    g_sets.push_back(std::make_unique<SectionPaths>(SectionPaths{node, {}}));
    SectionPaths& set = *g_sets.back();
    node->SetUserData(Tag(g_sets.size() - 1));
    Gather(node, set.keys);
    return set;
}

}   // namespace

XMLElement* FindSameDocument(XMLElement* node, const char* path)
{
    if (!node || !path)
        return nullptr;
    if (Kept(node)) {
        std::lock_guard lock(g_mutex);
        if (!SetOf(node).keys.contains(PathKey(path)))
            return nullptr;
    }
    for (XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument)) {
        const char* p = e->Attribute(kAttrFilePath);
        if (p && SameNameIgnoringLatinCase(p, path))
            return e;
    }
    return nullptr;
}

void GatherSectionPaths(XMLElement* node)
{
    if (!node || !Kept(node) || !node->FirstChildElement())
        return;
    std::lock_guard lock(g_mutex);
    SetOf(node);
}

void NoteDocumentAppended(const XMLElement* node, const char* path)
{
    if (!node || !path || !Kept(node))
        return;
    std::lock_guard lock(g_mutex);
    // A section not met yet gathers its paths, this one included, on its first check.
    if (SectionPaths* set = Find(node))
        set->keys.insert(PathKey(path));
}

void NoteDocumentPathChanged(const XMLElement* document)
{
    if (!document)
        return;
    const tinyxml2::XMLNode* parent = document->Parent();
    NoteDocumentAppended(parent ? parent->ToElement() : nullptr, document->Attribute(kAttrFilePath));
}

void ForgetSectionPaths()
{
    std::lock_guard lock(g_mutex);
    g_sets.clear();
    g_generation = g_generation + 1 == 0 ? 1 : g_generation + 1;
}
