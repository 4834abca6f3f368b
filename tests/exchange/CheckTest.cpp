// The dossier check: mandatory sections, files on disk, repeated names and identifiers, the
// report's bytes, the three outcomes with their questions, and the marks it leaves.
#include "dossier/TreeTestSupport.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include "dossier/Attach.h"
#include "exchange/Check.h"
#include "windowservices/ShellActions.h"

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a report: byte-order mark, then UTF-16LE with every line end as CR LF.
std::string ReportBytes(const std::u16string& text)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        if (c == u'\n') {
            out += '\r';
            out += '\0';
        }
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::u16string U16(const std::string& utf8)
{
    std::u16string out;
    for (wchar_t c : Utf8ToWide(utf8))
        out += static_cast<char16_t>(c);
    return out;
}

class CheckTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        // The static counter gives each test in the run its own folder, check-1, check-2 and so
        // on. remove_all clears anything an earlier run left under that name before the folder is
        // made again.
        static int counter = 0;
        folder = fs::path(WideToUtf8(GetTempFolder())) / ("check-" + std::to_string(++counter));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // These globals make the command see an open project that is already saved. The folder
        // ends in "/", and the expected reports rely on that: they write paths as the folder
        // followed directly by the relative path.
        _ProjectCreated = true;
        _ProjectSaved = 1;
        _ProjectFolder = Utf8ToWide(folder.string() + "/");
        // Only Open actions are recorded, and nothing is launched. The recorded path is how Run
        // and the tests find the report the check offered to show.
        SetShellActionResponder([this](ShellAction action, const fs::path& report) {
            if (action == ShellAction::Open)
                opened.push_back(report);
        });
    }
    void TearDown() override
    {
        // The responder captures this, so it is cleared before the fixture goes away. Otherwise a
        // later shell action would push into a destroyed vector.
        SetShellActionResponder({});
        fs::remove_all(folder);
        TreeFixture::TearDown();
    }

    // Makes any missing parent folders first, so a name like "x/a.pdf" works. The default content
    // "%PDF" is enough for a file to exist on disk.
    void Write(const std::string& rel, const std::string& content = "%PDF")
    {
        fs::create_directories((folder / rel).parent_path());
        std::ofstream(folder / rel, std::ios::binary) << content;
    }

    std::vector<RecordedBox> Boxes()
    {
        // Copies the recorded boxes under the services mutex, so each test compares a single
        // consistent snapshot.
        std::lock_guard lock(services.mutex);
        return services.boxes;
    }

    // Runs the command answering the question with answer; the report's bytes when it was opened.
    std::optional<std::string> Run(int answer)
    {
        // The answer is queued before the command runs, so it replies to the question the check
        // asks. A result is returned only when the report was opened. It is nullopt when the
        // answer was No or the check passed without a question.
        services.Answer(answer);
        DocCheckCommand();
        if (opened.empty())
            return std::nullopt;
        return ReadBytes(opened.back());
    }

    // The report written by the last check, opened or not: the newest "txt" file of the temporary folder.
    static fs::path NewestReport()
    {
        // Each name is tested with rfind(prefix, 0) == 0, which means it starts with "txt".
        // Because the comparison is >= and starts from the minimum time, the first match is always
        // taken. On equal times, the entry met later in iteration wins. An empty path means no
        // report exists.
        fs::path newest;
        fs::file_time_type time = fs::file_time_type::min();
        for (const auto& e : fs::directory_iterator(WideToUtf8(GetTempFolder()))) {
            const std::string name = e.path().filename().string();
            if (name.rfind("txt", 0) == 0 && e.last_write_time() >= time) {
                time = e.last_write_time();
                newest = e.path();
            }
        }
        return newest;
    }

    // The project folder of this test. It is removed in TearDown.
    fs::path folder;
    // Reports the check asked the shell to open, in the order they were asked.
    std::vector<fs::path> opened;
};

// Every element of the model whose code is mandatory and which is no bare document.
std::vector<XMLElement*> MandatoryElements()
{
    // A depth-first walk with an explicit stack. Children are popped in reverse, so the order
    // differs from the command's report order. The result is only used as a set of elements.
    std::vector<XMLElement*> found;
    std::vector<XMLElement*> stack;
    if (XMLElement* root = _ProjectXML.FirstChildElement())
        stack.push_back(root);
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        stack.pop_back();
        // An element is counted only when its code is mandatory and its fill state says it is not
        // a document itself.
        if (_MandatoryCodes.count(getItemCode(e)) && !getNodeFillState(e).isDocument)
            found.push_back(e);
        for (XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    return found;
}

TEST_F(CheckTest, NewProjectFailsWithEveryMandatorySectionMarked)
{
    ASSERT_TRUE(CreateNewProject());
    _ProjectCreated = true;
    const std::optional<std::string> report = Run(IDYES);

    const std::vector<RecordedBox> boxes = Boxes();
    // A new project has no documents, so exactly one box appears: the failure question, owned by
    // the window and with the yes/no buttons. Answering Yes is what opens the report.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kCheckFailedText);
    EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(boxes[0].caption, _AppTitle);
    EXPECT_TRUE(boxes[0].owned);
    // A failed check leaves _CheckPassed at 0. With no documents, no file names or identifiers are
    // collected.
    EXPECT_EQ(_CheckPassed, 0);
    EXPECT_TRUE(_CheckedFileNames.empty());
    EXPECT_TRUE(_CheckedDocIds.empty());

    const std::vector<XMLElement*> mandatory = MandatoryElements();
    ASSERT_GE(mandatory.size(), 29u);
    for (XMLElement* e : mandatory) {
        EXPECT_STREQ(e->Attribute(kAttrVerified), "0") << e->Attribute(kAttrName);
        // Marked in the tree too: the command refreshes the icons.
        EXPECT_EQ(ImageOf(ItemOf(e)), IMG_NOT_VERIFIED) << e->Attribute(kAttrName);
    }
    EXPECT_STREQ(Find(kAttrCode, "09002")->Attribute(kAttrVerified), "0");
    ASSERT_TRUE(report.has_value());
    // One report line per mandatory element, in the walk's order.
    std::u16string lines;
    // A preorder walk that follows the command's order. It goes down to the first child when there
    // is one. Otherwise it climbs until some ancestor has a next sibling. Above the root, Parent()
    // is the document, whose ToElement() is null, and that ends the loop.
    for (XMLElement* e = _ProjectXML.FirstChildElement(); e;) {
        if (_MandatoryCodes.count(getItemCode(e)) && !getNodeFillState(e).isDocument)
            lines += u"\n[ERROR!] Этот елемент обязательный и требует наличие документа:\n" +
                     U16(e->Attribute(kAttrName)) + u"\n\n";
        if (XMLElement* c = e->FirstChildElement()) {
            e = c;
            continue;
        }
        while (e && !e->NextSiblingElement())
            e = e->Parent() ? e->Parent()->ToElement() : nullptr;
        if (e)
            e = e->NextSiblingElement();
    }
    // The whole report is the byte-order mark followed by these lines. Each "\n" becomes CR LF, so
    // "\n[" is written as 0D 00 0A 00 5B 00.
    EXPECT_EQ(*report, ReportBytes(lines));
    // A branch that is no section is never tested.
    EXPECT_EQ(Find(kAttrCode, "-09003")->Attribute(kAttrVerified), nullptr);
}

TEST_F(CheckTest, CheckNeitherMarksTheProjectModifiedNorLeavesTheProgressShown)
{
    ASSERT_TRUE(CreateNewProject());
    _ProjectCreated = true;
    {
        std::lock_guard lock(services.mutex);
        services.calls.clear();
    }
    Run(IDNO);
    // _ProjectSaved was 1 from SetUp, and running a check must leave it that way. The calls were
    // cleared beforehand, so the status message searched for must come from this check.
    EXPECT_EQ(_ProjectSaved, 1);
    std::lock_guard lock(services.mutex);
    EXPECT_EQ(services.status[SB_PART_STATE], L"");
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), L"status 5 Валидация проекта..."),
              services.calls.end());
    EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
    EXPECT_FALSE(services.progressVisible);
    // The progress bar was used, so its maximum is above zero. Once the check ends it is hidden
    // again, and both status parts are empty.
    EXPECT_GT(services.maxProgressPos, 0);
}

TEST_F(CheckTest, MandatorySectionWithADocumentIsVerified)
{
    ASSERT_TRUE(CreateNewProject());
    _ProjectCreated = true;
    Write("letter.pdf");
    XMLElement* section = Find(kAttrCode, "01001");
    // With letter.pdf on disk and attached to section 01001, that section passes and is marked "1"
    // with the verified icon. The other mandatory sections still fail.
    ASSERT_TRUE(AddDoc(view.get(), ItemOf(section), section, 1001, (_ProjectFolder + L"letter.pdf").c_str(), L"0000",
                       L"new", 1, "id", "2024-01-01"));
    Run(IDNO);
    EXPECT_STREQ(section->Attribute(kAttrVerified), "1");
    EXPECT_EQ(ImageOf(ItemOf(section)), IMG_VERIFIED);
    EXPECT_TRUE(opened.empty());
    // Answering No leaves the report, closed, in the temporary folder.
    const fs::path report = NewestReport();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(ReadBytes(report).substr(0, 2), "\xFF\xFE");
}

struct FindingCase {
    const char* name;
    // Pasted inside Item 20001. The item's sibling, 20002, is always empty.
    const char* documents;   // _Document elements inside one section of code 20001
    // Paths relative to the project folder. A trailing "/" makes a folder instead of a file, as in
    // the FolderInPlaceOfAFile case.
    std::vector<std::string> files;
    enum Outcome { Passed, Failed, Remarks } outcome;
    std::u16string report;   // "%" stands for the project folder
};

class CheckFindings : public CheckTest, public ::testing::WithParamInterface<FindingCase> {};

TEST_P(CheckFindings, OutcomeAndReport)
{
    const FindingCase& c = GetParam();
    const std::string xml = std::string("<root><modul name=\"5 Модуль\"><Item code=\"20001\" name=\"Прочее\">") +
                            c.documents + "</Item><Item code=\"20002\" name=\"Другое\"/></modul></root>";
    LoadModel(xml.c_str());
    for (const std::string& f : c.files) {
        // A folder named like a file must still be reported as missing.
        if (!f.empty() && f.back() == '/')
            fs::create_directories(folder / f);
        else
            Write(f);
    }
    const std::optional<std::string> report = Run(IDYES);
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Only a pass shows the information icon with no question and opens no report. Both other
    // outcomes ask a question.
    switch (c.outcome) {
    case FindingCase::Passed:
        EXPECT_EQ(boxes[0].text, kCheckPassedText);
        EXPECT_EQ(boxes[0].flags, MB_ICONINFORMATION);
        EXPECT_FALSE(report.has_value());
        break;
    case FindingCase::Failed: EXPECT_EQ(boxes[0].text, kCheckFailedText); break;
    case FindingCase::Remarks:
        EXPECT_EQ(boxes[0].text, kCheckRemarksText);
        EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
        break;
    }
    if (c.outcome != FindingCase::Passed) {
        ASSERT_TRUE(report.has_value());
        std::u16string expected = c.report;
        // Every "%" is replaced by the folder plus "/". For example, "%gone/Отчёт.pdf" becomes the
        // folder, then "/gone/Отчёт.pdf". This is the expected text for the FilePath
        // "/gone/Отчёт.pdf", written with a single separator.
        for (std::size_t at; (at = expected.find(u'%')) != std::u16string::npos;)
            expected.replace(at, 1, U16(folder.string() + "/"));
        EXPECT_EQ(*report, ReportBytes(expected));
    }
}

// Errors and remarks are told apart here. A repeated file name is a failure even when the repeat
// is a nested child. A repeated DocId is only a remark. A document whose FileInd is "0" is not
// looked for, so it passes with no file present. In the RepeatedIdentifier case, the expected
// remark names only b.pdf, followed by one summary line for X.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckFindings,
    ::testing::Values(
        FindingCase{"EverythingInPlace",
                    R"(<_Document code="20001" FileInd="1" FilePath="a.pdf" FileName="a.pdf" DocId="1"/>)",
                    {"a.pdf"},
                    FindingCase::Passed,
                    u""},
        FindingCase{"RepeatedFileName",
                    R"(<_Document code="20001" FileInd="1" FilePath="x/a.pdf" FileName="a.pdf" DocId="1"/>
                       <_Document code="20001" FileInd="1" FilePath="y/a.pdf" FileName="a.pdf" DocId="2"/>)",
                    {"x/a.pdf", "y/a.pdf"},
                    FindingCase::Failed,
                    u"\n[ERROR!] Это имя файла встречается повторно:\na.pdf\n\n"},
        FindingCase{"MissingFile",
                    R"(<_Document code="20001" FileInd="1" FilePath="/gone/Отчёт.pdf" FileName="Отчёт.pdf"/>)",
                    {},
                    FindingCase::Failed,
                    u"\n[ERROR!] Файла по этому пути не существует:\n%gone/Отчёт.pdf\n\n"},
        FindingCase{"FolderInPlaceOfAFile",
                    R"(<_Document code="20001" FileInd="1" FilePath="dir.pdf" FileName="dir.pdf"/>)",
                    {"dir.pdf/"},
                    FindingCase::Failed,
                    u"\n[ERROR!] Файла по этому пути не существует:\n%dir.pdf\n\n"},
        FindingCase{"PathOutsideTheProjectIsNotLookedFor",
                    R"(<_Document code="20001" FileInd="1" FilePath="../outside.pdf" FileName="outside.pdf"/>)",
                    {},
                    FindingCase::Failed,
                    u"\n[ERROR!] Файла по этому пути не существует:\n%../outside.pdf\n\n"},
        FindingCase{"FileIndicatorZeroIsNotLookedFor",
                    R"(<_Document code="20001" FileInd="0" FilePath="gone.pdf" FileName="gone.pdf"/>)",
                    {},
                    FindingCase::Passed,
                    u""},
        FindingCase{"RepeatedIdentifierIsARemark",
                    R"(<_Document code="20001" FileInd="1" FilePath="a.pdf" FileName="a.pdf" DocId="X"/>
                       <_Document code="20001" FileInd="1" FilePath="b.pdf" FileName="b.pdf" DocId="X"/>
                       <_Document code="20001" FileInd="1" FilePath="c.pdf" DocId="X"/>)",
                    {"a.pdf", "b.pdf", "c.pdf"},
                    FindingCase::Remarks,
                    u"\n[Предупреждение] Этот ID X встречается повторно для:\n b.pdf\nРекомендую удалить этот файл "
                    u"из досье и добавить повторно\n\n\n[Предупреждение] Этот ID встречается повторно:\nX\n\n"},
        FindingCase{"ReplacedFileKeptAsAChildRepeatsTheName",
                    R"(<_Document code="20001" FileInd="1" FilePath="0001/a.pdf" FileName="a.pdf" DocId="2">
                         <_Document code="20001" FileInd="1" FilePath="0000/a.pdf" FileName="a.pdf" DocId="1"/>
                       </_Document>)",
                    {"0001/a.pdf", "0000/a.pdf"},
                    FindingCase::Failed,
                    u"\n[ERROR!] Это имя файла встречается повторно:\na.pdf\n\n"},
        // A failed document goes no further: its identifier is not taken, so no remark follows.
        FindingCase{"FailedDocumentLeavesItsIdentifierOut",
                    R"(<_Document code="20001" FileInd="1" FilePath="gone.pdf" FileName="gone.pdf" DocId="X"/>
                       <_Document code="20001" FileInd="1" FilePath="b.pdf" FileName="b.pdf" DocId="X"/>)",
                    {"b.pdf"},
                    FindingCase::Failed,
                    u"\n[ERROR!] Файла по этому пути не существует:\n%gone.pdf\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckTest, ReportBytesArePinned)
{
    // Section 01001 has no document, so it is a mandatory error. a/b.pdf is never written, so it
    // is missing. c.pdf and d.pdf share DocId Y, which gives a remark naming d.pdf.
    LoadModel(R"(<root><modul name="1 Модуль">
        <Item code="01001" name="1.0 Письмо"/>
        <Item code="01010" name="1.9 Прочее">
          <_Document code="1010" FileInd="1" FilePath="a/b.pdf" FileName="b.pdf" DocId="X"/>
          <_Document code="1010" FileInd="1" FilePath="c.pdf" FileName="c.pdf" DocId="Y"/>
          <_Document code="1010" FileInd="1" FilePath="d.pdf" FileName="d.pdf" DocId="Y"/>
        </Item></modul></root>)");
    Write("c.pdf");
    Write("d.pdf");
    const std::optional<std::string> report = Run(IDYES);
    ASSERT_TRUE(report.has_value());
    const std::string f = folder.string() + "/";
    // The expected bytes are built by hand instead of with ReportBytes, so a fault in that helper
    // cannot hide a fault in the report.
    std::string expected = "\xFF\xFE";
    // Writes each char followed by a zero byte. This is correct UTF-16LE only for characters below
    // 128, so it holds while the temporary folder's path is ASCII.
    auto ascii = [&expected](const std::string& text) {
        for (char c : text) {
            expected += c;
            expected += '\0';
        }
    };
    // "\n[ERROR!] " and the Cyrillic text of the mandatory section, unit by unit.
    ascii("\r\n[ERROR!] ");
    const std::u16string cyr = u"Этот елемент обязательный и требует наличие документа:";
    for (char16_t c : cyr) {
        expected += static_cast<char>(c & 0xFF);
        expected += static_cast<char>(c >> 8);
    }
    ascii("\r\n1.0 ");
    for (char16_t c : std::u16string(u"Письмо")) {
        expected += static_cast<char>(c & 0xFF);
        expected += static_cast<char>(c >> 8);
    }
    // One finding ends with "\n\n" and the next begins with "\n". That gives the three CR LF pairs
    // between findings.
    ascii("\r\n\r\n\r\n[ERROR!] ");
    for (char16_t c : std::u16string(u"Файла по этому пути не существует:")) {
        expected += static_cast<char>(c & 0xFF);
        expected += static_cast<char>(c >> 8);
    }
    ascii("\r\n" + f + "a/b.pdf\r\n\r\n\r\n[");
    for (char16_t c : std::u16string(u"Предупреждение] Этот ID Y встречается повторно для:\n d.pdf\nРекомендую "
                                     u"удалить этот файл из досье и добавить повторно\n\n")) {
        // Each LF inside the Cyrillic text gets a CR unit in front of it, matching what
        // ReportBytes does.
        if (c == u'\n')
            ascii("\r");
        expected += static_cast<char>(c & 0xFF);
        expected += static_cast<char>(c >> 8);
    }
    EXPECT_EQ(*report, expected);
    // The errors decide the box. Even with a remark present, the failure text is shown.
    EXPECT_EQ(Boxes().at(0).text, kCheckFailedText);
    // The opened report's name starts with "txt", and it lies directly in the temporary folder.
    // GetTempFolder's result therefore ends with "/".
    EXPECT_EQ(opened.back().filename().string().rfind("txt", 0), 0u);
    EXPECT_EQ(opened.back().parent_path().string() + "/", WideToUtf8(GetTempFolder()));
}

// A report that cannot be made, or that the disk cuts short, is never offered: the result says
// so at once, no "Показать детали?" comes first, and no truncated report is left to pass for the
// whole one.
TEST_F(CheckTest, ReportThatCannotBeWrittenIsSaidWithTheResultAndNotOffered)
{
    struct Case {
        const char* name;
        int resource;
        rlim_t limit;
        bool fillDescriptors;
    };
    const Case cases[] = {
        // No descriptor is left for the report's file.
        {"no file can be opened", RLIMIT_NOFILE, 512, true},
        // Files may not grow past a few bytes: the byte-order mark fits, the findings do not.
        {"the disk fills", RLIMIT_FSIZE, 16, false},
    };
    // Counts report-named files in the temporary folder. Comparing the count before and after
    // shows that no partial report was left behind.
    const auto reports = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(WideToUtf8(GetTempFolder())))
            n += e.path().filename().string().rfind("txt", 0) == 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadModel(R"(<root><Item code="01001" name="1.0 Письмо"/><Item code="01002" name="1.1 Содержание"/></root>)");
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        const std::size_t before = reports();
        rlimit old{};
        ASSERT_EQ(getrlimit(c.resource, &old), 0);
        // Without ignoring SIGXFSZ, a write past RLIMIT_FSIZE would kill the test process. With
        // the signal ignored, the write fails instead.
        const sighandler_t oldXfsz = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = old;
        // Only the soft limit is lowered, so setrlimit with the old values can raise it back
        // afterwards.
        tight.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(c.resource, &tight), 0);
        std::vector<int> taken;
        for (int fd; c.fillDescriptors && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        services.Answer(IDYES);
        CheckDocument();
        // The descriptors are released and the limits restored before any assertion. A failing
        // check then cannot leave later tests without files.
        for (int fd : taken)
            ::close(fd);
        setrlimit(c.resource, &old);
        std::signal(SIGXFSZ, oldXfsz);

        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        // A warning with no yes/no question. The result says at once that no report exists, and
        // nothing is opened.
        EXPECT_EQ(boxes[0].text, kCheckFailedNoReportText);
        EXPECT_EQ(boxes[0].flags, MB_ICONWARNING);
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(reports(), before);
    }
}

TEST_F(CheckTest, WithoutAProjectNothingIsChecked)
{
    // Without a project, CheckDocument shows no box and leaves _CheckPassed at 255. It adds no
    // verified attribute and only writes a log line.
    _ProjectCreated = false;
    LoadModel(R"(<root><Item code="01001" name="1.0 Письмо"/></root>)");
    CheckDocument();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(_CheckPassed, 255);
    EXPECT_EQ(Find(kAttrCode, "01001")->Attribute(kAttrVerified), nullptr);
    EXPECT_NE(NewLog().find("CheckDocument, !_ProjectCreated\n"), std::string::npos);
}

}   // namespace
