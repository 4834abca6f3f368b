// Where a document's file lies in the archive: submission, module digit, substance folder, file.
#include "ExportTestSupport.h"

#include "exchange/ArchivePlacing.h"
#include "exchange/DocumentFile.h"
#include "foundation/Md5.h"

#include <map>

namespace exporttest {
namespace {

// One row of the placing table. The section name and the _Document attributes are handed to
// PlaceDocumentFile, the file is written under the project folder, and the expected path text is
// relative to the work folder and begins with "/".
struct FolderCase {
    const char* name;
    const char* section;      // name of the section that holds the document
    const char* attributes;   // of the _Document
    const char* file;         // its file in the project folder
    const char* expected;     // the path text
};

// The rows use the fixture's substances: API Парацетамол,Фарм is number 1, Ибупрофен,Фарм is
// number 2, and solvent Вода,Завод is number 1. In the first row, SubSequence 0001 gives "/0001",
// the first digit of "3.2.S.1.1" gives "3", and the API gives "a1", so the path is
// "/0001/3/a1/form.pdf". A leading digit of the file name replaces the section digit. An unmatched
// API or solvent gives a0 or s0. With both an API and a solvent, only the API folder appears.
const FolderCase kFolders[] = {
    {"SubmissionModuleSubstance", "3.2.S.1.1 Номенклатура",
     R"(FileName="form.pdf" SubSequence="0001" API="Парацетамол,Фарм")", "sub/form.pdf", "/0001/3/a1/form.pdf"},
    {"FileNameDigitWinsOverTheSection", "3.2.S.1.1 Номенклатура", R"(FileName="5_annex.pdf" SubSequence="0001")",
     "5_annex.pdf", "/0001/5/5_annex.pdf"},
    {"FileNameDigitWithoutSectionDigit", "Прочие документы", R"(FileName="2_Отчёт.pdf")", "2_Отчёт.pdf",
     "/2/2_Отчёт.pdf"},
    {"NoDigitNoSubmissionNoSubstance", "Прочие документы", R"(FileName="letter.pdf")", "letter.pdf", "/letter.pdf"},
    {"OnlyTheFirstDigitOfTheSection", "12 Двенадцать", R"(FileName="a.pdf")", "a.pdf", "/1/a.pdf"},
    {"ApiAndSolventGiveOnlyTheSubstance", "3.2.S.4 Контроль",
     R"(FileName="b.pdf" API="Ибупрофен,Фарм" SOLVENT="Вода,Завод")", "b.pdf", "/3/a2/b.pdf"},
    {"UnknownApiGivesA0", "3.2.S.4 Контроль", R"(FileName="c.pdf" API="Нет,Такой")", "c.pdf", "/3/a0/c.pdf"},
    {"ApiWithoutProducerMatchesNoRecordWithOne", "3.2.S.4 Контроль", R"(FileName="c.pdf" API="Парацетамол")", "c.pdf",
     "/3/a0/c.pdf"},
    {"SolventOnly", "3.2.P.1 Описание", R"(FileName="d.pdf" SubSequence="0002" SOLVENT="Вода,Завод")", "d.pdf",
     "/0002/3/s1/d.pdf"},
    {"UnknownSolventGivesS0", "Прочие", R"(FileName="e.pdf" SOLVENT="Спирт,Завод")", "e.pdf", "/s0/e.pdf"},
    {"FileOfTheStoredPathNotTheFileName", "Прочие", R"(FileName="shown name.pdf")", "deep/er/stored.pdf",
     "/stored.pdf"},
    {"WindowsSeparatorsInTheStoredPath", "Прочие", R"(FileName="w.pdf" FilePath="win\folder\w.pdf")",
     "win/folder/w.pdf", "/w.pdf"},
    {"CyrillicSubmissionLessName", "2.3.S Общее", R"(FileName="отчёт о качестве.pdf" SubSequence="0003")",
     "отчёт о качестве.pdf", "/0003/2/отчёт о качестве.pdf"},
};

// Runs each row of kFolders on top of ExportFixture, so its substance and solvent records decide
// the a and s numbers.
class FolderRule : public ExportFixture, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderRule, PathTextAndPlacedFile)
{
    const FolderCase& c = GetParam();
    // Each row's bytes differ because they carry its name, so a file placed from another row's
    // source fails the comparison.
    const std::string content = std::string("%PDF-1.4\n") + c.name;
    WriteFile(project / c.file, content);
    std::string attributes = c.attributes;
    // The Windows separator row gives its own FilePath and keeps it. Every other row stores the
    // relative path of the file written above. The source is opened from c.file in either case.
    if (attributes.find("FilePath=") == std::string::npos)
        attributes += std::string(" FilePath=\"") + c.file + "\"";
    // A one-document dossier: one module, one section named by the row, and the row's _Document.
    // The placing then depends only on these attributes and the fixture's substances.
    LoadDossier((std::string(R"(<root><modul name="m"><Item code="1" name=")") + c.section + R"("><_Document )" +
                 attributes + "/></Item></modul></root>")
                    .c_str());
    // The path is root, then modul, then Item, then _Document. This is the element whose
    // attributes are handed to PlaceDocumentFile.
    tinyxml2::XMLElement* e = _ProjectXML.RootElement()->FirstChildElement()->FirstChildElement()->FirstChildElement();
    ASSERT_NE(e, nullptr);

    // The work folder stands for the archive's tree. The returned path text is appended to it to
    // find the placed file.
    const fs::path work = base / "work";
    fs::create_directory(work);
    DocumentSource source;
    source.Open(Utf8ToWide((project / c.file).string()), e->Attribute(kAttrFileName));
    // The pieces handed on for the digest are the file's bytes, in order, the last one marked.
    std::string handed;
    bool last = false;
    // The first callable allocates a piece one byte larger than asked, and the second frees one.
    // The third receives each filled piece and frees it itself after appending its bytes to
    // handed.
    const PlacedPieces pieces{[](std::size_t size) { return static_cast<unsigned char*>(std::malloc(size + 1)); },
                              [](unsigned char* piece) { std::free(piece); },
                              [&](unsigned char* piece, std::size_t size, bool final) {
                                  // last is only set by a piece marked final, so any piece after
                                  // it fails here.
                                  EXPECT_FALSE(last) << "a piece after the last one";
                                  handed.append(reinterpret_cast<const char*>(piece), size);
                                  std::free(piece);
                                  last = final;
                              }};
    // A fresh DistinctPlaces holds no name yet, so no row meets a name already taken in the tree.
    DistinctPlaces taken;
    const std::string path = PlaceDocumentFile(
        Utf8ToWide(work.string() + "/"), e, e->Attribute(kAttrFilePath), e->Attribute(kAttrFileName),
        e->Attribute(kAttrSubSequence), e->Attribute(kAttrAPI), e->Attribute(kAttrSOLVENT), source, pieces, taken);
    EXPECT_EQ(path, c.expected);
    // The path text starts with "/", so plain string concatenation with the work folder gives the
    // placed file.
    EXPECT_EQ(ReadFile(work.string() + path), content);
    EXPECT_TRUE(handed == content);
    // Every row's content starts with "%PDF-1.4\n" and is never empty, so a final piece must have
    // been handed on.
    EXPECT_EQ(last, !content.empty());
    // The placing of these rows records no message box.
    EXPECT_TRUE(Boxes().empty());
}

// Each test instance is named by the row's name field.
INSTANTIATE_TEST_SUITE_P(Export, FolderRule, ::testing::ValuesIn(kFolders),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// makePrefix gives the module digit as text. It is empty when the element holds no section with a
// name: here the parent is the document itself, a null element, or an Item without a name. A digit
// at the start of the file name still gives "7" with no section at all.
TEST_F(ExportFixture, ModuleDigitOfAnElementWithoutSectionIsNone)
{
    LoadDossier(R"(<_Document FileName="x.pdf"/>)");
    EXPECT_EQ(makePrefix("x.pdf", _ProjectXML.RootElement(), 0), L"") << "the parent is the document";
    EXPECT_EQ(makePrefix("x.pdf", nullptr, 0), L"");
    EXPECT_EQ(makePrefix("7x.pdf", nullptr, 0), L"7");
    LoadDossier(R"(<Item code="1"><_Document FileName="x.pdf"/></Item>)");
    EXPECT_EQ(makePrefix("x.pdf", _ProjectXML.RootElement()->FirstChildElement(), 3021), L"")
        << "a section without a name";
}

// A name already taken in the archive's tree (another document's file of the same name, the
// index, a folder) is never replaced: the file goes into a numbered folder beside it, and its
// element names that path with the digest of its own bytes.
struct TakenCase {
    // The row's name is also used as the test name.
    const char* name;
    const char* documents;                                     // of section "1.1 Письма" or "1.5 Прочие"
    std::vector<std::pair<std::string, std::string>> files;    // project files: path, content
    std::vector<std::pair<std::string, std::string>> placed;   // per element in order: path text, content
};

const TakenCase kTaken[] = {
    {"SameNameInTwoSections",
     R"(<Item code="1001" name="1.1 Письма"><_Document FileName="same.pdf" code="1001" CreationDate="d" SubSequence="0001" FilePath="one/same.pdf"/></Item>
        <Item code="1005" name="1.5 Прочие"><_Document FileName="same.pdf" code="1005" CreationDate="d" SubSequence="0001" FilePath="two/same.pdf"/></Item>)",
     {{"one/same.pdf", "first"}, {"two/same.pdf", "second"}},
     {{"/0001/1/same.pdf", "first"}, {"/0001/1/2/same.pdf", "second"}}},
    {"ThreeOfOneName",
     R"(<Item code="1001" name="Письма"><_Document FileName="x.pdf" code="1001" CreationDate="d" FilePath="a/x.pdf"/>
        <_Document FileName="x.pdf" code="1001" CreationDate="d" FilePath="b/x.pdf"/>
        <_Document FileName="x.pdf" code="1001" CreationDate="d" FilePath="c/x.pdf"/></Item>)",
     {{"a/x.pdf", "a"}, {"b/x.pdf", "b"}, {"c/x.pdf", "c"}},
     {{"/x.pdf", "a"}, {"/2/x.pdf", "b"}, {"/3/x.pdf", "c"}}},
    {"NameOfTheIndex",
     R"(<Item code="1001" name="Письма"><_Document FileName="index.xml" code="1001" CreationDate="d" FilePath="sub/index.xml"/></Item>)",
     {{"sub/index.xml", "<x/>"}},
     {{"/2/index.xml", "<x/>"}}},
    {"NameOfAFolder",
     R"(<Item code="1001" name="Письма"><_Document FileName="y.pdf" code="1001" CreationDate="d" SubSequence="0001" FilePath="sub/y.pdf"/>
        <_Document FileName="z.pdf" code="1001" CreationDate="d" FilePath="blocks/0001"/></Item>)",
     {{"sub/y.pdf", "y"}, {"blocks/0001", "z"}},
     {{"/0001/y.pdf", "y"}, {"/2/0001", "z"}}},
};

// Runs each row of kTaken through the full ZIP command on the fixture.
class TakenName : public ExportFixture, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenName, SecondFileGoesBesideAndItsElementNamesIt)
{
    const TakenCase& c = GetParam();
    for (const auto& [path, content] : c.files)
        WriteFile(project / path, content);
    // The row's sections are wrapped in one module, "1. Модуль". This replaces the fixture's
    // dossier, so only these documents are exported.
    LoadDossier((std::string(R"(<root><modul name="1. Модуль">)") + c.documents + "</modul></root>").c_str());
    // The archive is read into a map from entry name to content. Entry order is therefore not
    // checked here, only names and bytes.
    RunZip(out / "taken.ZIP");
    // Any recorded box fails the test, and the text of the first box is printed with it.
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    std::map<std::string, std::string> entries;
    for (const ArchiveEntry& e : ReadArchive(out / "taken.ZIP"))
        entries[e.name] = e.content;

    tinyxml2::XMLDocument index;
    ASSERT_EQ(index.Parse(entries["index.xml"].c_str()), tinyxml2::XML_SUCCESS);
    std::size_t i = 0;
    // Each RegistrationDossierDocDetails element of the index is matched in order with the next
    // row of placed, and i counts them.
    for (const tinyxml2::XMLElement* d = index.RootElement()->FirstChildElement("hccdo:RegistrationDossierDocDetails");
         d; d = d->NextSiblingElement("hccdo:RegistrationDossierDocDetails"), ++i) {
        ASSERT_LT(i, c.placed.size());
        const auto& [path, content] = c.placed[i];
        std::string pathText, digest;
        for (const tinyxml2::XMLElement* a = d->FirstChildElement("hcsdo:DrugAttributeEnumText"); a;
             a = a->NextSiblingElement("hcsdo:DrugAttributeEnumText")) {
            // Among the element's DrugAttributeEnumText children, the one with kind code "05"
            // holds the path text and the one named CHECKSUMM holds the digest.
            if (a->Attribute("DrugAttributeKindEnumCode", "05"))
                pathText = a->GetText();
            if (a->Attribute("AttributeKindName", "CHECKSUMM"))
                digest = a->GetText();
        }
        EXPECT_EQ(pathText, path);
        // Archive entry names have no leading "/", so the path text is compared without its first
        // character.
        ASSERT_EQ(entries.count(path.substr(1)), 1u) << path;
        EXPECT_EQ(entries[path.substr(1)], content) << path;
        // The expected digest is the MD5 of the expected bytes, in hex. A digest taken from the
        // other file of the same name would fail here.
        MD5 md5;
        md5.Update(reinterpret_cast<const unsigned char*>(content.data()), static_cast<std::uint32_t>(content.size()));
        EXPECT_EQ(digest, md5.Finalize().HexDigest()) << path;
    }
    // The index lists exactly as many documents as the row expects, no more.
    EXPECT_EQ(i, c.placed.size());
}

INSTANTIATE_TEST_SUITE_P(Export, TakenName, ::testing::ValuesIn(kTaken),
                         [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

TEST_F(ExportFixture, NoExportedFileGivesAnArchiveWithTheIndexOnly)
{
    // A deleted document with no FilePath puts no file in the archive, yet the index still names
    // it.
    LoadDossier(R"(<root><modul name="m"><Item code="1" name="Прочие">
        <_Document FileName="gone.pdf" code="1" CreationDate="d" SubSequence="0001" OperationAtt="delete"/>
        </Item></modul></root>)");
    RunZip(out / "index-only.ZIP");
    ASSERT_TRUE(Boxes().empty());
    const std::vector<ArchiveEntry> entries = ReadArchive(out / "index-only.ZIP");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "index.xml");
    EXPECT_NE(entries[0].content.find("<csdo:DocName>gone.pdf</csdo:DocName>"), std::string::npos);
}

}   // namespace
}   // namespace exporttest
