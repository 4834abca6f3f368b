#pragma once
// A model of a user's work on a dossier over several submissions, run through the program's own
// commands (context-menu commands of the dossier tree, the submission and substance dialogs,
// save and load), with file dialogs and message boxes answered through their seams. After every
// step it checks the rules that keep each submission's record:
//   1. every closed submission, when shown, lists what it listed when it was closed, each row
//      naming and opening the same file with the same bytes;
//   2. every file that an element of the dossier refers to is on the disk;
//   3. no two documents (withdrawn copies apart) share a DocId, other than the export's "0" for
//      none: a later replacement or withdrawal would find only one of them;
//   4. the file count equals a recount;
//   5. save, load and save again give the same bytes (at each save-and-load step and at the end);
//   6. every tree item is bound to an element of the model (a freed one would be read next);
//   7. the duplicate check of an add finds every document its section holds (the paths it keeps
//      between adds never miss one that a replacement, its undoing, a load or an import made).
// A step may also export the last submission and import it into the same project: the rules
// hold after an import too.
// What was sent is kept: each submission's export, written when a new submission follows it,
// with its documents embedded or as an archive (the step that sends it picks, as an applicant
// may send one submission one way and the next the other). A step (and the end of every
// sequence) rebuilds a fresh project from those exports, one after the other as an applicant
// does, the last submission's export as it stands included; an archive is unpacked and its
// "index.xml" imported, as the import lets a user bring one in. After each import the rebuilt
// project shows that submission as this project shows it (each row where it stands, its name,
// its mark, the bytes it opens; the file's place in the project folder may differ), exports it
// again the same way: byte for byte the export that was sent apart from the export's own id and
// time (an archive: its members by name and bytes, whatever their order and times), the rules
// above hold there, and the submission is closed before the next one comes in.
// The sanitizers of the test build watch the rest. Used by the tests (bounded) and by a longer
// driver in bench/.
#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>
#include <zip.h>

#include "dossier/AttachRun.h"
#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossier/SubstanceBranches.h"
#include "dossierui/DialogHelpers.h"
#include "dossierui/QtTreeView.h"
#include "dossierui/SubmissionDialog.h"
#include "dossierui/SubstancesDialog.h"
#include "dossierui/TreeCommands.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "exchange/import/Import.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "support/EventWait.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/WindowServices.h"

namespace history {

enum class Act {
    Attach,          // add (submission 0) or join (follow-up) of a new file
    JoinOwnFile,     // join of a file the section already holds
    Replace,         // with either answer to the file question
    Delete,          // remove, withdraw or undo a replacement, with either answer
    DeleteSeveral,   // the multi-selection delete
    NewSubmission,
    Close,
    Show,   // another submission shown
    Filter,
    SaveLoad,
    AddSubstance,
    RemoveSubstance,
    RenameSubstance,
    ExportImport,   // the last submission exported and imported into the same project
    Rebuild,        // a fresh project rebuilt from what was sent
    Count
};

inline const char* ActName(Act a)
{
    static const char* names[] = {"attach",
                                  "join own file",
                                  "replace",
                                  "delete",
                                  "delete several",
                                  "new submission",
                                  "close",
                                  "show",
                                  "filter",
                                  "save and load",
                                  "add substance",
                                  "remove substance",
                                  "rename substance",
                                  "export and import",
                                  "rebuild from what was sent"};
    return names[static_cast<int>(a)];
}

// One step: what and the choices it makes, read against the state it meets.
struct Step {
    Act act = Act::Attach;
    std::uint32_t a = 0, b = 0, c = 0;
};

inline std::string Describe(const Step& s)
{
    std::ostringstream out;
    out << ActName(s.act) << " (" << s.a << ", " << s.b << ", " << s.c << ")";
    return out.str();
}

// How a step that sends a submission sends it: c odd, as an archive, else with the documents
// embedded.
inline bool SendsArchive(const Step& s) { return (s.c & 1) != 0; }

inline std::vector<Step> Generate(std::uint32_t seed, int length)
{
    // Weights: the document commands most, the rest now and then.
    static const std::pair<Act, int> weights[] = {
        {Act::Attach, 6},          {Act::JoinOwnFile, 2},   {Act::Replace, 6},      {Act::Delete, 5},
        {Act::DeleteSeveral, 1},   {Act::NewSubmission, 3}, {Act::Close, 2},        {Act::Show, 2},
        {Act::Filter, 1},          {Act::SaveLoad, 2},      {Act::AddSubstance, 1}, {Act::RemoveSubstance, 2},
        {Act::RenameSubstance, 1}, {Act::ExportImport, 2},  {Act::Rebuild, 1}};
    int total = 0;
    for (const auto& w : weights)
        total += w.second;
    std::mt19937 rng(seed);
    std::vector<Step> steps;
    for (int i = 0; i < length; ++i) {
        int pick = static_cast<int>(rng() % static_cast<std::uint32_t>(total));
        Step s;
        for (const auto& w : weights) {
            if (pick < w.second) {
                s.act = w.first;
                break;
            }
            pick -= w.second;
        }
        s.a = rng();
        s.b = rng();
        s.c = rng();
        steps.push_back(s);
    }
    return steps;
}

struct Outcome {
    bool ok = true;
    int failedAt = -1;   // index of the step after which a rule broke
    std::string message;
    int stepsRun = 0;
};

class Session {
public:
    Session(std::filesystem::path folder, RecordingServices& services) : folder_(std::move(folder)), services_(services)
    {
    }
    ~Session()
    {
        SetFileDialogResponder({});
        SetDialogHook({});
        RightTreeView = nullptr;
    }

    // A new project, stored in its folder, shown in a fresh tree, with one substance. fresh: as
    // the new-project command makes it (an empty header, the substance without a name), else
    // the substance is named "A".
    bool Start(bool fresh = false)
    {
        view_ = std::make_unique<QtTreeView>();
        RightTreeView = view_.get();
        ResetProjectState();
        _ProjectXML.Clear();
        _FilterItems = 0;
        _Submissions.assign(1, TSubmission{});
        SetCurrentSubmission(0);
        if (fresh)
            std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
        std::filesystem::create_directories(folder_ / "in");
        if (!CreateNewProject())
            return false;
        _ProjectCreated = true;
        _ProjectSaved = 1;
        _ProjectFolder = Utf8ToWide(folder_.string() + "/");
        _ProjectPath = _ProjectFolder + L"project.PRD";
        _NFiles = 0;
        rebuild_Tree(nullptr);
        closed_.clear();
        checkedState_.clear();
        sent_.clear();
        fileNumber_ = 0;
        // One substance, as a new project has, with its branch values.
        AddOrUpdateSubstance(1, fresh ? L"" : L"A", L"", view_.get(), false);
        for (SubstanceEntry& e : _Substantion)
            FillSubstationNames(view_.get(), e, kAttrAPI);
        _newDocInfo.nSubstantions = static_cast<int>(_Substantion.size());
        _newDocInfo.nSolvents = 0;
        return true;
    }

    void Finish()
    {
        SetFileDialogResponder({});
        SetDialogHook({});
        RightTreeView = nullptr;
        view_.reset();
        ResetProjectState();
        _ProjectXML.Clear();
        _FilterItems = 0;
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
        for (const std::filesystem::path& p : sent_)
            std::filesystem::remove(p, error);
        sent_.clear();
    }

    // Runs one step; the text of the first broken rule, or empty.
    std::string Run(const Step& s)
    {
        services_.defaultAnswer = (s.b & 1) ? IDYES : IDNO;
        std::string failure;
        switch (s.act) {
        case Act::Attach: Attach(s, false); break;
        case Act::JoinOwnFile: Attach(s, true); break;
        case Act::Replace: OnDocument(s, ID_REPLACE_DOCUMENT); break;
        case Act::Delete: OnDocument(s, ID_DELETE_DOCUMENT); break;
        case Act::DeleteSeveral: DeleteSeveral(s); break;
        case Act::NewSubmission: failure = NewSubmission(SendsArchive(s)); break;
        case Act::Close: failure = Close(); break;
        case Act::Show: Show(static_cast<int>(s.a % 4 == 0 ? LastSubmission() : s.a % _Submissions.size())); break;
        case Act::Filter: SetFilter(static_cast<int>(s.a % 3)); break;
        case Act::SaveLoad: failure = SaveAndLoad(); break;
        case Act::AddSubstance: Substances(s, true); break;
        case Act::RemoveSubstance: Substances(s, false); break;
        case Act::RenameSubstance: RenameSubstance(s); break;
        case Act::ExportImport: failure = ExportImport(); break;
        case Act::Rebuild: failure = Rebuild(SendsArchive(s)); break;
        case Act::Count: break;
        }
        services_.defaultAnswer = IDOK;
        if (!failure.empty())
            return failure;
        return Check();
    }

    // The rules that hold after every step.
    std::string Check()
    {
        if (std::string f = ItemsBoundToTheModel(); !f.empty())
            return f;
        if (_NFiles != CountProjectFiles())
            return "file count " + std::to_string(_NFiles) + ", a recount gives " + std::to_string(CountProjectFiles());
        for (const tinyxml2::XMLElement* e : Documents(true)) {
            const char* path = e->Attribute(kAttrFilePath);
            if (path && *path && !std::filesystem::exists(folder_ / Slashed(path)))
                return std::string("the file ") + path + " that the dossier refers to is gone";
        }
        for (tinyxml2::XMLElement* e : Documents(false)) {
            const char* path = e->Attribute(kAttrFilePath);
            tinyxml2::XMLElement* section = e->Parent()->ToElement();
            if (path && !FindSameDocument(section, path))
                return std::string("the duplicate check of its section misses ") + path;
        }
        std::map<std::string, std::string> ids;
        for (const tinyxml2::XMLElement* e : Documents(false)) {
            const char* id = e->Attribute(kAttrDocId);
            const char* path = e->Attribute(kAttrFilePath);
            if (!id || !*id || std::string(id) == "0")   // "0": exported without an identifier
                continue;
            if (const auto [at, fresh] = ids.emplace(id, path ? path : ""); !fresh)
                return std::string("two documents have the DocId ") + id + ": " + at->second + " and " +
                       (path ? path : "");
        }
        // The closed submissions are shown again only when the dossier, the submissions or the
        // files changed since they were last seen.
        const std::string state = StateKey();
        if (closed_.empty() || state == checkedState_)
            return {};
        std::string failure;
        ShowEach([&](int number, const std::vector<std::string>& now) {
            const std::vector<std::string>& rows = closed_[number];
            if (failure.empty() && now != rows)
                failure = "closed submission " + std::to_string(number) + " lists\n" + Join(now) + "instead of\n" +
                          Join(rows);
        });
        checkedState_ = state;
        return failure;
    }

    std::string SaveAndLoad()
    {
        if (!SaveProject())
            return "save failed";
        const std::string first = ReadFile(WidePath(_ProjectPath));
        const int current = _curSubSequenceInt;
        if (!LoadProject())
            return "load failed";
        if (_curSubSequenceInt != current)
            return "the current submission changed in save and load";
        if (!SaveProject())
            return "second save failed";
        if (const std::string second = ReadFile(WidePath(_ProjectPath)); second != first)
            return "save, load and save give different bytes" + Difference(first, second);
        return {};
    }

    // The last submission exported (documents embedded) and imported into this project. The
    // import may refuse an element (a closed submission, a document the dossier holds), never a
    // record; the export of a dossier that the commands made never fails.
    std::string ExportImport()
    {
        const std::filesystem::path xml = folder_.string() + "-export.xml";
        const std::size_t boxes = services_.boxes.size();
        if (ExportXMLFile(Utf8ToWide(xml.string()), L"") != ExportResult::Done)
            return "the export failed: " +
                   (services_.boxes.size() > boxes ? WideToUtf8(services_.boxes.back().text) : std::string());
        const int current = _curSubSequenceInt;
        ImportXML(Utf8ToWide(xml.string()));
        // The import leaves 0000 current; the user shows the submission of before.
        Show(current);
        return {};
    }

    // A fresh project rebuilt from what was sent, the last submission's export as it stands
    // included (as an archive when asked). This project is stored first and loaded again
    // afterwards, as the user who opens it again finds it.
    std::string Rebuild(bool lastAsArchive)
    {
        const std::filesystem::path last = folder_.string() + (lastAsArchive ? "-last.zip" : "-last.xml");
        if (std::string f = ExportLast(last); !f.empty())
            return f;
        std::vector<std::filesystem::path> sends = sent_;
        sends.resize(static_cast<std::size_t>(LastSubmission()));
        sends.push_back(last);
        const int current = _curSubSequenceInt;
        const int filter = _FilterItems;
        // What each submission shows here, as the rebuilt project must show it.
        std::vector<std::vector<std::string>> views(sends.size());
        for (std::size_t n = 0; n < sends.size(); ++n)
            ShowEach([&](int, const std::vector<std::string>& rows) { views[n] = rows; }, static_cast<int>(n), false);
        if (!SaveProject())
            return "save failed";
        std::string failure;
        {
            Session rebuilt(folder_.string() + "-rebuilt", services_);
            if (!rebuilt.Start(true))
                failure = "no new project to rebuild into";
            for (std::size_t n = 0; n < sends.size() && failure.empty(); ++n) {
                failure = rebuilt.ImportSent(static_cast<int>(n), sends[n]);
                if (!failure.empty() || !rebuilt.imported_)
                    continue;
                rebuilt.ShowEach(
                    [&](int number, const std::vector<std::string>& rows) {
                        if (rows != views[n])
                            failure = "the submission " + std::to_string(number) + " shows\n" + Join(rows) +
                                      "instead of\n" + Join(views[n]);
                    },
                    static_cast<int>(n), false);
            }
            if (failure.empty())
                failure = rebuilt.SaveAndLoad();
            rebuilt.Finish();
        }
        std::error_code error;
        std::filesystem::remove(last, error);
        if (!failure.empty())
            failure = "the project rebuilt from what was sent: " + failure;
        // This project again, as it was stored.
        RightTreeView = view_.get();
        _ProjectCreated = true;
        _ProjectFolder = Utf8ToWide(folder_.string() + "/");
        _ProjectPath = _ProjectFolder + L"project.PRD";
        if (!LoadProject())
            return failure.empty() ? "load after the rebuild failed" : failure;
        SetCurrentSubmission(current);
        _FilterItems = filter;
        rebuild_Tree(nullptr);
        checkedState_.clear();
        return failure;
    }

    // Whether the latest submission sent went out as an archive (not when none was sent).
    bool LatestSentAsArchive() const
    {
        for (auto p = sent_.rbegin(); p != sent_.rend(); ++p)
            if (!p->empty())
                return IsArchive(*p);
        return false;
    }

    QtTreeView* view() { return view_.get(); }

private:
    // Where two texts part, with a little of each around it.
    static std::string Difference(const std::string& first, const std::string& second)
    {
        std::size_t at = 0;
        while (at < first.size() && at < second.size() && first[at] == second[at])
            ++at;
        const std::size_t from = at > 60 ? at - 60 : 0;
        return " from byte " + std::to_string(at) + ":\n  " + first.substr(from, 160) + "\n  " +
               second.substr(from, 160);
    }

    static bool IsArchive(const std::filesystem::path& p) { return p.extension() == ".zip"; }

    // The last submission exported: documents embedded into an XML file, or (a ".zip" path) as
    // an archive, through the job's body as the export command starts it. The export of a
    // dossier that the commands made never fails.
    std::string ExportLast(const std::filesystem::path& path)
    {
        const std::size_t boxes = services_.boxes.size();
        bool done = false;
        if (IsArchive(path)) {
            // A work folder of this export's own; the job removes it.
            const std::filesystem::path work = folder_.string() + "-work";
            std::error_code error;
            std::filesystem::remove_all(work, error);
            std::filesystem::remove(path, error);
            std::filesystem::create_directories(work);
            const std::wstring folder = Utf8ToWide(work.string() + "/");
            ExportZIP(Utf8ToWide(path.string()), folder, folder + L"index.xml");
            done = services_.boxes.size() == boxes && std::filesystem::exists(path);
            if (std::filesystem::exists(work))
                return "the archive's work folder is left behind";
        } else {
            done = ExportXMLFile(Utf8ToWide(path.string()), L"") == ExportResult::Done;
        }
        if (done)
            return {};
        return "the export failed: " +
               (services_.boxes.size() > boxes ? WideToUtf8(services_.boxes.back().text) : std::string());
    }

    // An archive's members, name -> bytes (a folder: its name ending in "/", no bytes).
    static std::string ArchiveMembers(const std::filesystem::path& archive, std::map<std::string, std::string>& members)
    {
        members.clear();
        int code = 0;
        zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (!za)
            return "the archive " + archive.filename().string() + " cannot be opened (" + std::to_string(code) + ")";
        std::string failure;
        const zip_int64_t n = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < n && failure.empty(); ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
                !(st.valid & ZIP_STAT_SIZE)) {
                failure = "a member of the archive cannot be read: " + std::string(zip_strerror(za));
                break;
            }
            std::string bytes;
            const std::string name = st.name;
            if (name.empty() || name.back() != '/') {
                bytes.resize(static_cast<std::size_t>(st.size));
                zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
                const zip_int64_t got = f && st.size > 0 ? zip_fread(f, bytes.data(), st.size) : 0;
                if (!f || got != static_cast<zip_int64_t>(st.size))
                    failure = "the member " + name + " of the archive cannot be read: " + zip_strerror(za);
                if (f)
                    zip_fclose(f);
            }
            if (failure.empty() && !members.emplace(name, std::move(bytes)).second)
                failure = "the archive holds two members named " + name;
        }
        zip_discard(za);
        return failure;
    }

    // An archive unpacked into a new folder, as a user's unpacking tool does, folders included.
    static std::string Unpack(const std::filesystem::path& archive, const std::filesystem::path& into)
    {
        std::map<std::string, std::string> members;
        if (std::string f = ArchiveMembers(archive, members); !f.empty())
            return f;
        std::error_code error;
        std::filesystem::remove_all(into, error);
        std::filesystem::create_directories(into);
        for (const auto& [name, bytes] : members) {
            const std::filesystem::path rel = std::filesystem::path(name).lexically_normal();
            if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
                return "the archive names a member outside its folder: " + name;
            if (name.back() == '/') {
                std::filesystem::create_directories(into / rel);
                continue;
            }
            std::filesystem::create_directories((into / rel).parent_path());
            std::ofstream(into / rel, std::ios::binary) << bytes;
        }
        return {};
    }

    // An export as two exports of the same submission must agree: without the export's own id
    // and time, which each export writes anew, and with its documents in a fixed order. The
    // documents go out in the order of the dossier tree, whose substance branches stand in the
    // order the project learnt their names; an export names only the substances of its own
    // documents, so a project rebuilt from the exports may order the branches otherwise.
    static std::string Comparable(std::string xml)
    {
        for (const std::string tag : {"csdo:EDocId", "csdo:EDocDateTime"}) {
            const std::size_t open = xml.find("<" + tag + ">");
            const std::size_t close = xml.find("</" + tag + ">");
            if (open != std::string::npos && close != std::string::npos && close > open)
                xml.erase(open + tag.size() + 2, close - open - tag.size() - 2);
        }
        const std::string open = "<hccdo:RegistrationDossierDocDetails>";
        const std::string close = "</hccdo:RegistrationDossierDocDetails>";
        std::vector<std::string> documents;
        std::string rest;
        std::size_t at = 0;
        for (std::size_t from; (from = xml.find(open, at)) != std::string::npos;) {
            const std::size_t to = xml.find(close, from);
            if (to == std::string::npos)
                break;
            rest += xml.substr(at, from - at);
            documents.push_back(xml.substr(from, to + close.size() - from));
            at = to + close.size();
        }
        rest += xml.substr(at);
        std::sort(documents.begin(), documents.end());
        for (const std::string& d : documents)
            rest += "\n" + d;
        return rest;
    }

    // The text of the first element in xml (from at to before) that opens with open, unescaped.
    static std::string ElementText(const std::string& xml, const std::string& open, std::size_t at, std::size_t before)
    {
        const std::size_t from = xml.find(open, at);
        if (from == std::string::npos || from >= before)
            return {};
        const std::size_t text = from + open.size();
        std::string value = xml.substr(text, xml.find('<', text) - text);
        for (const auto& [entity, c] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                        {"&gt;", ">"},
                                        {"&quot;", "\""},
                                        {"&apos;", "'"},
                                        {"&amp;", "&"}})
            for (std::size_t e = 0; (e = value.find(entity, e)) != std::string::npos; e += c.size())
                value.replace(e, entity.size(), c);
        return value;
    }

    // An archive as two archives of the same submission must agree: its "index.xml" as
    // Comparable makes it, each document's path there followed by the bytes of the member it
    // names, then the members that no document names (folders, a file left over), in order of
    // name. Members are compared by name and bytes: their order and times are the packing's. A
    // substance's folder ("a2", "s1") is numbered by the exporting project in the order it learnt
    // the substances, and a project rebuilt from the exports learns them in the order they come
    // in: the folder is compared by the substance that its documents name.
    static std::string ComparableArchive(std::map<std::string, std::string> members)
    {
        const auto index = members.find("index.xml");
        if (index == members.end())
            return "<no index.xml>";
        const std::string xml = index->second;
        members.erase(index);
        const std::string open = "<hccdo:RegistrationDossierDocDetails>";
        const std::string path05 = "DrugAttributeKindEnumCode=\"05\">";
        struct Placed {
            std::size_t from, to;   // the path's text in xml
            std::string path;
        };
        std::vector<Placed> placed;
        std::map<std::string, std::string> substances;   // "a2" -> "a(name, producer)"
        auto isSubstanceFolder = [](const std::string& c) {
            return c.size() > 1 && (c[0] == 'a' || c[0] == 's') &&
                   c.find_first_not_of("0123456789", 1) == std::string::npos;
        };
        for (std::size_t at = 0; (at = xml.find(open, at)) != std::string::npos; ++at) {
            const std::size_t close = std::min(xml.find(open, at + 1), xml.size());
            const std::size_t from = xml.find(path05, at);
            if (from == std::string::npos || from >= close)
                continue;
            const std::size_t text = from + path05.size();
            const std::string path = ElementText(xml, path05, at, close);
            placed.push_back({text, xml.find('<', text), path});
            const std::string api = ElementText(xml, "AttributeKindName=\"API\">", at, close);
            const std::string solvent = ElementText(xml, "AttributeKindName=\"SOLVENT\">", at, close);
            std::istringstream parts(path);
            std::vector<std::string> components;
            for (std::string c; std::getline(parts, c, '/');)
                components.push_back(c);
            for (std::size_t i = 0; i + 1 < components.size(); ++i) {
                if (!isSubstanceFolder(components[i]))
                    continue;
                const std::string named = components[i][0] == 'a' ? "a(" + api + ")" : "s(" + solvent + ")";
                if (const auto [it, fresh] = substances.emplace(components[i], named); !fresh && it->second != named)
                    it->second += " and " + named;
            }
        }
        auto rename = [&](const std::string& path) {
            std::string out;
            std::istringstream parts(path);
            std::string c;
            for (bool first = true; std::getline(parts, c, '/'); first = false) {
                const auto named = parts.eof() ? substances.end() : substances.find(c);
                out += (first ? "" : "/") + (named == substances.end() ? c : named->second);
            }
            return path.empty() || path.back() != '/' ? out : out + "/";
        };
        std::string out;
        std::size_t at = 0;
        for (const Placed& p : placed) {
            const auto member = p.path.size() > 1 && p.path[0] == '/' ? members.find(p.path.substr(1)) : members.end();
            out += xml.substr(at, p.from - at) + rename(p.path) + " [" +
                   (member == members.end() ? "<no such member>" : member->second) + "]";
            if (member != members.end())
                members.erase(member);
            at = p.to;
        }
        std::vector<std::string> rest;
        for (const auto& [name, bytes] : members)
            rest.push_back("\nmember " + rename(name) + (name.back() == '/' ? "" : " [" + bytes + "]"));
        std::sort(rest.begin(), rest.end());
        out = Comparable(out + xml.substr(at));
        for (const std::string& r : rest)
            out += r;
        return out;
    }

    // One export that was sent, imported into this project as the submission of that number: the
    // import has nothing to say, the submission exported again the same way is the one that was
    // sent, the rules hold, and the submission is closed before the next comes in. An export
    // without documents sends nothing that a project could be rebuilt from. An archive is
    // unpacked beside itself and its "index.xml" imported.
    std::string ImportSent(int number, const std::filesystem::path& path)
    {
        const bool archive = IsArchive(path);
        const std::string name = "the submission " + std::to_string(number);
        std::map<std::string, std::string> members;
        if (archive) {
            if (std::string f = ArchiveMembers(path, members); !f.empty())
                return name + " sent: " + f;
        }
        const std::string sent = archive ? members["index.xml"] : ReadFile(path);
        imported_ = false;
        if (sent.find("<hccdo:RegistrationDossierDocDetails>") == std::string::npos)
            return {};
        imported_ = true;
        const std::filesystem::path unpacked = path.string() + "-unpacked";
        if (archive) {
            if (std::string f = Unpack(path, unpacked); !f.empty())
                return name + " sent: " + f;
        }
        const std::size_t boxes = services_.boxes.size();
        ImportXML(Utf8ToWide((archive ? unpacked / "index.xml" : path).string()));
        std::error_code error;
        std::filesystem::remove_all(unpacked, error);
        // A replacement in the dossier asks whether the former file leaves the disk (answered
        // here as the step answers): the import uses it for a document that a replacement finds
        // a second time. Submissions that sent nothing are records this project never received,
        // and a substance renamed since its documents came is named anew: the import says so.
        // Anything else said is a failure.
        // A new project has its record 0000 already.
        const int firstSkipped = std::max(lastSent_ + 1, 1);
        std::wstring skipped;
        if (firstSkipped == number - 1)
            skipped = L"Файл пропускает последовательность подачи " + StrFormatW(L"%04d", number - 1) +
                      L": для неё создана пустая запись.";
        else if (firstSkipped < number - 1)
            skipped = L"Файл пропускает последовательности подачи " + StrFormatW(L"%04d", firstSkipped) + L"–" +
                      StrFormatW(L"%04d", number - 1) + L": для них созданы пустые записи.";
        lastSent_ = number;
        const auto expected = [&skipped](const std::wstring& text) {
            for (std::size_t at = 0; at <= text.size();) {
                const std::size_t end = std::min(text.find(L"\n\n", at), text.size());
                const std::wstring paragraph = text.substr(at, end - at);
                if (paragraph != skipped && paragraph.rfind(kImportRenamedBranches, 0) != 0)
                    return false;
                at = end + 2;
            }
            return true;
        };
        for (std::size_t i = boxes; i < services_.boxes.size(); ++i)
            if ((services_.boxes[i].flags & 0xF) != MB_YESNO && !expected(services_.boxes[i].text))
                return "the import of " + name + " says: " + WideToUtf8(services_.boxes[i].text);
        if (LastSubmission() != number)
            return "after the import of " + name + " the last submission is " + std::to_string(LastSubmission());
        if (std::string f = Check(); !f.empty())
            return "after the import of " + name + ": " + f;
        const std::filesystem::path again = folder_.string() + (archive ? "-again.zip" : "-again.xml");
        if (std::string f = ExportLast(again); !f.empty())
            return name + ": " + f;
        std::string was, now;
        if (archive) {
            std::map<std::string, std::string> exported;
            if (std::string f = ArchiveMembers(again, exported); !f.empty())
                return name + " exported again: " + f;
            was = ComparableArchive(std::move(members));
            now = ComparableArchive(std::move(exported));
        } else {
            was = Comparable(sent);
            now = Comparable(ReadFile(again));
        }
        std::filesystem::remove(again, error);
        if (now != was)
            return name + " exported again differs from the export that was sent" + Difference(was, now);
        Show(number);
        return Close();
    }

    static std::string Slashed(std::string p)
    {
        std::replace(p.begin(), p.end(), '\\', '/');
        return p;
    }
    static std::string ReadFile(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        if (!in)
            return "<missing>";
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Join(const std::vector<std::string>& rows)
    {
        std::string out;
        for (const std::string& r : rows)
            out += "  " + r + "\n";
        return out;
    }

    // Every document element, withdrawn copies included when asked.
    static std::vector<tinyxml2::XMLElement*> Documents(bool copies)
    {
        std::vector<tinyxml2::XMLElement*> docs;
        for (tinyxml2::XMLElement* e = _ProjectXML.RootElement(); e; e = NextDossierElement(e)) {
            if (!IsTag(e, kTagDocument))
                continue;
            if (copies || !IsTag(e->Parent(), kTagDocument))
                docs.push_back(e);
        }
        return docs;
    }

    // Compares addresses only: an item bound to a freed element must not be read.
    std::string ItemsBoundToTheModel()
    {
        std::set<const void*> elements;
        for (tinyxml2::XMLElement* e = _ProjectXML.RootElement(); e; e = NextDossierElement(e))
            elements.insert(e);
        std::string failure;
        Walk([&](HTREEITEM item, void* data) {
            if (data && !elements.count(data) && failure.empty())
                failure = "a tree item is bound to an element that left the model";
            (void)item;
        });
        return failure;
    }

    template <typename Fn>
    void Walk(Fn fn)
    {
        TreeViewOps* tree = view_.get();
        std::vector<HTREEITEM> stack;
        for (HTREEITEM i = tree->GetRoot(); i; i = tree->GetNextSibling(i))
            stack.push_back(i);
        while (!stack.empty()) {
            HTREEITEM item = stack.back();
            stack.pop_back();
            TreeViewOps::ItemInfo info;
            tree->GetItem(item, info);
            fn(item, info.data);
            for (HTREEITEM c = tree->GetChild(item); c; c = tree->GetNextSibling(c))
                stack.push_back(c);
        }
    }

    std::string StateKey()
    {
        tinyxml2::XMLPrinter printer;
        _ProjectXML.Print(&printer);
        std::string key(printer.CStr());
        for (const TSubmission& rec : _Submissions)
            key += rec.Closed ? 'c' : 'o';
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, error))
            if (entry.is_regular_file(error))
                key += entry.path().string() + ":" + std::to_string(entry.file_size(error));
        return key;
    }

    // Shows each closed submission (or only the one given) and hands over its document rows as a
    // user sees them: where, label, icon, and the file the row opens with its bytes. A row that
    // names one file and opens another is marked. The user's view comes back afterwards.
    // paths: each row names the path of the file it opens (else only its bytes, for another
    // project that may keep the file elsewhere).
    template <typename Fn>
    void ShowEach(Fn fn, int only = -1, bool paths = true)
    {
        const int current = _curSubSequenceInt;
        const int filter = _FilterItems;
        _FilterItems = 0;
        std::vector<int> numbers;
        if (only >= 0)
            numbers.push_back(only);
        else
            for (const auto& entry : closed_)
                numbers.push_back(entry.first);
        for (const int number : numbers) {
            SetCurrentSubmission(number);
            rebuild_Tree(nullptr);
            fn(number, Rows(paths));
        }
        SetCurrentSubmission(current);
        _FilterItems = filter;
        rebuild_Tree(nullptr);
    }

    // The operation a row's icon marks, whatever the document's kind or lock.
    static char Mark(int image)
    {
        static const std::map<int, char> marks = {
            {IMG_PDF, 'n'},        {IMG_WORD, 'n'},        {IMG_PDF_APPEND, 'a'},  {IMG_WORD_APPEND, 'a'},
            {IMG_PDF_DELETE, 'd'}, {IMG_WORD_DELETE, 'd'}, {IMG_PDF_REPLACE, 'r'}, {IMG_WORD_REPLACE, 'r'}};
        const char ops[] = {'n', 'a', 'd', 'r'};
        for (const int first : {IMG_PDF_SIGNED, IMG_PDF_LOCKED, IMG_WORD_SIGNED, IMG_WORD_LOCKED})
            if (image >= first && image < first + 4)
                return ops[image - first];
        const auto found = marks.find(image);
        return found != marks.end() ? found->second : '?';
    }

    std::vector<std::string> Rows(bool paths = true)
    {
        std::vector<std::string> rows;
        TreeViewOps* tree = view_.get();
        Walk([&](HTREEITEM item, void* data) {
            if (!data)
                return;
            tinyxml2::XMLElement* e = TreeView_BoundElement(tree, item);
            if (!IsTag(e, kTagDocument))
                return;
            std::string where;
            for (HTREEITEM up = tree->GetParent(item); up; up = tree->GetParent(up))
                where = std::to_string(TreeView_GetCode(tree, up)) + "/" + where;
            TreeViewOps::ItemInfo info;
            tree->GetItem(item, info);
            const std::string label =
                WideToUtf8(info.label.substr(info.label.empty() || info.label[0] != kLRE ? 0 : 1));
            const char* path = ShownDocumentPath(e);
            const std::string file = path ? Slashed(path) : "";
            const std::string name =
                file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
            std::string row =
                paths ? where + " " + label + " icon " + std::to_string(info.image) + " opens " + file + " [" +
                            ReadFile(folder_ / file) + "]"
                      : where + " " + label + " mark " + Mark(info.image) + " opens [" + ReadFile(folder_ / file) + "]";
            if (name != label)
                row += " NAMES ANOTHER FILE";
            rows.push_back(row);
        });
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::vector<HTREEITEM> Items(bool documents)
    {
        std::vector<HTREEITEM> items;
        TreeViewOps* tree = view_.get();
        Walk([&](HTREEITEM item, void* data) {
            if (!data)
                return;
            tinyxml2::XMLElement* e = TreeView_BoundElement(tree, item);
            if (!e || getItemCode(e) < 1)
                return;
            if (documents ? IsTag(e, kTagDocument) && !IsTag(e->Parent(), kTagDocument) : IsTag(e, kTagItem))
                items.push_back(item);
        });
        return items;
    }

    // A few sections, so that documents meet: the first three of the tree and the first of each
    // substance's branch.
    std::vector<HTREEITEM> Sections()
    {
        std::vector<HTREEITEM> all = Items(false);
        std::vector<HTREEITEM> some(all.begin(), all.begin() + std::min<std::size_t>(3, all.size()));
        for (const SubstanceEntry& rec : _Substantion) {
            if (!rec.item2_3_S)
                continue;
            for (HTREEITEM item : all) {
                HTREEITEM up = item;
                while (up && up != rec.item2_3_S)
                    up = view_->GetParent(up);
                if (up) {
                    some.push_back(item);
                    break;
                }
            }
        }
        return some;
    }

    // Runs a command of the context menu on an item when the menu offers it.
    bool Command(HTREEITEM item, int id, const std::vector<HTREEITEM>& selected = {})
    {
        const std::vector<HTREEITEM> chosen = selected.empty() ? std::vector<HTREEITEM>{item} : selected;
        const std::vector<int> entries = ContextMenuEntries(view_.get(), chosen, item);
        if (std::find(entries.begin(), entries.end(), id) == entries.end())
            return false;
        RunTreeCommand(view_.get(), id, item, chosen);
        return true;
    }

    // A new file in the project folder, or one already there.
    std::wstring ChooseFile(std::uint32_t pick)
    {
        // A file dialog offers only files that are there.
        auto rel = [](int n) { return "in/f" + std::to_string(n) + (n % 4 == 3 ? ".docx" : ".pdf"); };
        bool fresh = pick % 3 != 0 || fileNumber_ == 0;
        int n = fresh ? fileNumber_ : static_cast<int>(pick % static_cast<std::uint32_t>(fileNumber_));
        if (!fresh && !std::filesystem::exists(folder_ / rel(n))) {
            fresh = true;
            n = fileNumber_;
        }
        if (fresh)
            ++fileNumber_;
        const std::string relPath = rel(n);
        if (fresh)
            std::ofstream(folder_ / relPath, std::ios::binary) << "content " << n << "\n";
        return Utf8ToWide((folder_ / relPath).string());
    }

    void AnswerFileDialog(const std::vector<std::wstring>& paths)
    {
        SetFileDialogResponder([paths](const FileDialogRequest&) {
            FileDialogResult r;
            r.accepted = true;
            r.paths = paths;
            return r;
        });
    }

    void Attach(const Step& s, bool ownFile)
    {
        const std::vector<HTREEITEM> sections = Sections();
        if (sections.empty())
            return;
        HTREEITEM section = sections[s.a % sections.size()];
        std::wstring path;
        if (ownFile) {
            // A file a document of the section holds already.
            std::vector<std::wstring> held;
            for (HTREEITEM c = view_->GetChild(section); c; c = view_->GetNextSibling(c))
                if (const char* p = ShownDocumentPath(TreeView_BoundElement(view_.get(), c)))
                    held.push_back(_ProjectFolder + Utf8ToWide(p));
            if (held.empty())
                return;
            path = held[s.c % held.size()];
        } else {
            path = ChooseFile(s.c);
        }
        AnswerFileDialog({path});
        if (!Command(section, ID_ADD_DOCUMENTS))
            Command(section, ID_JOIN_DOCUMENTS);
    }

    void OnDocument(const Step& s, int id)
    {
        const std::vector<HTREEITEM> docs = Items(true);
        if (docs.empty())
            return;
        HTREEITEM item = docs[s.a % docs.size()];
        if (id == ID_REPLACE_DOCUMENT) {
            // Now and then the document's own file, which is refused.
            const char* own = ShownDocumentPath(TreeView_BoundElement(view_.get(), item));
            AnswerFileDialog({s.c % 7 == 0 && own ? _ProjectFolder + Utf8ToWide(own) : ChooseFile(s.c)});
        }
        Command(item, id);
    }

    void DeleteSeveral(const Step& s)
    {
        const std::vector<HTREEITEM> docs = Items(true);
        if (docs.size() < 2)
            return;
        const std::vector<HTREEITEM> chosen = {docs[s.a % docs.size()], docs[s.c % docs.size()]};
        if (chosen[0] == chosen[1])
            return;
        Command(chosen[0], ID_DELETE_DOCUMENTS, chosen);
    }

    // Waits for the background rebuild that a command started.
    static void WaitForJob()
    {
        PumpUntil([] { return !_background_thread_active; });
    }

    static void ClickOk(QDialog* dialog)
    {
        if (QPushButton* ok = FindControl<QPushButton>(dialog, 1))
            ok->click();
        if (dialog->isVisible())
            dialog->reject();
    }

    // A new submission follows the last, which is sent as it stands then.
    std::string NewSubmission(bool asArchive)
    {
        if (_Submissions.size() >= 8)
            return {};
        const std::size_t number = _Submissions.size() - 1;
        const std::filesystem::path xml =
            folder_.string() + "-sent-" + std::to_string(number) + (asArchive ? ".zip" : ".xml");
        if (std::string f = ExportLast(xml); !f.empty())
            return f;
        SetDialogHook([](QDialog* dialog) { ClickOk(dialog); });
        EditSubmission(nullptr, true);
        SetDialogHook({});
        WaitForJob();
        std::error_code error;
        if (_Submissions.size() == number + 1) {
            std::filesystem::remove(xml, error);
            return {};
        }
        // A number that nothing was sent for stays empty.
        sent_.resize(number);
        sent_.push_back(xml);
        return {};
    }

    // The close command: asks, closes the current submission, shows its icons.
    std::string Close()
    {
        const int current = _curSubSequenceInt;
        if (IsSubmissionClosed(current))
            return {};
        _Submissions[static_cast<std::size_t>(current)].Closed = 1;
        RefreshTreeIcons(view_.get(), view_->GetRoot(), false);
        if (std::string f = ItemsBoundToTheModel(); !f.empty())
            return f;
        std::vector<std::string> rows;
        ShowEach([&](int, const std::vector<std::string>& now) { rows = now; }, current);
        closed_[current] = rows;
        checkedState_.clear();
        return {};
    }

    // What the submissions tree's selection and the filter command do.
    void Show(int number)
    {
        SetCurrentSubmission(number);
        RefreshTreeIcons(view_.get(), view_->GetRoot(), false);
        rebuild_Tree(nullptr);
    }
    void SetFilter(int filter)
    {
        _FilterItems = filter;
        rebuild_Tree(nullptr);
    }

    void Substances(const Step& s, bool add)
    {
        SetDialogHook([&](QDialog* dialog) {
            if (add) {
                if (QPushButton* b = FindControl<QPushButton>(dialog, IDC_SUBST_ADD))
                    b->click();
            } else if (QComboBox* number = FindControl<QComboBox>(dialog, IDC_SUBST_NUMBER);
                       number && number->count() > 0) {
                number->setCurrentIndex(static_cast<int>(s.c % static_cast<std::uint32_t>(number->count())));
                if (QPushButton* b = FindControl<QPushButton>(dialog, IDC_SUBST_REMOVE); b && b->isEnabled())
                    b->click();
            }
            ClickOk(dialog);
        });
        EditSubstances(nullptr, view_.get(), false);
        SetDialogHook({});
    }

    void RenameSubstance(const Step& s)
    {
        SetDialogHook([&](QDialog* dialog) {
            QComboBox* number = FindControl<QComboBox>(dialog, IDC_SUBST_NUMBER);
            QLineEdit* name = FindControl<QLineEdit>(dialog, IDC_SUBST_NAME);
            if (number && name && number->count() > 0) {
                const int entry = static_cast<int>(s.c % static_cast<std::uint32_t>(number->count()));
                number->setCurrentIndex(entry);
                emit number->activated(entry);
                name->setFocus();
                name->setText(QStringLiteral("S%1").arg(s.a % 1000));
            }
            ClickOk(dialog);
        });
        EditSubstances(nullptr, view_.get(), false);
        SetDialogHook({});
    }

    std::filesystem::path folder_;
    RecordingServices& services_;
    std::unique_ptr<QtTreeView> view_;
    std::map<int, std::vector<std::string>> closed_;
    std::string checkedState_;
    std::vector<std::filesystem::path> sent_;   // by submission number; empty: nothing sent
    bool imported_ = false;                     // the last send imported had documents
    int lastSent_ = -1;                         // the last submission whose send was imported
    int fileNumber_ = 0;
};

// Runs the steps from a new project; stops at the first broken rule.
inline Outcome RunSteps(const std::filesystem::path& folder, RecordingServices& services,
                        const std::vector<Step>& steps)
{
    Outcome out;
    Session session(folder, services);
    if (!session.Start()) {
        out.ok = false;
        out.message = "no new project";
        return out;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string failure = session.Run(steps[i]);
        ++out.stepsRun;
        if (failure.empty() && i + 1 == steps.size())
            failure = session.SaveAndLoad();
        if (failure.empty() && i + 1 == steps.size())
            failure = session.Rebuild(session.LatestSentAsArchive());
        if (!failure.empty()) {
            out.ok = false;
            out.failedAt = static_cast<int>(i);
            out.message = failure;
            break;
        }
    }
    session.Finish();
    return out;
}

// The shortest failing sequence found by leaving steps out one at a time (after the failing
// step nothing matters).
inline std::vector<Step> Shrink(const std::filesystem::path& folder, RecordingServices& services,
                                std::vector<Step> steps, int failedAt, int budget = 300)
{
    steps.resize(static_cast<std::size_t>(failedAt) + 1);
    bool shorter = true;
    while (shorter && budget > 0) {
        shorter = false;
        for (std::size_t i = 0; i < steps.size() && budget > 0; ++i) {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i));
            --budget;
            const Outcome o = RunSteps(folder, services, candidate);
            if (!o.ok) {
                candidate.resize(static_cast<std::size_t>(o.failedAt) + 1);
                steps = std::move(candidate);
                shorter = true;
                --i;
                if (steps.empty())
                    break;
            }
        }
    }
    return steps;
}

inline std::string Report(std::uint32_t seed, const std::vector<Step>& steps, const Outcome& outcome)
{
    std::ostringstream out;
    out << "seed " << seed << " breaks a rule after " << steps.size() << " steps: " << outcome.message
        << "\nshortest sequence:\n";
    for (const Step& s : steps)
        out << "  " << Describe(s) << "\n";
    return out.str();
}

}   // namespace history
