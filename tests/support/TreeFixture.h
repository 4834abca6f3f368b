#pragma once
// What the fixtures of dossier-tree tests share, whichever view they install as RightTreeView
// (the model's tests a tree in memory, the widget tests the Qt view): recording window services,
// a clean project state, the log written since the test began, and a stored project built from
// the template.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "support/LogMark.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"

// One row of the tree as the user sees it.
struct TreeRow {
    int depth = 0;
    std::wstring label;
    int image = -1;
    bool operator==(const TreeRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TreeRow& r)
{
    return os << "{" << r.depth << ", " << WideToUtf8(r.label) << ", " << r.image << "}";
}

inline std::wstring Lre(const std::wstring& text) { return std::wstring(1, kLRE) + text; }

template <class View>
class TreeFixtureOn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProjectState();
        _ProjectXML.Clear();
        _FilterItems = 0;
        _break_background_thread = false;
        _Submissions.assign(1, TSubmission{});
        SetCurrentSubmission(0);
        view = std::make_unique<View>();
        RightTreeView = view.get();
        log_.emplace();
    }

    void TearDown() override
    {
        RightTreeView = nullptr;
        view.reset();
        ResetProjectState();
        _ProjectXML.Clear();
        _FilterItems = 0;
    }

    // Loads the model from text and shows it as a rebuild does.
    void LoadModel(const char* xml)
    {
        ASSERT_EQ(_ProjectXML.Parse(xml), tinyxml2::XML_SUCCESS) << _ProjectXML.ErrorStr();
        rebuild_Tree(nullptr);
    }

    // Submissions 0..count-1; the last one closed when asked; current = cur.
    static void UseSubmissions(int count, int cur, bool lastClosed = false)
    {
        _Submissions.assign(count, TSubmission{});
        for (int i = 0; i < count; ++i)
            _Submissions[i].Number = i;
        if (lastClosed)
            _Submissions.back().Closed = 1;
        SetCurrentSubmission(cur);
    }

    // The item bound to an element, or null.
    HTREEITEM ItemOf(const tinyxml2::XMLNode* node) { return TreeView_FindNode(view.get(), nullptr, node); }

    // First element in document order whose attribute has the value.
    static tinyxml2::XMLElement* Find(const char* attribute, const char* value, tinyxml2::XMLNode* from = nullptr)
    {
        std::vector<tinyxml2::XMLElement*> stack;
        tinyxml2::XMLNode* start = from ? from : &_ProjectXML;
        if (tinyxml2::XMLElement* e = start->FirstChildElement())
            stack.push_back(e);
        while (!stack.empty()) {
            tinyxml2::XMLElement* e = stack.back();
            stack.pop_back();
            if (const char* v = e->Attribute(attribute); v && std::string(v) == value)
                return e;
            if (tinyxml2::XMLElement* s = e->NextSiblingElement())
                stack.push_back(s);
            if (tinyxml2::XMLElement* c = e->FirstChildElement())
                stack.push_back(c);
        }
        return nullptr;
    }

    // What the log got since the test began.
    std::string NewLog() const { return log_->Since(); }

    RecordingServices services;
    std::unique_ptr<View> view;

private:
    std::optional<LogMark> log_;
};

// A stored project in a folder of its own, built from the template: documents can be attached.
template <class Fixture>
class StoredProjectOn : public Fixture {
protected:
    explicit StoredProjectOn(const char* folderName) : folderName_(folderName) {}

    void SetUp() override
    {
        Fixture::SetUp();
        folder_ = std::filesystem::path(WideToUtf8(GetTempFolder())) / folderName_;
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        ASSERT_TRUE(CreateNewProject());
        _ProjectCreated = true;
        _ProjectSaved = 1;
        _ProjectFolder = Utf8ToWide(folder_.string() + "/");
        _ProjectPath = _ProjectFolder + L"project.PRD";
        _NFiles = 0;
        _curOperationAtt = L"new";
        section = Fixture::Find(kAttrCode, "01001");
        ASSERT_NE(section, nullptr);
    }

    void TearDown() override
    {
        std::filesystem::remove_all(folder_);
        Fixture::TearDown();
    }

    // Writes a file inside the project folder and returns its full path.
    std::wstring Make(const std::string& rel, const std::string& content = "%PDF-1.4\n")
    {
        const std::filesystem::path p = folder_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return Utf8ToWide(p.string());
    }
    std::wstring Full(const std::string& rel) const { return Utf8ToWide((folder_ / rel).string()); }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(folder_ / rel); }

    tinyxml2::XMLElement* section = nullptr;   // 01001
    std::filesystem::path folder_;

private:
    const char* folderName_;
};
