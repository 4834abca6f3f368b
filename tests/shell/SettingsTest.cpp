// The settings store, the recent-projects list and its File-menu entry.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLockFile>
#include <QMenu>
#include <QSettings>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "shell/RecentProjectsMenu.h"
#include "support/PrivateSettings.h"
#include "support/SelfChild.h"
#include "windowservices/Settings.h"

namespace fs = std::filesystem;

// Opens the same store the program uses, by its organization and application names, so tests can
// read what the program wrote.
static QSettings SettingsStore() { return QSettings(QStringLiteral("Korvanta"), QStringLiteral("Velmora")); }

namespace {

// Reads the whole file as bytes. A missing file gives an empty string, which the tests use to tell
// that nothing was written.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folder and then replaces the file. Tests use it to give a fresh store a copy
// of another store's file, as a later run would find it.
void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Tests remember this log's size before an action and search only the text appended after that
// point.
std::string LogText() { return ReadFile(fs::path(WideToUtf8(GetTempFolder())) / "Velmora_Log.txt"); }

// ---- The recent list as a table of scenarios ----

// Entries are named by keys: "gone..." names a file that does not exist, "dir..." a folder,
// any other key an existing project file; "~key" is the same path with blanks around it.
class RecentListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TraceText("");
        // Project files live under the test's own settings folder, so every test starts with fresh
        // files.
        projects = settings.folder / "projects";
        fs::create_directories(projects);
    }

    // For example, Path("~b") gives " \t" + Path("b") + "\r\n ", the padded form the code under
    // test must trim back to Path("b").
    std::wstring Path(const std::string& key)
    {
        if (!key.empty() && key[0] == '~')
            return L" \t" + Path(key.substr(1)) + L"\r\n ";
        const fs::path path = projects / (key + ".PRD");
        // "dir" keys become folders that carry a project file's name, and "gone" keys are never
        // created. Any other key gets a one-byte file only if it is missing, so calling Path twice
        // for the same key is harmless.
        if (key.rfind("dir", 0) == 0)
            fs::create_directories(path);
        else if (key.rfind("gone", 0) != 0 && !fs::exists(path))
            std::ofstream(path) << "x";
        return PathToWide(path);
    }
    std::vector<std::wstring> Paths(const std::vector<std::string>& keys)
    {
        std::vector<std::wstring> paths;
        for (const std::string& k : keys)
            paths.push_back(Path(k));
        return paths;
    }

    // The stored list without its closing empty entry; nothing when no list is stored.
    static std::optional<std::vector<std::wstring>> Stored()
    {
        // The flush comes first so saves still waiting in memory are visible in the store.
        Persistent_Flush();
        QSettings store = SettingsStore();
        if (!store.contains(QStringLiteral("Recently")))
            return std::nullopt;
        std::vector<std::wstring> paths;
        // Empty strings are skipped because the program's saved list ends with an empty entry (see
        // the process-end test).
        for (const QString& s : store.value(QStringLiteral("Recently")).toStringList())
            if (!s.isEmpty())
                paths.push_back(s.toStdWString());
        return paths;
    }
    // Writes a list straight into the store, bypassing the program's own save, to set up what a
    // run finds at start. No closing empty entry is added.
    static void Store(const std::vector<std::wstring>& paths)
    {
        QStringList list;
        for (const std::wstring& p : paths)
            list.push_back(QString::fromStdWString(p));
        SettingsStore().setValue(QStringLiteral("Recently"), list);
    }

    PrivateSettings settings;
    fs::path projects;
};

// Both ends are included: Keys("p", 1, 3) gives p1, p2, p3.
std::vector<std::string> Keys(const char* prefix, int from, int to)
{
    std::vector<std::string> keys;
    for (int i = from; i <= to; ++i)
        keys.push_back(prefix + std::to_string(i));
    return keys;
}
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each kind maps to exactly one program call in the switch of the table test.
struct Step {
    enum Kind { Load, Dedupe, DropVanished, Add, Save } kind;
    std::string key;   // Add only
};

// memory is the expected _recently_paths. after is the expected stored list, and nothing in it
// means the store must hold no list at all.
struct RecentCase {
    const char* name;
    std::optional<std::vector<std::string>> stored;   // nothing: no list stored
    std::vector<Step> steps;
    std::vector<std::string> memory;
    std::optional<std::vector<std::string>> after;   // the store afterwards
};
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class RecentTable : public RecentListTest, public ::testing::WithParamInterface<RecentCase> {};

TEST_P(RecentTable, ListInMemoryAndInTheStore)
{
    const RecentCase& c = GetParam();
    // Only cases with a stored list write one, so the other cases start with no list in the store.
    if (c.stored)
        Store(Paths(*c.stored));
    for (const Step& s : c.steps) {
        switch (s.kind) {
        case Step::Load: Persistent_LoadList(); break;
        case Step::Dedupe: DeleteDoubledPaths(); break;
        case Step::DropVanished: DropVanishedRecentPaths(); break;
        case Step::Add: AddProjectToRecently(Path(s.key)); break;
        case Step::Save: Persistent_SaveList(); break;
        }
    }
    // The expected paths are built through Path, which also creates any files the keys need, so
    // expected and actual strings match exactly.
    EXPECT_EQ(_recently_paths, Paths(c.memory));
    if (c.after)
        EXPECT_EQ(Stored(), std::optional(Paths(*c.after)));
    else
        EXPECT_EQ(Stored(), std::nullopt);
}

const Step kLoad{Step::Load, {}};
const Step kDedupe{Step::Dedupe, {}};
const Step kDrop{Step::DropVanished, {}};
const Step kSave{Step::Save, {}};
Step AddKey(const char* key) { return {Step::Add, key}; }

// Additions write the store at once with no Save step. Examples: with p1..p10 stored, adding p11
// cuts the list to ten, giving p11, p1..p9. Twelve stored entries survive loading whole, but
// adding p7 moves it first and cuts to ten: p7, p1..p6, p8..p10. Dropping vanished paths and
// folders changes only memory. Trimming "~a" without any repeat leaves the padded text in the
// store. Saving an empty list keeps whatever was stored.
INSTANTIATE_TEST_SUITE_P(
    Recent, RecentTable,
    ::testing::Values(
        RecentCase{"FirstAdditionIsStored", std::nullopt, {AddKey("a")}, {"a"}, {{"a"}}},
        RecentCase{"AdditionGoesFirst", {{"a", "b"}}, {kLoad, AddKey("c")}, {"c", "a", "b"}, {{"c", "a", "b"}}},
        RecentCase{
            "ListedPathMovesFirstOnce", {{"a", "b", "c"}}, {kLoad, AddKey("c")}, {"c", "a", "b"}, {{"c", "a", "b"}}},
        RecentCase{"AddedPathIsTrimmed", {{"a", "b"}}, {kLoad, AddKey("~b")}, {"b", "a"}, {{"b", "a"}}},
        RecentCase{"StoredRepeatsDroppedAndStoreRewritten",
                   {{"a", "~a", "b", "a"}},
                   {kLoad, kDedupe},
                   {"a", "b"},
                   {{"a", "b"}}},
        RecentCase{"NoRepeatNoRewrite", {{"~a", "b"}}, {kLoad, kDedupe}, {"a", "b"}, {{"~a", "b"}}},
        RecentCase{"VanishedAndFolderDroppedInMemoryOnly",
                   {{"a", "gone1", "dir1", "b"}},
                   {kLoad, kDedupe, kDrop},
                   {"a", "b"},
                   {{"a", "gone1", "dir1", "b"}}},
        RecentCase{"EleventhDropsTheOldest",
                   Keys("p", 1, 10),
                   {kLoad, AddKey("p11")},
                   Cat({"p11"}, Keys("p", 1, 9)),
                   Cat({"p11"}, Keys("p", 1, 9))},
        RecentCase{
            "StoredTwelveKeptWhole", Keys("p", 1, 12), {kLoad, kDedupe, kDrop}, Keys("p", 1, 12), Keys("p", 1, 12)},
        RecentCase{"StoredTwelveCutAtNextAddition",
                   Keys("p", 1, 12),
                   {kLoad, kDedupe, kDrop, AddKey("p7")},
                   Cat(Cat({"p7"}, Keys("p", 1, 6)), Keys("p", 8, 10)),
                   Cat(Cat({"p7"}, Keys("p", 1, 6)), Keys("p", 8, 10))},
        RecentCase{"EmptyListKeepsTheStoredOne",
                   {{"gone1", "gone2"}},
                   {kLoad, kDrop, kSave, kDedupe},
                   {},
                   {{"gone1", "gone2"}}},
        RecentCase{"EmptyListWritesNothing", std::nullopt, {kLoad, kSave, kDedupe}, {}, std::nullopt}),
    [](const ::testing::TestParamInfo<RecentCase>& info) { return std::string(info.param.name); });

// The list read back by a later run, from the settings file alone.
TEST_F(RecentListTest, ListRoundTripsThroughTheSettingsFile)
{
    // The second list uses characters the text form of the store treats specially: commas, a
    // "@Variant(" prefix, an ampersand, quotes, a semicolon, an equals sign and a backslash.
    const std::vector<std::vector<std::wstring>> lists = {
        {L"/home/user/Досье/Проект регистрационного досье.PRD"},
        {L"/a/b, c.PRD", L"@Variant(x).PRD", L"/R&D/\"q\";=.PRD", L"/x/\\y.PRD"},
    };
    for (const std::vector<std::wstring>& list : lists) {
        // Makes this test's store the one the program uses again, since the previous round's later
        // store took its place.
        settings.Use();
        _recently_paths = list;
        Persistent_SaveList();
        Persistent_Flush();
        const std::string file = ReadFile(settings.File());
        ASSERT_FALSE(file.empty());

        // The new store starts from a copy of the file alone, so the list must survive the file's
        // text form, not just stay in memory.
        PrivateSettings later;
        WriteFile(later.File(), file);
        Persistent_LoadList();
        EXPECT_EQ(_recently_paths, list);
    }
}

TEST_F(RecentListTest, ValueOfAnotherTypeIsIgnored)
{
    // Saves a number under the list's name. Loading must then give an empty list rather than keep
    // the leftover entry.
    Persistent_SaveValue(kValueRecently, 5);
    _recently_paths = {L"/left/over.PRD"};
    Persistent_LoadList();
    EXPECT_TRUE(_recently_paths.empty());

    // A plain text value in the file is not a list either.
    PrivateSettings later;
    // A single path saved as plain text is not a list either, so loading also empties the list
    // here.
    WriteFile(later.File(), "[General]\nRecently=/home/user/p.PRD\n");
    _recently_paths = {L"/left/over.PRD"};
    Persistent_LoadList();
    EXPECT_TRUE(_recently_paths.empty());
}

// ---- The four numbers ----

struct NumberCase {
    const wchar_t* name;   // the value name in the store
    int defaultValue;
    int* variable;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << WideToUtf8(c.name); }

class SettingValueTest : public ::testing::TestWithParam<NumberCase> {};

// Read at start into its variable (the default when none is stored, or none that reads as a
// number) and stored from it, under its name: a later run reads what was stored.
TEST_P(SettingValueTest, DefaultWhenMissingAndEveryValueRoundTrips)
{
    const NumberCase& c = GetParam();
    PrivateSettings settings;
    *c.variable = 12345;
    Persistent_LoadSettings();
    EXPECT_EQ(*c.variable, c.defaultValue);
    // Loading at start must not create the settings file.
    EXPECT_FALSE(fs::exists(settings.File())) << "reading created the store";

    // Includes both ends of the int range, so any truncation or sign loss in the text form would
    // show.
    for (int stored : {0, 1, 2, -1, INT_MAX, INT_MIN}) {
        *c.variable = stored;
        // Saved through the variable and read back by name, so the name used on save must be
        // c.name.
        Persistent_SaveSetting(*c.variable);
        int value = 12345;
        Persistent_LoadValue(c.name, &value, c.defaultValue);
        EXPECT_EQ(value, stored);
        Persistent_Flush();

        // As a later run reads it from the file.
        PrivateSettings later;
        // A fresh store gets only the file, as the next run of the program would.
        WriteFile(later.File(), ReadFile(settings.File()));
        *c.variable = 12345;
        Persistent_LoadSettings();
        EXPECT_EQ(*c.variable, stored);
        settings.Use();
    }

    // A value that is no number leaves the default.
    PrivateSettings junk;
    // Spaces in key names appear as %20 in the file. All four values are junk, so this line serves
    // every parameter.
    WriteFile(junk.File(), "[General]\nShowPreview=abc\nShow%20Lines=abc\nColored=abc\nFilter%20Items=abc\n");
    *c.variable = 12345;
    Persistent_LoadSettings();
    EXPECT_EQ(*c.variable, c.defaultValue);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingValueTest,
                         ::testing::Values(NumberCase{L"ShowPreview", 1, &_ShowPreview},
                                           NumberCase{L"Show Lines", 1, &_ShowLines},
                                           NumberCase{L"Colored", 0, &_Colored},
                                           NumberCase{L"Filter Items", 0, &_FilterItems}),
                         [](const ::testing::TestParamInfo<NumberCase>& info) {
                             std::string name = WideToUtf8(info.param.name);
                             // gtest does not allow blanks in test names, so "Show Lines" becomes
                             // "ShowLines".
                             std::erase(name, ' ');
                             return name;
                         });

// The file keeps the value names the user's earlier store had, and nothing else.
TEST(SettingNamesTest, ValuesAreStoredUnderTheirNames)
{
    PrivateSettings settings;
    _ShowPreview = 0;
    _ShowLines = 0;
    _Colored = 1;
    _FilterItems = 2;
    for (const int* variable : {&_ShowPreview, &_ShowLines, &_Colored, &_FilterItems})
        Persistent_SaveSetting(*variable);
    Persistent_Flush();
    QSettings store = SettingsStore();
    // allKeys comes back sorted, and only these four names may be present.
    EXPECT_EQ(store.allKeys(), (QStringList{"Colored", "Filter Items", "Show Lines", "ShowPreview"}));
    EXPECT_EQ(store.value("Filter Items").toInt(), 2);
    EXPECT_EQ(store.value("Colored").toInt(), 1);
    EXPECT_EQ(store.value("ShowPreview").toInt(), 0);
    // These are program globals shared with other tests, so they are put back to their defaults.
    _ShowPreview = 1;
    _ShowLines = 1;
    _Colored = 0;
    _FilterItems = 0;
}

// ---- The File-menu entry ----

class RecentMenuTest : public RecentListTest {
protected:
    void SetUp() override
    {
        RecentListTest::SetUp();
        // Builds a File menu with a disabled placeholder at index 2, between open and save. The
        // recent entry is expected at that position.
        file.addAction("Новый проект");
        file.addAction("Открыть проект");
        QAction* placeholder = file.addAction(QString::fromWCharArray(kRecentlyMenuText));
        placeholder->setEnabled(false);
        file.addAction("Сохранить");
        // Every command id sent by a recent entry is recorded in order.
        AttachRecentlyMenu(&file, [this](int id) { commands.push_back(id); });
    }

    QMenu* Popup() const
    {
        const QList<QAction*> actions = file.actions();
        // The recent submenu hangs on the action at index 2. A menu too short to have that action
        // gives nothing.
        return actions.size() > 2 ? actions[2]->menu() : nullptr;
    }
    std::vector<std::wstring> Texts() const
    {
        std::vector<std::wstring> texts;
        if (QMenu* popup = Popup())
            for (QAction* a : popup->actions())
                texts.push_back(a->text().replace("&&", "&").toStdWString());
        return texts;
    }
    std::vector<int> Ids() const
    {
        std::vector<int> ids;
        if (QMenu* popup = Popup())
            for (QAction* a : popup->actions())
                ids.push_back(a->data().toInt());
        return ids;
    }

    QMenu file{"Файл"};
    std::vector<int> commands;
};

TEST_F(RecentMenuTest, AdditionsRebuildTheEntryNewestFirst)
{
    AddProjectToRecently(Path("a"));
    AddProjectToRecently(Path("R&D"));
    ASSERT_NE(Popup(), nullptr);
    EXPECT_EQ(file.actions().size(), 4);
    EXPECT_EQ(file.actions()[2]->text().toStdWString(), kRecentlyMenuText);
    EXPECT_TRUE(file.actions()[2]->isEnabled());
    EXPECT_EQ(file.actions()[3]->text(), "Сохранить");
    EXPECT_EQ(Texts(), Paths({"R&D", "a"}));
    // Ids follow position, counting up from the newest entry: 7778 first, 7779 second.
    EXPECT_EQ(Ids(), (std::vector<int>{7778, 7779}));
    // The "&" of a path is shown, not taken for a shortcut letter.
    EXPECT_TRUE(QKeySequence::mnemonic(Popup()->actions()[0]->text()).isEmpty());

    // Triggering the second entry sends its id to the callback given when the menu was attached.
    Popup()->actions()[1]->trigger();
    EXPECT_EQ(commands, (std::vector<int>{7779}));

    // Adding a listed path again moves it first without growing the File menu. "a" now sits first,
    // so it sends 7778.
    AddProjectToRecently(Path("a"));
    EXPECT_EQ(file.actions().size(), 4);
    EXPECT_EQ(Texts(), Paths({"a", "R&D"}));
    Popup()->actions()[0]->trigger();
    EXPECT_EQ(commands, (std::vector<int>{7779, 7778}));
}

TEST_F(RecentMenuTest, EmptyListGraysTheEntry)
{
    // With an empty list there is no submenu, and the placeholder stays grayed.
    UpdateRecentlyMenu();
    EXPECT_EQ(Popup(), nullptr);
    EXPECT_FALSE(file.actions()[2]->isEnabled());

    // A list read at start fills it; emptied again, the entry is grayed.
    Store(Paths({"a", "b"}));
    Persistent_LoadList();
    UpdateRecentlyMenu();
    EXPECT_EQ(Texts(), Paths({"a", "b"}));
    _recently_paths.clear();
    UpdateRecentlyMenu();
    EXPECT_FALSE(file.actions()[2]->isEnabled());
}

TEST_F(RecentMenuTest, MenuWithoutRoomIsTraced)
{
    // This menu has a single action, so index 2 does not exist. Filling it must leave the menu as
    // it was and write a trace line.
    QMenu tiny("Файл");
    tiny.addAction("Новый проект");
    // Only log text written after this point is searched, so earlier runs' lines cannot match.
    const std::size_t mark = LogText().size();
    _recently_paths = Paths({"a"});
    FillRecentlyMenu(&tiny, {});
    EXPECT_EQ(tiny.actions().size(), 1);
    EXPECT_NE(LogText().substr(mark).find("Cannot Insert Menu"), std::string::npos);
}

TEST_F(RecentMenuTest, DetachedMenuIsLeftAlone)
{
    // With a null menu attached, additions still update the list but leave the File menu built in
    // SetUp untouched.
    AttachRecentlyMenu(nullptr, {});
    AddProjectToRecently(Path("a"));
    EXPECT_EQ(Popup(), nullptr);
    EXPECT_EQ(_recently_paths, Paths({"a"}));
}

}   // namespace

// ---- Writes leave the caller at once ----

// While another writer holds the settings file's lock, an addition returns, its menu is
// rebuilt, and the list reaches the file once the lock is given back.
TEST_F(RecentMenuTest, AdditionReturnsWhileTheFileIsLocked)
{
    fs::create_directories(settings.File().parent_path());
    // Holds the lock file that QSettings takes when it writes this settings file, so any write
    // blocks until this lock is released.
    QLockFile held(QString::fromStdString(settings.File().string() + ".lock"));
    ASSERT_TRUE(held.tryLock(0));
    // Should the addition wait for the file, the lock is given back after a while, so that
    // the test fails rather than hangs.
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool gaveUp = false;
    // Waits up to 20 seconds for the addition to return. If it does not, the guard releases the
    // lock so the blocked write can finish and the test fails instead of hanging.
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return returned; })) {
            gaveUp = true;
            held.unlock();
        }
    });
    const std::wstring path = Path("a");
    // Must return while the lock is still held, with the menu already rebuilt.
    AddProjectToRecently(path);
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    changed.notify_one();
    guard.join();
    EXPECT_FALSE(gaveUp) << "the addition waited for the settings file";
    EXPECT_EQ(Texts(), Paths({"a"}));
    if (!gaveUp) {
        // While the lock is held, the file must not yet contain the list.
        EXPECT_EQ(ReadFile(settings.File()).find("Recently"), std::string::npos) << "written past the lock";
        held.unlock();
    }
    // Once the lock is released, the flush inside Stored can write the list, so the store now
    // holds it.
    EXPECT_EQ(Stored(), std::optional(Paths({"a"})));
}

// Two threads write one key over and over, each also its own key which it reads back.
TEST(SettingStoreTest, LatestWriteOfAKeyWinsAndReadsSeeEarlierWrites)
{
    PrivateSettings settings;
    constexpr int kRounds = 400;
    const wchar_t* const own[] = {L"Own A", L"Own B"};
    std::atomic<int> misread{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                // Keeps the two writers' values apart: thread 0 writes 1..400 and thread 1 writes
                // 100001..100400.
                Persistent_SaveValue(L"Shared", t * 100000 + i);
                Persistent_SaveText(own[t], std::to_wstring(i));
                // Every 40th round, each thread reads its own key back and must see its latest
                // write despite the other thread.
                if (i % 40 == 0 && Persistent_LoadText(own[t]) != std::to_wstring(i))
                    ++misread;
            }
        });
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(misread.load(), 0);
    int shared = 0;
    Persistent_LoadValue(L"Shared", &shared, -1);
    // The final value must be one writer's last round, 400 or 100400.
    EXPECT_TRUE(shared == kRounds || shared == 100000 + kRounds) << shared;

    // The file holds what the program reads.
    Persistent_Flush();
    // Reads the file directly in INI form, apart from the program's store.
    QSettings file(QString::fromStdString(settings.File().string()), QSettings::IniFormat);
    EXPECT_EQ(file.value("Shared").toInt(), shared);
    for (const wchar_t* name : own)
        EXPECT_EQ(file.value(QString::fromWCharArray(name)).toString().toStdWString(), std::to_wstring(kRounds));

    Persistent_SaveValue(L"Shared", 7);
    Persistent_Flush();
    // This QSettings object keeps what it read earlier, so sync is needed for it to see the new 7.
    file.sync();
    EXPECT_EQ(file.value("Shared").toInt(), 7);
}

// Saved values wait in memory, also while the window thread's events flow, until a flush.
TEST(SettingStoreTest, ValuesReachTheFileOnlyWhenFlushed)
{
    PrivateSettings settings;
    Persistent_SaveValue(L"Colored", 1);
    Persistent_SaveText(L"Some Text", L"текст");
    // Running the window thread's queued events must not write the file.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(fs::exists(settings.File()));
    int colored = 0;
    Persistent_LoadValue(L"Colored", &colored, -1);
    EXPECT_EQ(colored, 1);
    EXPECT_EQ(Persistent_LoadText(L"Some Text"), L"текст");
    Persistent_Flush();
    const std::string file = ReadFile(settings.File());
    EXPECT_NE(file.find("Colored=1"), std::string::npos) << file;
    EXPECT_NE(file.find("Some%20Text="), std::string::npos) << file;
}

// A process that saves settings and ends without a closing call, by returning from main or by
// exit, in the store folder of VELMORA_SETTINGS_FOLDER.
VELMORA_CHILD_ENTRY(SettingsSavedThenTheProcessEnds)
{
    const char* folder = std::getenv("VELMORA_SETTINGS_FOLDER");
    const char* end = std::getenv("VELMORA_SETTINGS_END");
    ASSERT_TRUE(folder && end);
    // Points both the native and the INI user paths at the given folder before reopening, so the
    // child writes where the parent test reads.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromUtf8(folder));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(folder));
    Persistent_Reopen();
    for (int i = 0; i < 100; ++i)
        Persistent_SaveText((L"Key " + std::to_wstring(i)).c_str(), L"value " + std::to_wstring(i));
    _recently_paths = {L"/p/a.PRD", L"/p/b.PRD"};
    Persistent_SaveList();
    Persistent_SaveValue(L"Colored", 1);
    // Nothing written yet: the end writes it all.
    ASSERT_FALSE(fs::exists(fs::path(folder) / "Korvanta" / "Velmora.conf"));
    // "exit" ends the process from inside this entry, while "return" simply falls off its end.
    if (std::string(end) == "exit")
        std::exit(0);
}

// Whichever way the process ends, none of the values it saved is lost.
TEST(SettingStoreTest, ValuesSavedBeforeTheProcessEndsReachTheFile)
{
    for (const char* end : {"return", "exit"}) {
        SCOPED_TRACE(end);
        PrivateSettings settings;
        // Starts this test program again as a child that runs the entry above, passing the folder
        // and the way to end through the environment.
        const pid_t child =
            selfchild::Start("SettingsSavedThenTheProcessEnds", {"VELMORA_SETTINGS_FOLDER=" + settings.folder.string(),
                                                                 std::string("VELMORA_SETTINGS_END=") + end})
                .pid;
        ASSERT_GT(child, 0);
        ASSERT_TRUE(selfchild::Passed(child)) << "the child's output is above";

        QSettings file(QString::fromStdString(settings.File().string()), QSettings::IniFormat);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(file.value(QString("Key %1").arg(i)).toString(), QString("value %1").arg(i));
        // The saved list ends with an empty entry after the paths.
        EXPECT_EQ(file.value("Recently").toStringList(), (QStringList{"/p/a.PRD", "/p/b.PRD", ""}));
        EXPECT_EQ(file.value("Colored").toInt(), 1);
    }
}

// Reopening or flushing with nothing saved writes no file; a value saved then is read back
// from the file once the store is opened again.
TEST(SettingStoreTest, ReopeningKeepsWhatWasSaved)
{
    PrivateSettings settings;
    Persistent_Reopen();
    // Neither reopening nor flushing writes a file when nothing has been saved.
    Persistent_Flush();
    EXPECT_FALSE(fs::exists(settings.File()));
    Persistent_SaveValue(L"Filter Items", 2);
    // Reopening writes the pending value before opening again, so the file now exists and the
    // value reads back as 2.
    Persistent_Reopen();
    EXPECT_TRUE(fs::exists(settings.File()));
    int value = 0;
    Persistent_LoadValue(L"Filter Items", &value, -1);
    EXPECT_EQ(value, 2);
}
