// The R.022 import: round trips through both export forms, the header rules, the job's
// questions, boxes and ending, and what the user is told at the end (the reading of elements,
// the placing of files and the applying of operations have files of their own).
#include "ImportTestSupport.h"

using namespace importtest;

namespace {

// ---- Round trips ----

// A dossier with substances and a solvent, documents in their branches, a document on a
// branch itself, an empty file, a file ending in zero bytes, names with "&" and Cyrillic
// letters, a signed file and a file indicator of 0.
void BuildSourceDossier(ImportTest& t, MemoryTreeView* view)
{
    AddOrUpdateSubstance(1, L"Парацетамол", L"Завод", view, false);
    AddOrUpdateSubstance(2, L"Кофеин", L"Фабрика", view, false);
    AddOrUpdateSubstance(1, L"Вода", L"Поставщик", view, true);
    for (SubstanceEntry& e : _Substantion)
        FillSubstationNames(view, e, kAttrAPI);
    for (SubstanceEntry& e : _Solvent)
        FillSubstationNames(view, e, kAttrSOLVENT);
    (void)t;
}

TEST_F(ImportTest, EmbeddedExportImportedIntoANewProjectExportsTheSameDocument)
{
    BuildSourceDossier(*this, view.get());
    // The body is built with an explicit length of 17 so that the two trailing zero bytes stay
    // part of it: "%PDF-1.4" is 8 bytes, the newline makes 9, "letter" brings it to 15 and the two
    // zeros to 17. Built from the literal alone, the string would stop at the first zero.
    Attach(1001, "letters/письмо.pdf", std::string("%PDF-1.4\nletter\0\0", 17), "id-letter");
    Attach(1002, "A&B.docx", "PK docx", "id-app");
    Attach(2001, "empty.pdf", "", "id-empty");
    Attach(2002, "signed.pdf.sig", "sig", "id-sig", nullptr, L"new", 0);
    Attach(9005, "process.pdf", "process of substance 2", "id-proc", _Substantion[1].item2_3_S);
    Attach(12003, "props.pdf", "props of substance 1", "id-props", _Substantion[0].item3_2_S);
    Attach(9003, "branch.pdf", "on the branch itself", "id-branch", _Substantion[0].item2_3_S);
    Attach(9013, "water.doc", "solvent development", "id-water", _Solvent[0].item2_3_S);
    Attach(13001, "composition.pdf", "solvent composition", "id-comp", _Solvent[0].item3_2_S);
    // The header fields are set before the export, so the second export can only match the first
    // byte for byte if the import below restores them.
    _newDocInfo.ReferenceState = 3;
    _newDocInfo.RegistrationKind = 1;
    std::strcpy(_newDocInfo.ApplicationId, "application-5");
    const fs::path first = ExportEmbedded("first.xml");
    // The text after the assertion is only evaluated when the assertion fails, so front() is never
    // reached on an empty list.
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().front());
    const std::string firstBytes = ReadBytes(first);
    // Makes sure the solvent's document is in the export, so the byte comparison at the end also
    // covers the solvent branch.
    ASSERT_NE(firstBytes.find("id-comp"), std::string::npos);

    NewProject("target");
    Import(first);
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    // After the import, submission 0 is current, two substances and one solvent exist, and
    // submission 0 is the only one in the list.
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_newDocInfo.nSubstantions, 2);
    EXPECT_EQ(_newDocInfo.nSolvents, 1);
    EXPECT_EQ(SubmissionNumbers(), std::vector<int>{0});
    // Nine is the number of Attach calls above. Each brings exactly one file, the empty one
    // included, and the counter must agree with what is on disk.
    EXPECT_EQ(_NFiles, 9);
    EXPECT_EQ(_NFiles, CountProjectFiles());
    // _ProjectSaved of 0 leaves the project as modified, the same state the failing-header test
    // below checks on the status bar.
    EXPECT_EQ(_ProjectSaved, 0);
    // The files are the project's own now, in the folders of the archive's tree.
    EXPECT_EQ(Attr(DocNamed("письмо.pdf"), kAttrFilePath), "0000/1/письмо.pdf");
    // The bytes are compared with the explicit length again, so the two trailing zero bytes must
    // survive the copy into the project.
    EXPECT_EQ(ReadBytes(project / "0000/1/письмо.pdf"), std::string("%PDF-1.4\nletter\0\0", 17));
    // The process document of the second source substance lands under 0000/2/a2, and the solvent's
    // composition under 0000/3/s1.
    EXPECT_EQ(Attr(DocNamed("process.pdf"), kAttrFilePath), "0000/2/a2/process.pdf");
    EXPECT_EQ(Attr(DocNamed("composition.pdf"), kAttrFilePath), "0000/3/s1/composition.pdf");
    // An empty body still becomes a file in the project, and that file reads back as empty.
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("empty.pdf"), kAttrFilePath)), "");

    const fs::path second = ExportEmbedded("second.xml");
    // The export of the imported project must equal the export of the source, byte for byte.
    EXPECT_EQ(ReadBytes(second), firstBytes);
}

// An applicant rebuilds a project from the exports it sent: 0000, then the follow-up 0001 imported
// into the same project. Each export of the rebuilt project is the one that was sent, and what
// 0000 listed stays listed, with its files.
class FollowUpImport : public ImportTest, public ::testing::WithParamInterface<bool> {
protected:
    // The export in the mode of the case, as the file that the import reads.
    fs::path Export(const std::string& name)
    {
        // A false parameter selects the embedded form, a single XML file. A true one exports the
        // archive and unpacks it into base/unpacked-<name>, and the import then reads the unpacked
        // index.xml.
        if (!GetParam())
            return ExportEmbedded(name + ".xml");
        const fs::path folder = base / ("unpacked-" + name);
        Unpack(ExportArchive(name), folder);
        return folder / "index.xml";
    }
    // What an export holds: the XML, and for an archive every file beside it.
    std::map<std::string, std::string> Contents(const fs::path& xml)
    {
        // The embedded form maps the single key "xml" to the file's bytes. For the archive, each
        // path below the XML's folder maps to its bytes, index.xml included, so two exports
        // compare equal only when they hold the same files with the same contents.
        if (!GetParam())
            return {{"xml", ReadBytes(xml)}};
        std::map<std::string, std::string> contents;
        for (const std::string& f : FilesBelow(xml.parent_path()))
            contents[f] = ReadBytes(xml.parent_path() / f);
        return contents;
    }
};

TEST_P(FollowUpImport, EachExportComesBackAndEarlierSubmissionsKeepWhatTheyListed)
{
    BuildSourceDossier(*this, view.get());
    // The three pointers are kept so that submission 0001 can replace the letter and the process
    // and withdraw the application.
    XMLElement* letter = Attach(1001, "letter.pdf", "letter v1", "id-letter");
    XMLElement* application = Attach(1002, "application.pdf", "application", "id-app");
    XMLElement* process = Attach(9005, "process.pdf", "process v1", "id-proc", _Substantion[0].item2_3_S);
    Attach(2001, "kept.pdf", "kept", "id-kept");
    ASSERT_TRUE(letter && application && process);
    const fs::path first = Export("first");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);

    // Submission 0001: the letter replaced by another name, the process by the same name in
    // another folder, the application withdrawn, a payment joined.
    TSubmission next;
    // A record numbered 1 is appended and made current, and the tree is rebuilt on the background
    // thread. The test waits for that thread to finish before the replacements below work on the
    // tree's items.
    InitSubmission(next);
    next.Number = 1;
    _Submissions.push_back(next);
    SetCurrentSubmission(1);
    RebuildTreeAsync();
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    WriteBytes(project / "0001/letter2.pdf", "letter v2");
    // The letter is replaced by a file of another name, written in the 0001 folder.
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(letter), letter,
                                Utf8ToWide((project / "0001/letter2.pdf").string()).c_str()));
    WriteBytes(project / "0001/process.pdf", "process v2");
    // The process is replaced by a file with its old name, this time in the 0001 folder.
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(process), process,
                                Utf8ToWide((project / "0001/process.pdf").string()).c_str()));
    // The application is marked "delete" in the current submission, which withdraws it.
    SetDocOperation(view.get(), ItemOf(application), application, "delete", false, nullptr);
    // The operation is "append" only around this Attach. It is set back to "new" afterwards, so
    // later attachments in the fixture get "new" again.
    _curOperationAtt = L"append";
    Attach(1005, "0001/payment.pdf", "payment", "id-pay", nullptr, L"append");
    _curOperationAtt = L"new";
    const fs::path second = Export("second");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    const std::string secondXml = ReadBytes(second);
    // Before any import, the second export is checked for the delete operation and for a ModDocId
    // that names the replaced letter, so the round trip below really carries both.
    ASSERT_NE(secondXml.find("<hcsdo:OperationAtribute>delete</hcsdo:OperationAtribute>"), std::string::npos);
    ASSERT_NE(secondXml.find("<hcsdo:DrugAttributeEnumText AttributeKindName=\"ModDocId\">id-letter<"),
              std::string::npos);

    // A new project from the two exports, one after the other.
    NewProject("target");
    Import(first);
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    // An export taken right after importing 0000 must give back the first export, in the form of
    // the case.
    EXPECT_EQ(Contents(Export("first-again")), Contents(first));
    // Takes a snapshot of every file under the project, with its bytes, as the first import left
    // it. The loop near the end checks that each one is still there, unchanged, after 0001 comes
    // in.
    const std::map<std::string, std::string> filesOf0000 = [this] {
        std::map<std::string, std::string> files;
        for (const std::string& f : FilesBelow(project))
            files[f] = ReadBytes(project / f);
        return files;
    }();
    // The applicant closes 0000 before the follow-up comes in: what it lists never changes.
    _Submissions[0].Closed = 1;
    // Lists the documents as submission 0 sees them through DocumentAt(e, 0). It skips documents
    // nested in another document, which are the copies kept under a replaced one, and anything not
    // listed in 0000. Each row joins name, operation, path and the file's bytes. The rows are
    // sorted, so only their content is compared, not their order.
    auto listingOf0000 = [this] {
        std::vector<std::string> rows;
        for (const XMLElement* e : Documents()) {
            const DocumentInSubmission at = DocumentAt(e, 0);
            if (IsTag(e->Parent(), kTagDocument) || !at.listed)
                continue;
            const std::string file = Attr(at.file, kAttrFilePath);
            rows.push_back(Attr(at.file, kAttrFileName) + " " + (at.operation ? at.operation : "") + " " + file + " [" +
                           ReadBytes(project / file) + "]");
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::vector<std::string> listed = listingOf0000();
    // Submission 0000 lists four documents: the letter, the application, the process and kept.pdf.
    // The payment joins only in 0001.
    ASSERT_EQ(listed.size(), 4u);
    Import(second);
    EXPECT_EQ(listingOf0000(), listed);
    // Every item shows the icon its document has now that 0001 follows, without a later refresh.
    std::function<void(HTREEITEM)> iconsAsTheModelSays = [&](HTREEITEM item) {
        for (; item; item = view->GetNextSibling(item)) {
            TreeViewOps::ItemInfo info;
            ASSERT_TRUE(view->GetItem(item, info));
            const int icon = info.data ? GetElementIcon(DataNode(info.data)) : -1;
            if (icon >= 0) {
                EXPECT_EQ(info.image, icon) << WideToUtf8(info.label);
            }
            iconsAsTheModelSays(view->GetChild(item));
        }
    };
    iconsAsTheModelSays(view->GetRoot());
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1}));
    EXPECT_EQ(_curSubSequenceInt, 1);   // the follow-up brought last is shown
    // An export taken after both imports must give back the second export, in the same form.
    EXPECT_EQ(Contents(Export("second-again")), Contents(second));

    // The files 0000 listed are all there with their bytes; the replaced ones are held by the
    // withdrawn copies that keep them for 0000.
    for (const auto& [file, bytes] : filesOf0000)
        EXPECT_EQ(ReadBytes(project / file), bytes) << file;
    // The letter's record now carries the replacement: name letter2.pdf and submission 0001. Its
    // first nested document is a copy marked "delete" whose file still holds the first version's
    // bytes.
    XMLElement* replaced = Find(kAttrModDocId, "id-letter");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(Attr(replaced, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(replaced, kAttrSubSequence), "0001");
    const XMLElement* copy = replaced->FirstChildElement(kTagDocument);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Attr(copy, kAttrOperationAtt), "delete");
    EXPECT_EQ(ReadBytes(project / Attr(copy, kAttrFilePath)), "letter v1");
    // The application stays in the dossier, withdrawn in 0001. Its per-submission operation
    // attribute for submission 0 still records "new".
    XMLElement* withdrawn = Find(kAttrDocId, "id-app");
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_EQ(Attr(withdrawn, kAttrOperationAtt), "delete");
    EXPECT_EQ(Attr(withdrawn, kAttrSubSequence), "0001");
    EXPECT_EQ(Attr(withdrawn, SeqOprName(0).c_str()), "new");
    // The file counter must still match the disk after the copies are added.
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

// The instances are named Archive and Embedded after the parameter, so a failure shows which
// export form broke.
INSTANTIATE_TEST_SUITE_P(Import, FollowUpImport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Archive" : "Embedded"; });

TEST_F(ImportTest, ZipExportUnpackedAndImportedGivesTheSameEmbeddedExport)
{
    BuildSourceDossier(*this, view.get());
    Attach(1001, "letter.pdf", "letter", "id-letter");
    // A file name that begins with a digit is part of the round trip.
    Attach(1002, "2_application.pdf", "starts with a digit", "id-app");
    Attach(9005, "process.pdf", "process of substance 2", "id-proc", _Substantion[1].item2_3_S);
    Attach(13001, "composition.pdf", "solvent composition", "id-comp", _Solvent[0].item3_2_S);
    Attach(2001, "empty.pdf", "", "id-empty");
    // The embedded export is taken first; the archive round trip below must reproduce it.
    const std::string embedded = ReadBytes(ExportEmbedded("embedded.xml"));

    // _ExportMode is 1 only for the ZIP export. It is set back to 0 before the import, so the
    // export compared at the end is embedded again.
    _ExportMode = 1;
    const fs::path work = base / "work";
    fs::create_directories(work);
    const fs::path archive = base / "out" / "dossier.zip";
    // ExportZIP takes the archive path, the work folder with a trailing slash and the index.xml
    // inside that folder, all as wide strings.
    ExportZIP(Utf8ToWide(archive.string()), Utf8ToWide(work.string() + "/"), Utf8ToWide((work / "index.xml").string()));
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_TRUE(Boxes().empty());
    Unpack(archive, base / "unpacked");
    // The unpacked archive must hold the letter at 0000/1, which is the layout the import then
    // reads.
    ASSERT_TRUE(fs::exists(base / "unpacked/0000/1/letter.pdf"));

    _ExportMode = 0;
    NewProject("target");
    Import(base / "unpacked/index.xml");
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    // The project imported from the unpacked archive must export the same embedded bytes as the
    // source did.
    EXPECT_EQ(ReadBytes(ExportEmbedded("again.xml")), embedded);
    // The unpacked files are copied, not taken away.
    EXPECT_TRUE(fs::exists(base / "unpacked/0000/1/letter.pdf"));
    // Substances are numbered as the import meets them: the caffeine of the source comes first.
    EXPECT_EQ(ReadBytes(project / "0000/2/a1/process.pdf"), "process of substance 2");
}

// Identifiers made from the time repeat: the program's own exports carry a DocId twice, in one
// file, or once in the file and once in the receiving dossier. Both forms import completely, and
// the warning at the end names the documents that share an identifier.
TEST_F(ImportTest, ExportsWithRepeatedIdentifiersImportCompletelyWithTheWarning)
{
    // The same checks run once for each form. The project names carry the form, so each pass
    // starts in folders of its own.
    for (const bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive" : "embedded");
        const std::string form = archive ? "zip" : "xml";
        NewProject("repeated-source-" + form);
        // letter.pdf and form.pdf share the DocId "dup" in the source project.
        Attach(1001, "letter.pdf", "letter", "dup");
        Attach(1002, "form.pdf", "form", "dup");
        Attach(2001, "other.pdf", "other", "other");
        fs::path xml;
        if (archive) {
            const fs::path zip = ExportArchive("repeated");
            Unpack(zip, base / "unpacked-repeated");
            xml = base / "unpacked-repeated/index.xml";
        } else {
            xml = ExportEmbedded("repeated.xml");
        }
        ASSERT_TRUE(Boxes().empty());

        // Within one file.
        NewProject("repeated-target-" + form);
        Import(xml);
        // Only form.pdf is named, not letter.pdf, which came first with "dup". All three documents
        // are still imported, each with its own bytes.
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].text, std::wstring(kImportSharedDocIds) + L"\nДокумент «form.pdf» (DocId «dup»)");
        EXPECT_EQ(Boxes()[0].flags, MB_ICONWARNING);
        EXPECT_EQ(Documents().size(), 3u);
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("letter.pdf"), kAttrFilePath)), "letter");
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("form.pdf"), kAttrFilePath)), "form");

        // Between the dossier and the file: the receiving dossier gives "other" to another document.
        NewProject("repeated-holder-" + form);
        // The receiving project already gives the DocId "other" to held.pdf before the import.
        Attach(1003, "held.pdf", "held", "other");
        Import(xml);
        ASSERT_EQ(Boxes().size(), 1u);
        // This time both form.pdf and other.pdf are named. The project ends with four documents:
        // the three imported and held.pdf, which keeps "other".
        EXPECT_EQ(Boxes()[0].text, std::wstring(kImportSharedDocIds) +
                                       L"\nДокумент «form.pdf» (DocId «dup»)\nДокумент «other.pdf» (DocId «other»)");
        EXPECT_EQ(Documents().size(), 4u);
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("other.pdf"), kAttrFilePath)), "other");
        EXPECT_EQ(Attr(DocNamed("held.pdf"), kAttrDocId), "other");
        EXPECT_EQ(_NFiles, CountProjectFiles());
    }
}

// Two documents of one name in sections of one module: the archive holds both files, and the
// import of the unpacked archive gives a project that exports the same archive again.
TEST_F(ImportTest, SameNameInOneArchiveFolderKeepsBothDocumentsThroughTheRoundTrip)
{
    // Both files are named same.pdf. The archive keeps them apart by putting the second one a
    // folder deeper, in 0000/1/2.
    Attach(1001, "letters/same.pdf", "the letter's bytes", "id-letter");
    Attach(1005, "other/same.pdf", "the other bytes", "id-other");
    const fs::path first = ExportArchive("first");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    Unpack(first, base / "unpacked");
    EXPECT_EQ(ReadBytes(base / "unpacked/0000/1/same.pdf"), "the letter's bytes");
    EXPECT_EQ(ReadBytes(base / "unpacked/0000/1/2/same.pdf"), "the other bytes");
    const std::string index = ReadBytes(base / "unpacked/index.xml");
    // The index lists both archive paths, each with a leading slash.
    EXPECT_NE(index.find(">/0000/1/same.pdf<"), std::string::npos);
    EXPECT_NE(index.find(">/0000/1/2/same.pdf<"), std::string::npos);
    const std::string embedded = ReadBytes(ExportEmbedded("first.xml"));

    NewProject("target");
    Import(base / "unpacked/index.xml");
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    XMLElement* letter = Find(kAttrDocId, "id-letter");
    XMLElement* other = Find(kAttrDocId, "id-other");
    ASSERT_TRUE(letter && other);
    // After the import, the two documents have different project paths, and the second keeps the
    // name same.pdf.
    EXPECT_NE(Attr(letter, kAttrFilePath), Attr(other, kAttrFilePath));
    EXPECT_EQ(Attr(other, kAttrFileName), "same.pdf");
    EXPECT_EQ(ReadBytes(project / Attr(letter, kAttrFilePath)), "the letter's bytes");
    EXPECT_EQ(ReadBytes(project / Attr(other, kAttrFilePath)), "the other bytes");
    EXPECT_EQ(ReadBytes(ExportEmbedded("again.xml")), embedded);
    // Exporting the archive again must give the same set of files and the same index.xml bytes as
    // the first archive.
    Unpack(ExportArchive("again"), base / "again");
    EXPECT_EQ(FilesBelow(base / "again"), FilesBelow(base / "unpacked"));
    EXPECT_EQ(ReadBytes(base / "again/index.xml"), index);
}

TEST_F(ImportTest, EmptyIdentifierAndTimeStampAsTheExportWritesThemComeBackEmpty)
{
    // The identifier and the time stamp are emptied before the export, which must then write an
    // empty EDocId element.
    _newDocInfo.EDocId[0] = '\0';
    _newDocInfo.EDocDateTime[0] = '\0';
    Attach(1001, "letter.pdf", "letter", "id-letter");
    const std::string first = ReadBytes(ExportEmbedded("first.xml"));
    ASSERT_NE(first.find("<csdo:EDocId></csdo:EDocId>"), std::string::npos);

    NewProject("target");
    // NewProject gives the target a non-empty EDocId, so the import visibly empties it.
    ASSERT_STREQ(_newDocInfo.EDocId, "source-id");
    Import(base / "out/first.xml");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_STREQ(_newDocInfo.EDocId, "");
    EXPECT_STREQ(_newDocInfo.EDocDateTime, "");
    // With both fields empty again, the next export equals the first one.
    EXPECT_EQ(ReadBytes(ExportEmbedded("second.xml")), first);
}

// ---- The header ----

struct HeaderCase {
    // Used as the name of the test instance.
    const char* name;
    std::string xml;   // the whole document
    // The value ImportDocInfo must return. The test also requires the reason to be empty exactly
    // when this is true.
    bool ok;
    int referenceState = 4;   // expected values; the fields start as the fixture sets them
    int registrationKind = 0;
    std::string applicationId = "old-app";
    std::string eDocId = "old-id";
    std::wstring nameTM = L"Старое";
    const char* trace = nullptr;       // expected in the log
    const wchar_t* reason = nullptr;   // part of the reason the box gives
};

// Builds the root with the header elements first and an empty documents element last. With an
// outer name, the root sits one level down, inside that element.
std::string Wrap(const std::string& header, const std::string& outer = "")
{
    const std::string root = "<doc:DrugRegistrationDocDossierContentDetails>" + header +
                             "<hccdo:RegistrationDossierDocDetails/></doc:DrugRegistrationDocDossierContentDetails>";
    return outer.empty() ? root : "<" + outer + ">" + root + "</" + outer + ">";
}

// At 47 characters an EDocId is accepted; the case with one more character is refused.
const std::string k47(47, 'x');

// At 50 characters an ApplicationId is accepted; the case with one more character is refused.
const std::string k50(50, 'y');

std::vector<HeaderCase> HeaderCases()
{
    // Every case that reads this country code expects ReferenceState 2; otherwise the starting 4
    // stays.
    const std::string kz = "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>";
    // A RegistrationKindCode of "02" gives RegistrationKind 1 and "1" gives 0, while "03" and
    // "two" are refused. The root is found at the top or one level down, but not two. A later
    // element overrides an earlier one, a failure keeps what was read before it, and nothing after
    // the first documents element is read.
    return {
        {"RootFirst", Wrap(kz + "<hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>"), true, 2, 1},
        {"RootOneLevelDown", Wrap(kz, "wrapper"), true, 2},
        {"RootTwoLevelsDown", "<a>" + Wrap(kz, "b") + "</a>", false, 4, 0, "old-app", "old-id", L"Старое",
         "cannot find doc:DrugRegistrationDocDossierContentDetails"},
        {"CountryLowerCase", Wrap("<csdo:UnifiedCountryCode>kz</csdo:UnifiedCountryCode>"), false, 4, 0, "old-app",
         "old-id", L"Старое", "PCLS_O19 doesnt contain kz country!", L"«kz» (csdo:UnifiedCountryCode)"},
        {"CountryUnknown", Wrap("<csdo:UnifiedCountryCode>XX</csdo:UnifiedCountryCode>"), false},
        {"CountryEmpty", Wrap("<csdo:UnifiedCountryCode/>"), false, 4, 0, "old-app", "old-id", L"Старое",
         "Cannot read csdo:UnifiedCountryCode TEXT!"},
        {"KindOne", Wrap("<hcsdo:RegistrationKindCode>1</hcsdo:RegistrationKindCode>"), true, 4, 0},
        {"KindThree", Wrap("<hcsdo:RegistrationKindCode>03</hcsdo:RegistrationKindCode>"), false, 4, 0, "old-app",
         "old-id", L"Старое", "RegistrationKindCode error value 3", L"«03» (hcsdo:RegistrationKindCode)"},
        {"KindNotANumber", Wrap("<hcsdo:RegistrationKindCode>two</hcsdo:RegistrationKindCode>"), false},
        {"ApplicationIdEmpty", Wrap("<hcsdo:ApplicationId></hcsdo:ApplicationId>"), false, 4, 0, "old-app", "old-id",
         L"Старое", "Cannot read ApplicationId!", L"в элементе hcsdo:ApplicationId нет текста"},
        // Not UTF-8: a windows-1251 text, refused rather than read into replacement characters.
        {"ApplicationIdNotUtf8", Wrap("<hcsdo:ApplicationId>\xCF\xF0\xE8</hcsdo:ApplicationId>"), false, 4, 0,
         "old-app", "old-id", L"Старое", "Cannot read ApplicationId!", L"hcsdo:ApplicationId не в кодировке UTF-8"},
        {"TradeNameInWindows1251", Wrap("<hcsdo:DrugTradeName>\xCF\xF0\xE8\xE2\xE5\xF2</hcsdo:DrugTradeName>"), false,
         4, 0, "old-app", "old-id", L"Старое", "Cannot read hcsdo:DrugTradeName value!",
         L"hcsdo:DrugTradeName не в кодировке UTF-8"},
        {"ApplicationIdFits", Wrap("<hcsdo:ApplicationId>" + k50 + "</hcsdo:ApplicationId>"), true, 4, 0, k50},
        {"ApplicationIdTooLong", Wrap("<hcsdo:ApplicationId>" + k50 + "z</hcsdo:ApplicationId>"), false},
        // The export writes an empty identifier as an empty element: it reads back as empty.
        {"EDocIdEmptyElement", Wrap("<csdo:EDocId></csdo:EDocId>"), true, 4, 0, "old-app", ""},
        {"EDocIdOnlyAComment", Wrap("<csdo:EDocId><!-- none --></csdo:EDocId>"), false, 4, 0, "old-app", "old-id",
         L"Старое", "Cannot read csdo:EDocId value!"},
        {"EDocIdCommentBeforeText", Wrap("<csdo:EDocId><!-- c -->new-id</csdo:EDocId>"), true, 4, 0, "old-app",
         "new-id"},
        {"EDocIdElementBeforeText", Wrap("<csdo:EDocId><b/>new-id</csdo:EDocId>"), false},
        {"EDocIdFits", Wrap("<csdo:EDocId>" + k47 + "</csdo:EDocId>"), true, 4, 0, "old-app", k47},
        {"EDocIdTooLong", Wrap("<csdo:EDocId>" + k47 + "x</csdo:EDocId>"), false},
        {"TradeName", Wrap("<hcsdo:DrugTradeName>Новое имя</hcsdo:DrugTradeName>"), true, 4, 0, "old-app", "old-id",
         L"Новое имя"},
        {"TradeNameTooLong", Wrap("<hcsdo:DrugTradeName>" + std::string(1024, 'n') + "</hcsdo:DrugTradeName>"), false,
         4, 0, "old-app", "old-id", L"Старое", nullptr, L"длиннее 1023 знаков: «nnnn"},
        {"LaterElementWins", Wrap("<csdo:EDocId>first</csdo:EDocId>" + kz + "<csdo:EDocId>second</csdo:EDocId>"), true,
         2, 0, "old-app", "second"},
        {"NoDocumentElement",
         "<doc:DrugRegistrationDocDossierContentDetails>" + kz + "</doc:DrugRegistrationDocDossierContentDetails>",
         false, 2, 0, "old-app", "old-id", L"Старое", "DONT MEET a hccdo:RegistrationDossierDocDetails!",
         L"нет ни одного документа"},
        // Other namespace prefixes are refused, saying so rather than that the root is missing.
        {"OtherPrefixes",
         "<ns1:DrugRegistrationDocDossierContentDetails><ns3:RegistrationDossierDocDetails/>"
         "</ns1:DrugRegistrationDocDossierContentDetails>",
         false, 4, 0, "old-app", "old-id", L"Старое", nullptr,
         L"префиксы пространств имён в XML не те, что ожидаются: корневой элемент "
         L"ns1:DrugRegistrationDocDossierContentDetails, а ожидается doc:DrugRegistrationDocDossierContentDetails."},
        {"OtherPrefixOfTheDocuments",
         "<doc:DrugRegistrationDocDossierContentDetails>" + kz +
             "<ns3:RegistrationDossierDocDetails/></doc:DrugRegistrationDocDossierContentDetails>",
         false, 2, 0, "old-app", "old-id", L"Старое", nullptr,
         L"префиксы пространств имён в XML не те, что ожидаются: элемент ns3:RegistrationDossierDocDetails, а "
         L"ожидается hccdo:RegistrationDossierDocDetails."},
        {"AfterTheFirstDocumentNotRead",
         "<doc:DrugRegistrationDocDossierContentDetails><hccdo:RegistrationDossierDocDetails/>" + kz +
             "</doc:DrugRegistrationDocDossierContentDetails>",
         true},
        {"FailurePartWayKeepsEarlierFields",
         Wrap("<csdo:EDocId>kept</csdo:EDocId>" + kz + "<hcsdo:ApplicationId/><csdo:EDocId>late</csdo:EDocId>"), false,
         2, 0, "old-app", "kept"},
    };
}

class ImportHeaderTable : public ImportTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ImportHeaderTable, FieldsAndOutcome)
{
    // Every case starts from the same field values, which the HeaderCase defaults repeat, so a
    // field a case leaves alone reads back as its default.
    const HeaderCase& c = GetParam();
    _newDocInfo.ReferenceState = 4;
    _newDocInfo.RegistrationKind = 0;
    std::strcpy(_newDocInfo.ApplicationId, "old-app");
    std::strcpy(_newDocInfo.EDocId, "old-id");
    WideToField(_newDocInfo.NameTM, std::size(_newDocInfo.NameTM), L"Старое");

    // Entities are processed and whitespace is kept, so texts reach ImportDocInfo as the file has
    // them.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(doc.Parse(c.xml.c_str()), tinyxml2::XML_SUCCESS);
    // ImportDocInfo gets the root element and, on success, leaves the pointer on the documents
    // element, as the check below requires.
    XMLElement* element = doc.FirstChildElement();
    std::wstring reason;
    EXPECT_EQ(ImportDocInfo(element, &reason), c.ok);
    // Every refusal says why.
    EXPECT_EQ(reason.empty(), c.ok) << WideToUtf8(reason);
    if (c.reason) {
        EXPECT_NE(reason.find(c.reason), std::wstring::npos) << WideToUtf8(reason);
    }
    if (c.ok) {
        EXPECT_STREQ(element->Name(), "hccdo:RegistrationDossierDocDetails");
    }
    // The fields are checked on refusals too, which covers what a failure part way has already
    // written.
    EXPECT_EQ(_newDocInfo.ReferenceState, c.referenceState);
    EXPECT_EQ(_newDocInfo.RegistrationKind, c.registrationKind);
    EXPECT_EQ(FieldToNarrow(_newDocInfo.ApplicationId, sizeof _newDocInfo.ApplicationId), c.applicationId);
    EXPECT_EQ(FieldToNarrow(_newDocInfo.EDocId, sizeof _newDocInfo.EDocId), c.eDocId);
    EXPECT_EQ(FieldToWide(_newDocInfo.NameTM, std::size(_newDocInfo.NameTM)), c.nameTM);
    if (c.trace) {
        EXPECT_NE(NewLog().find(c.trace), std::string::npos) << NewLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportHeaderTable, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, HeaderThatCannotBeReadIsReportedAndImportsNothingYetMarksTheProject)
{
    // One default document under a header whose registration kind 03 is refused.
    Doc d;
    const fs::path xml =
        WriteXml("bad-header.xml", R022({d}, "<hcsdo:RegistrationKindCode>03</hcsdo:RegistrationKindCode>"));
    Import(xml);
    // The box joins kImportHeaderError and, on a line of its own, the reason in Russian.
    EXPECT_EQ(BoxTexts(),
              std::vector<std::wstring>{std::wstring(kImportHeaderError) +
                                        L"\nвид регистрации «03» (hcsdo:RegistrationKindCode) не 01 и не 02."});
    // Nothing is imported, yet the project is marked modified: _ProjectSaved drops to 0 and the
    // state part of the status bar shows kStateModified.
    EXPECT_TRUE(Documents().empty());
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(services.status[SB_PART_STATE], kStateModified);
    EXPECT_NE(NewLog().find("Cannot import DocInfo!\n"), std::string::npos);
}

TEST_F(ImportTest, FileThatCannotBeReadShowsTheParsersErrorAndMarksTheProject)
{
    // Three inputs that cannot be read as XML: a missing file, a file whose closing tag does not
    // match, and the base folder itself.
    for (const fs::path& xml : {base / "missing.xml", WriteXml("broken.xml", "<doc:a><b></doc:a>"), base}) {
        {
            // The previous pass's boxes are cleared under the services mutex, so each pass counts
            // only its own.
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        // _ProjectSaved is set to 1 before each import, so a drop to 0 can only come from the
        // import.
        _ProjectSaved = 1;
        Import(xml);
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u) << xml;
        // rfind from position 0 can only match at the start, so this checks that the text begins
        // with kImportReadError.
        EXPECT_EQ(boxes[0].text.rfind(kImportReadError, 0), 0u) << WideToUtf8(boxes[0].text);
        EXPECT_NE(boxes[0].text.find(L"XML_ERROR"), std::wstring::npos) << WideToUtf8(boxes[0].text);
        EXPECT_EQ(boxes[0].flags, MB_ICONINFORMATION);
        // The box must also have the information icon and be marked as owned.
        EXPECT_TRUE(boxes[0].owned);
        EXPECT_EQ(_ProjectSaved, 0) << xml;
    }
}

// The parser's own text is English: the box adds in Russian which element and what is wrong.
TEST_F(ImportTest, ParserFailuresAreExplainedInRussian)
{
    // A valid document is turned into UTF-16: a byte order mark, then each byte followed by a zero
    // byte.
    const std::string valid = R022({Doc{}});
    std::string utf16 = "\xFF\xFE";
    for (char c : valid) {
        utf16 += c;
        utf16 += '\0';
    }
    const struct {
        const char* name;
        std::string bytes;
        std::wstring reason;
    } cases[] = {
        {"duplicate attribute",
         "<?xml version=\"1.0\"?>\n<doc:DrugRegistrationDocDossierContentDetails>\n"
         "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\" codeListId=\"P\">KZ</csdo:UnifiedCountryCode>\n"
         "</doc:DrugRegistrationDocDossierContentDetails>\n",
         L"элемент csdo:UnifiedCountryCode (строка 3): атрибут повторяется или записан неверно."},
        {"UTF-16", utf16, L"файл записан в кодировке UTF-16 (или UTF-32), а XML файл должен быть в кодировке UTF-8."},
        {"closing tag of another element", "<doc:a>\n<b></doc:a>",
         L"элемент b (строка 2): закрывающий тег не совпадает с открывающим."},
        {"missing file", "", L"файл не найден."},
        // Processing instructions are read past; what is left of "<?" is named for what it is, at
        // the line where the file has it.
        {"declaration inside the root", "<?xml version=\"1.0\"?>\n<doc:a>\n<b/>\n<?xml version=\"1.0\"?>\n</doc:a>\n",
         L"в XML (строка 4): объявление XML (<?xml …?>) может стоять только в начале файла."},
        {"instruction without its end", "<doc:a>\n<b/>\n<?oxy_comment_start author=\"x\"\n</doc:a>\n",
         L"в XML (строка 3): конструкция «<?…» не закрыта знаками «?>»."},
        {"instruction without a name", "<doc:a>\n\n<? nothing?>\n</doc:a>\n",
         L"в XML (строка 3): инструкция обработки (<?…?>) записана неверно: после «<?» должно стоять её имя."},
        {"error after an instruction of several lines between elements",
         "<doc:a>\n<?oxy_comment_start author=\"x\"\n  comment=\"y\"?>\n<b></c>\n</doc:a>\n",
         L"элемент b (строка 4): закрывающий тег не совпадает с открывающим."},
        {"error after an instruction of several lines in a text",
         "<doc:a>\n<b>x<?oxy_comment_start\n?>y</b>\n<c></d>\n</doc:a>\n",
         L"элемент c (строка 4): закрывающий тег не совпадает с открывающим."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        // Empty bytes stand for the missing-file case; none.xml is never written.
        const fs::path xml = c.bytes.empty() ? base / "none.xml" : WriteXml("parser.xml", c.bytes);
        Import(xml);
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        // The parser's text stays, the reason follows on a line of its own.
        EXPECT_EQ(boxes[0].text.rfind(kImportReadError, 0), 0u) << WideToUtf8(boxes[0].text);
        EXPECT_NE(boxes[0].text.find(L"XML_ERROR"), std::wstring::npos) << WideToUtf8(boxes[0].text);
        // The text must end with a newline and the reason, and be longer than that ending, so the
        // parser's own text comes before it.
        const std::wstring end = L"\n" + c.reason;
        EXPECT_TRUE(boxes[0].text.size() > end.size() &&
                    boxes[0].text.compare(boxes[0].text.size() - end.size(), end.size(), end) == 0)
            << WideToUtf8(boxes[0].text);
        EXPECT_TRUE(Documents().empty());
        // A picture of the box is saved only for the duplicate-attribute case.
        if (std::string(c.name) == "duplicate attribute") {
            EXPECT_TRUE(GrabBox(boxes[0], "import-parser-reason.png"));
        }
    }
}

// ---- The job ----

TEST_F(ImportTest, JobMakesSubmissionZeroCurrentEndsAsAJobAndPostsItsNotice)
{
    UseSubmissions(4, 3);
    // With previews on, each imported document requests one, and the end of the job posts
    // IDC_IMPORT_HAS_FINISHED.
    _ShowPreview = true;
    Doc a, b;
    b.name = "second.pdf";
    b.id = "id-2";
    const fs::path xml = WriteXml("two.xml", R022({a, b}));
    // ImportXMLAsyn returns true when the job starts. The test waits for _background_thread_active
    // to drop, and then waits separately for a posted message.
    ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(xml.string())));
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard lock(services.mutex);
        return !services.posted.empty();
    }));
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_curSubSequence, L"0000");
    {
        std::lock_guard lock(services.mutex);
        // Exactly one notice is posted. The controls are disabled first and enabled last, the
        // progress is hidden, the operation part is cleared and the state is modified.
        EXPECT_EQ(services.posted, std::vector<int>{IDC_IMPORT_HAS_FINISHED});
        ASSERT_FALSE(services.enableCalls.empty());
        EXPECT_FALSE(services.enableCalls.front());
        EXPECT_TRUE(services.enableCalls.back());
        EXPECT_FALSE(services.progressVisible);
        EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
        EXPECT_EQ(services.status[SB_PART_STATE], kStateModified);
        // Tells whether the recorded calls include the given text exactly.
        const auto said = [&](const std::wstring& call) {
            return std::find(services.calls.begin(), services.calls.end(), call) != services.calls.end();
        };
        EXPECT_TRUE(said(L"status 5 Чтение XML"));
        EXPECT_TRUE(said(L"status 5 Импорт XML ..."));
    }
    EXPECT_EQ(Documents().size(), 2u);
    const std::string log = NewLog();
    // Every imported document asks for its preview.
    std::size_t requests = 0;
    // Each search starts one past the previous match, so every request in the log is counted once.
    // Two documents make two requests.
    for (std::size_t at = 0; (at = log.find("COMMFC_Raster_Doc_or_Pdf_async>>>>", at)) != std::string::npos; ++at)
        ++requests;
    EXPECT_EQ(requests, 2u);
    EXPECT_NE(log.find("Start ImportXMLAsyn"), std::string::npos);
    EXPECT_NE(log.find("ImportXML will process " + xml.string() + " file\n"), std::string::npos);
    // The submissions tree shows the list, one item per record, submission 0 current.
    EXPECT_EQ(SubmissionItems(), 4);
}

// The notice goes as previews were when the import ended: the user may switch them the moment the
// controls come back, while the job's ending still runs.
TEST_F(ImportTest, NoticeFollowsThePreviewsAsTheImportEnded)
{
    const fs::path xml = WriteXml("one.xml", R022({Doc{}}));
    for (const bool previews : {true, false}) {
        SCOPED_TRACE(previews);
        _ShowPreview = previews;
        bool switched = false;
        // The first time the controls come back, the preview setting is flipped, as a user could
        // do at that moment. `switched` allows only one flip per pass.
        services.onEnable = [&switched](bool enable) {
            if (enable && !switched) {
                switched = true;
                _ShowPreview = !_ShowPreview;
            }
        };
        {
            std::lock_guard lock(services.mutex);
            services.posted.clear();
        }
        ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(xml.string())));
        // The ending lets the view go last.
        ASSERT_TRUE(PumpUntil([this] { return !_background_thread_active && view->Holds() == 0; }));
        services.onEnable = {};
        EXPECT_TRUE(switched);
        std::lock_guard lock(services.mutex);
        // The notice follows what previews were when the import ended, before the flip: one notice
        // with previews on, none with them off.
        EXPECT_EQ(services.posted, previews ? std::vector<int>{IDC_IMPORT_HAS_FINISHED} : std::vector<int>{});
    }
}

TEST_F(ImportTest, SecondStartWhileAnImportRunsIsRefused)
{
    // Pretends a job is already running. The second start must be refused without taking a hold on
    // the view, and the flag is cleared again right away.
    _background_thread_active = true;
    EXPECT_FALSE(ImportXMLAsyn(L"/nonexistent.xml"));
    _background_thread_active = false;
    EXPECT_EQ(view->Holds(), 0);
}

TEST_F(ImportTest, WithoutAProjectFolderNothingHappensButTheCurrentSubmission)
{
    UseSubmissions(2, 1);
    // A project folder of "/" counts as none: the log reports zero length, nothing is imported and
    // _ProjectSaved stays 1. The current submission still becomes 0.
    _ProjectFolder = L"/";
    {
        std::lock_guard lock(services.mutex);
        services.enableCalls.clear();
    }
    ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(WriteXml("a.xml", R022({Doc{}})).string())));
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_ProjectSaved, 1);
    {
        // The job still ends as a job; without previews nothing is posted.
        std::lock_guard lock(services.mutex);
        // Even without a folder, the controls are disabled and then enabled again once each.
        EXPECT_EQ(services.enableCalls, (std::vector<bool>{false, true}));
        EXPECT_TRUE(services.posted.empty());
    }
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Documents().empty());
    EXPECT_NE(NewLog().find("_ProjectFolder len = 0!\n"), std::string::npos);
}

struct InsideCase {
    const char* name;
    std::string folder;   // of the XML, relative to base; "project" is the project folder
    // Whether the question about importing from inside the project is expected.
    bool asked;
};

class ImportInsideProjectTable : public ImportTest, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(ImportInsideProjectTable, QuestionAndBothAnswers)
{
    const InsideCase& c = GetParam();
    // Each answer gets a new project and a newly written XML. The XML's folder is removed first,
    // so nothing is left over from the previous pass.
    for (int answer : {IDNO, IDYES}) {
        NewProject("project");
        fs::remove_all(base / c.folder);
        WriteBytes(base / c.folder / "x.xml", R022({Doc{}}));
        services.Answer(answer);
        Import(base / c.folder / "x.xml");
        const std::vector<RecordedBox> boxes = Boxes();
        // Without a question there is nothing to answer, so the second answer would test nothing
        // and the loop stops.
        if (!c.asked) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(Documents().size(), 1u);
            break;
        }
        ASSERT_FALSE(boxes.empty());
        // The question comes as a yes/no warning with the application's title as caption.
        EXPECT_EQ(boxes[0].text, kImportInsideProjectQuestion);
        EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
        EXPECT_EQ(boxes[0].caption, _AppTitle);
        // IDNO imports nothing and leaves the project saved. IDYES imports the one document and
        // marks the project modified.
        EXPECT_EQ(Documents().size(), answer == IDYES ? 1u : 0u);
        EXPECT_EQ(_ProjectSaved, answer == IDYES ? 0 : 1);
    }
}

// projectX lies beside the project folder, not inside it, yet the question is expected: any XML
// path that begins with the project folder's path text is asked about.
INSTANTIATE_TEST_SUITE_P(Import, ImportInsideProjectTable,
                         ::testing::Values(InsideCase{"SubFolder", "project/in", true},
                                           InsideCase{"SiblingWithTheSameBeginning", "projectX", true},
                                           InsideCase{"Unrelated", "elsewhere", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ActiveFilterIsResetInMemoryInTheSettingsAndOnTheBox)
{
    // The filter is set to 2 both in the stored settings and in memory, and the tree is rebuilt
    // under it before the import.
    Persistent_SaveValue(L"Filter Items", 2);
    _FilterItems = 2;
    rebuild_Tree(nullptr);
    bool boxReset = false;
    // Records whether the import resets the filter box.
    SetImportFilterBoxReset([&] { boxReset = true; });
    Import(WriteXml("a.xml", R022({Doc{}})));
    EXPECT_EQ(_FilterItems, 0);
    EXPECT_TRUE(boxReset);
    int stored = -1;
    // Loaded with a default of 7, so a missing value cannot pass as 0.
    Persistent_LoadValue(L"Filter Items", &stored, 7);
    EXPECT_EQ(stored, 0);
    EXPECT_NE(NewLog().find("Filter is not 0, rebuild\n"), std::string::npos);
    // The whole dossier is shown again: an empty section has its item.
    EXPECT_NE(TreeView_FindCode(view.get(), nullptr, 1003), nullptr);
}

// ---- What the user is told: remarks at the end, refusals with the document and why ----

TEST_F(ImportTest, DigestThatDiffersIsImportedAndReportedAtTheEnd)
{
    // The file for copied.pdf lies under base/xml/0000/1, where that document's archive path
    // points. Its bytes differ from those its checksum is computed on.
    WriteBytes(base / "xml/0000/1/copied.pdf", "copied bytes");
    std::vector<Doc> docs;
    Doc good;
    good.name = "good.pdf";
    good.body = "good bytes";
    good.checksum = Md5Of("good bytes");
    // upper.pdf has the same body and checksum as good.pdf, but with the checksum in capital
    // letters. It must not be reported, so digest letters compare without regard to case.
    Doc upper = good;
    upper.name = "upper.pdf";
    upper.id = "id-upper";
    std::transform(upper.checksum->begin(), upper.checksum->end(), upper.checksum->begin(), ::toupper);
    docs = {good, upper};
    // Embedded bodies and an unpacked archive's file, more than the box lists.
    for (int i = 0; i < 11; ++i) {
        Doc bad;
        bad.name = "bad" + std::to_string(i) + ".pdf";
        bad.id = "id-bad" + std::to_string(i);
        bad.body = "bytes of " + *bad.name;
        bad.checksum = Md5Of("something else");
        docs.push_back(bad);
    }
    // copied.pdf has no embedded body. Its bytes come from the file found through path05, and its
    // checksum is computed on other bytes.
    Doc copied;
    copied.name = "copied.pdf";
    copied.id = "id-copied";
    copied.path05 = "/0000/1/copied.pdf";
    copied.checksum = Md5Of("other bytes");
    docs.push_back(copied);
    Import(WriteXml("digests.xml", R022(docs)));

    // Every document is imported as it came.
    EXPECT_EQ(Documents().size(), docs.size());
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("bad3.pdf"), kAttrFilePath)), "bytes of bad3.pdf");
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("copied.pdf"), kAttrFilePath)), "copied bytes");
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Twelve documents mismatch: bad0 to bad10 and copied.pdf. The box lists the first ten and
    // adds "… и ещё 2" for the remaining two, while the log names every one of them.
    std::wstring expected = kImportDigestMismatch;
    for (int i = 0; i < 10; ++i)
        expected += L"\nДокумент «bad" + std::to_wstring(i) + L".pdf»";
    expected += L"\n… и ещё 2";
    EXPECT_EQ(boxes[0].text, expected);
    EXPECT_EQ(boxes[0].flags, MB_ICONWARNING);
    const std::string log = NewLog();
    for (const char* name : {"bad0.pdf", "bad10.pdf", "copied.pdf"})
        EXPECT_NE(log.find(std::string("of document ") + name + " differs from the digest"), std::string::npos) << name;
    EXPECT_EQ(log.find("of document good.pdf differs"), std::string::npos);
    EXPECT_EQ(log.find("of document upper.pdf differs"), std::string::npos);
    EXPECT_TRUE(GrabBox(boxes[0], "import-digest-mismatch.png"));
}

TEST_F(ImportTest, DocumentWithoutCreationDateGetsTheDateOfTheImportAndGoesOutAgain)
{
    // absent.pdf has no date element, empty.pdf an empty one, dated.pdf the default date, and
    // withdrawn.pdf is a deletion without a date.
    Doc absent;
    absent.name = "absent.pdf";
    absent.id = "id-absent";
    absent.date.reset();
    Doc empty;
    empty.name = "empty.pdf";
    empty.id = "id-empty";
    empty.date = "";
    Doc dated;
    dated.name = "dated.pdf";
    dated.id = "id-dated";
    Doc withdrawn;
    withdrawn.name = "withdrawn.pdf";
    withdrawn.id = "id-withdrawn";
    withdrawn.op = "delete";
    withdrawn.date.reset();
    Import(WriteXml("dates.xml", R022({absent, empty, dated, withdrawn})));

    // Today's date is the first 10 characters of GetCurrentDateTime.
    const std::string today = GetCurrentDateTime().substr(0, 10);
    EXPECT_EQ(Attr(DocNamed("absent.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("empty.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("withdrawn.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("dated.pdf"), kAttrCreationDate), "2024-01-02");
    std::vector<RecordedBox> boxes = Boxes();
    // The withdrawn document was not in the dossier: named first, in its own warning.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text.find(L"Документ «withdrawn.pdf»"), std::wstring::npos);
    // Once the warning about the withdrawn document is dropped, the remaining box lists the three
    // documents without a date, in the order they came.
    boxes.erase(boxes.begin());
    EXPECT_EQ(boxes[0].text, kImportDatesFilled + Utf8ToWide(today) +
                                 L":\nДокумент «absent.pdf»\nДокумент «empty.pdf»\nДокумент «withdrawn.pdf»");
    EXPECT_EQ(boxes[0].flags, MB_ICONINFORMATION);
    EXPECT_NE(NewLog().find("WARNING! CreationDate is empty for document absent.pdf, the date of the import " + today),
              std::string::npos);
    EXPECT_TRUE(GrabBox(boxes[0], "import-dates-filled.png"));

    // The next export names all four.
    const std::string exported = ReadBytes(ExportEmbedded("again.xml"));
    for (const char* name : {"absent.pdf", "empty.pdf", "dated.pdf", "withdrawn.pdf"})
        EXPECT_NE(exported.find(std::string("<csdo:DocName>") + name + "</csdo:DocName>"), std::string::npos) << name;
}

// Texts that are not UTF-8 (a file written in windows-1251) are refused, naming the element.
struct Utf8Case {
    const char* name;
    // Breaks one text of the default document.
    std::function<void(Doc&)> change;
    const wchar_t* document;   // how the box names the document
    const wchar_t* element;
};

class ImportUtf8Table : public ImportTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(ImportUtf8Table, TextThatIsNotUtf8IsRefused)
{
    const Utf8Case& c = GetParam();
    Doc d;
    // Each case breaks one text. No document, no substance label and no file below the project
    // must result, and a single stop box names the document and the element.
    c.change(d);
    Import(WriteXml("cp1251.xml", R022({d})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_TRUE(_Substantion.size() <= 1 && MakeSubstanceLabel(_Substantion[0].rec).empty());
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], c.document,
                  std::wstring(L"текст элемента ") + c.element +
                      L" не в кодировке UTF-8 (XML файл должен быть в кодировке "
                      L"UTF-8).");
    EXPECT_TRUE(FilesBelow(project).empty());
}

const std::string kCp1251 = "\xCF\xF0\xE8\xEA\xE0\xE7";   // "Приказ" in windows-1251

// When DocName is broken, the box shows the name as read, with six replacement characters. The
// Substance, ModDocId and ArchivePath cases all point at hcsdo:DrugAttributeEnumText.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportUtf8Table,
    ::testing::Values(
        Utf8Case{"DocName", [](Doc& d) { d.name = kCp1251 + ".pdf"; },
                 L"Документ «\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD.pdf»", L"csdo:DocName"},
        Utf8Case{"DocId", [](Doc& d) { d.id = kCp1251; }, L"Документ № 1", L"csdo:DocId"},
        Utf8Case{"CreationDate", [](Doc& d) { d.date = kCp1251; }, L"Документ «doc.pdf»", L"csdo:DocCreationDate"},
        Utf8Case{"SectionTitle", [](Doc& d) { d.title = kCp1251; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugRegistrationDocName"},
        Utf8Case{"Substance", [](Doc& d) { d.api = kCp1251 + ",Завод"; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"ModDocId", [](Doc& d) { d.modDocId = kCp1251; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"ArchivePath", [](Doc& d) { d.path05 = "/0000/" + kCp1251 + ".pdf"; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"Operation", [](Doc& d) { d.op = kCp1251; }, L"Документ «doc.pdf»", L"hcsdo:OperationAtribute"},
        Utf8Case{"Submission", [](Doc& d) { d.sub = kCp1251; }, L"Документ «doc.pdf»", L"hcsdo:SubmissionSequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, TwoNamesInWindows1251NeverBecomeOne)
{
    // Read as replacement characters both would be "??????.pdf" in one folder.
    Doc a;
    // Two names whose bytes differ. Neither document is imported and no file is written.
    a.name = "\xCF\xF0\xE8\xEA\xE0\xE7.pdf";   // "Приказ"
    Doc b;
    b.name = "\xCF\xF0\xE8\xEC\xE5\xF0.pdf";   // "Пример"
    b.id = "id-2";
    Import(WriteXml("cp1251.xml", R022({a, b})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_TRUE(FilesBelow(project).empty());
}

TEST_F(ImportTest, WrappedBodiesAreDecodedWithTheirBlanksSkipped)
{
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(11);
    // 700 * 1024 + 1 makes 716801 random bytes.
    std::string large(700 * 1024 + 1, '\0');   // wrapped text over more than one piece
    for (char& c : large)
        c = static_cast<char>(random());
    Doc wrapped;
    wrapped.name = "wrapped.pdf";
    wrapped.id = "id-wrapped";
    // The body is wrapped base64, and the checksum is computed on the raw bytes, so the import
    // must put them back together exactly.
    wrapped.bodyText = Wrapped(B64(large));
    wrapped.checksum = Md5Of(large);
    Doc blanks;
    blanks.name = "blanks.pdf";
    blanks.id = "id-blanks";
    // Blanks around a valid group are skipped; the body decodes to "ABC".
    blanks.bodyText = "  \t QUJD \n ";
    // An entity keeps the body in the parser's hands: decoded from there, the same way.
    Doc parsed;
    parsed.name = "parsed.pdf";
    parsed.id = "id-parsed";
    // &#10; is a newline character reference. Together with the blanks after it, the body must
    // still decode to "ABCEFG".
    parsed.bodyText = "QUJD&#10;  RUZH\n";
    Import(WriteXml("wrapped.xml", R022({wrapped, blanks, parsed})));
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    // Compared with == inside EXPECT_TRUE, so a failure does not print the 700 KB body.
    EXPECT_TRUE(ReadBytes(project / Attr(DocNamed("wrapped.pdf"), kAttrFilePath)) == large);
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("blanks.pdf"), kAttrFilePath)), "ABC");
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("parsed.pdf"), kAttrFilePath)), "ABCEFG");

    // The alphabet and the padding are as strict as ever.
    for (const std::string& text :
         {std::string("QU J\nD="), std::string("QUI=\nQUJD"), std::string("QU*D"), std::string(" QUJ ")}) {
        // The project name comes from the text's size and the code of its second character. For
        // example, "QU J\nD=" is 7 long with 'U' as 85, giving "bad785", so each of the four texts
        // starts in a project of its own.
        NewProject("bad" + std::to_string(text.size()) + std::to_string(text[1]));
        Doc bad;
        bad.bodyText = text;
        Import(WriteXml("bad.xml", R022({bad})));
        EXPECT_TRUE(Documents().empty()) << text;
        ASSERT_EQ(Boxes().size(), 1u) << text;
        ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", L"не является текстом base64");
    }
}

// Outside text in a message is quoted by its start only: a huge text never reaches a window.
TEST_F(ImportTest, LongTextsAreQuotedShortInEveryBox)
{
    // 1 << 20 makes 1048576 characters, far more than any box quotes.
    const std::string huge(1 << 20, 'x');
    struct LongCase {
        // The name of the saved picture, the builder of the XML, and the answer given to any
        // question box.
        const char* artifact;
        std::function<std::string()> xml;
        int answer;
    };
    const LongCase cases[] = {
        {"import-long-name.png",
         [&] {
             Doc d;
             d.name = huge + "/.pdf";
             return R022({d});
         },
         IDOK},
        {"import-long-path.png",
         [&] {
             Doc d;
             d.path05 = "/../" + huge;
             return R022({d});
         },
         IDOK},
        {"import-long-submission.png",
         [&] {
             Doc d;
             d.sub = huge;
             return R022({d});
         },
         IDOK},
        {"import-long-identifier.png",
         [&] {
             // A deletion with an identifier of that huge size. The question it raises is answered
             // with IDNO.
             Doc d;
             d.op = "delete";
             d.code = "77777";
             d.id = huge;
             return R022({d});
         },
         IDNO},
        {"import-long-header.png",
         [&] { return R022({Doc{}}, "<hcsdo:ApplicationId>" + huge + "</hcsdo:ApplicationId>"); }, IDOK},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.artifact);
        NewProject(c.artifact);
        services.Answer(c.answer);
        Import(WriteXml("long.xml", c.xml()));
        const std::vector<RecordedBox> boxes = Boxes();
        const RecordedBox* quoting = nullptr;
        for (const RecordedBox& b : boxes) {
            // Every box must stay under twice kQuoteChars plus 200 characters, and a failure
            // prints only the first 300. The box that quotes the text is found by "xxx" followed
            // by an ellipsis.
            EXPECT_LT(b.text.size(), 2 * kQuoteChars + 200) << WideToUtf8(b.text.substr(0, 300));
            if (b.text.find(L"xxx\u2026") != std::wstring::npos)
                quoting = &b;
        }
        ASSERT_NE(quoting, nullptr);
        EXPECT_TRUE(GrabBox(*quoting, c.artifact));
    }
}

TEST(ImportFolder, FolderOfTheXmlFile)
{
    // The folder comes back with a trailing slash and a doubled slash collapsed. A file at the
    // root, and a bare name, both give "/".
    EXPECT_EQ(ImportXmlFolder(L"/a/b/x.xml"), L"/a/b/");
    EXPECT_EQ(ImportXmlFolder(L"/a/b//x.xml"), L"/a/b/");
    EXPECT_EQ(ImportXmlFolder(L"/x.xml"), L"/");
    EXPECT_EQ(ImportXmlFolder(L"x.xml"), L"/");
}

}   // namespace
