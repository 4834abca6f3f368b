// The duplicate check of a run of adds: the paths already in a section, kept in an open-addressing table.
#include "dossier/AttachRun.h"

#include <strings.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dossier/DossierModel.h"

using tinyxml2::XMLElement;

namespace {

// A path's key: FNV-1a over its bytes folded through the locale's tolower, as strcasecmp
// folds them, so paths that strcasecmp finds equal share a key. Never 0, the empty slot.
std::uint64_t PathKey(const char* path)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        h ^= static_cast<unsigned char>(std::tolower(*p));
        h *= 1099511628211ull;
    }
    return h | 1;
}

// Keys in open addressing: no allocation per path, so gathering a section of thousands costs
// little beside the walk itself. Two paths may share a key; the walk settles every hit.
class KeySet {
public:
    void Insert(std::uint64_t key)
    {
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        std::size_t i = Home(key);
        while (slots_[i] != 0) {
            if (slots_[i] == key)
                return;
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = key;
        ++count_;
    }

    bool Contains(std::uint64_t key) const
    {
        if (slots_.empty())
            return false;
        for (std::size_t i = Home(key); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
            if (slots_[i] == key)
                return true;
        return false;
    }

private:
    std::size_t Home(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

    void Grow()
    {
        std::vector<std::uint64_t> old = std::move(slots_);
        const std::size_t size = old.empty() ? 64 : old.size() * 2;
        slots_.assign(size, 0);
        shift_ = 64 - std::countr_zero(size);
        count_ = 0;
        for (std::uint64_t key : old)
            if (key != 0)
                Insert(key);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
    int shift_ = 64;
};

thread_local AttachRun::Sets* current = nullptr;

}  // namespace

struct AttachRun::Sets {
    std::unordered_map<const XMLElement*, KeySet> byNode;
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
        KeySet& keys = it->second;
        if (created)
            for (const XMLElement* e = node->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument))
                if (const char* p = e->Attribute(kAttrFilePath))
                    keys.Insert(PathKey(p));
        if (!keys.Contains(PathKey(path)))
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
        it->second.Insert(PathKey(path));
}
