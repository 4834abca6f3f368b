#pragma once
// A stored project with a small dossier written by hand, its document files, the recording
// window services, and helpers to run the export commands and read what they wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "support/EventWait.h"
#include "windowservices/FileDialogs.h"

namespace exporttest {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every "\n" of a text written by hand becomes CR LF, as the export writes it.
inline std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

inline std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The entries of an archive in their order, and the content of each file entry.
struct ArchiveEntry {
    std::string name;
    std::string content;
};
inline std::vector<ArchiveEntry> ReadArchive(const fs::path& path)
{
    std::vector<ArchiveEntry> entries;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!za) {
        ADD_FAILURE() << "cannot open " << path << " (" << error << ")";
        return entries;
    }
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        ArchiveEntry entry;
        entry.name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
            entry.content.resize(st.size);
            if (st.size > 0) {
                EXPECT_EQ(zip_fread(f, entry.content.data(), st.size), static_cast<zip_int64_t>(st.size));
            }
            zip_fclose(f);
        }
        entries.push_back(std::move(entry));
    }
    zip_close(za);
    return entries;
}

// The files of the small dossier below.
inline const std::string kLetter = "%PDF-1.4\nletter\n";
inline const std::string kForm = std::string("%PDF-1.4\nform\0\0", 15);   // ends in zero bytes
inline const std::string kReport = "x";

// Two submissions, so only the documents of 0001 and those without a number go out; a
// withdrawn document; names with "&", "<" and Cyrillic letters; an empty file; and three
// documents that are not exported (another submission, no code, the withdrawn copy that keeps
// a replaced document's former file for an earlier submission).
inline const char* kDossier = R"(<root name="Регистрационное Досье">
  <modul name="Модуль 1">
    <Item code="1001" name="1.0 Сопроводительное письмо">
      <_Document FileInd="1" DocId="id-0" FileName="old.pdf" code="1001" CreationDate="2024-01-01" SubSequence="0000" OperationAtt="new" extention="pdf" FilePath="0000/old.pdf"/>
      <_Document FileInd="1" DocId="id-1" FileName="A&amp;B &lt;письмо&gt;.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" OperationAtt="new" extention="pdf" FilePath="0001/A&amp;B &lt;письмо&gt;.pdf"/>
    </Item>
  </modul>
  <modul name="Модуль 3">
    <Item code="12001" name="3.2.S.1.1 Номенклатура">
      <_Document FileName="form.pdf" code="12001" CreationDate="2024-03-06" SubSequence="0001" OperationAtt="append" extention="pdf" FilePath="sub/form.pdf" API="Парацетамол,Фарм" ModDocId="m-7"/>
      <_Document FileInd="0" DocId="id-3" FileName="withdrawn.pdf" code="12001" CreationDate="2024-03-01" SubSequence="0001" OperationAtt="delete" extention="pdf" FilePath="old/withdrawn.pdf"/>
    </Item>
  </modul>
  <modul name="Приложения">
    <Item code="20001" name="Прочие документы">
      <_Document DocId="id-4" FileName="2_Отчёт.pdf" code="20001" CreationDate="2024-03-07" extention="pdf" FilePath="2_Отчёт.pdf" SOLVENT="Вода,Завод"/>
      <_Document DocId="id-5" FileName="empty.pdf" code="20001" CreationDate="2024-03-08" OperationAtt="new" extention="pdf" FilePath="empty.pdf">
        <_Document FileInd="1" DocId="id-7" FileName="former.pdf" code="20001" CreationDate="" SubSequence="0001" OperationAtt="delete" extention="pdf" FilePath="0000/old.pdf"/>
      </_Document>
      <_Document DocId="id-6" FileName="nocode.pdf" CreationDate="2024-03-08" extention="pdf" FilePath="empty.pdf"/>
    </Item>
  </modul>
</root>)";

inline void SetSubstance(SubstanceEntry& e, int number, const wchar_t* name, const wchar_t* producer)
{
    e.rec.Number = number;
    WideToField(e.rec.Name, std::size(e.rec.Name), name);
    WideToField(e.rec.Producer, std::size(e.rec.Producer), producer);
}

class ExportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProjectState();
        _ProjectXML.Clear();
        _break_background_thread = false;
        SetFileDialogResponder({});
        // The log's folder is fixed by the first text of the run: here, not while a test has
        // moved the temporary folder.
        TraceText("");
        std::string tmpl = WideToUtf8(GetTempFolder()) + "export-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        project = base / "project";
        out = base / "out";
        fs::create_directories(project);
        fs::create_directories(out);

        _ProjectCreated = true;
        _ProjectSaved = 1;
        _ProjectFolder = Utf8ToWide(project.string() + "/");
        _ProjectPath = _ProjectFolder + L"project.PRD";
        std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
        std::strcpy(_newDocInfo.EDocDateTime, "2024-03-05T10:20:30");
        _newDocInfo.ReferenceState = 2;     // KZ
        _newDocInfo.RegistrationKind = 1;   // "02"
        _Submissions.assign(2, TSubmission{});
        _Submissions[1].Number = 1;
        _Substantion.assign(2, SubstanceEntry{});
        SetSubstance(_Substantion[0], 1, L"Парацетамол", L"Фарм");
        SetSubstance(_Substantion[1], 2, L"Ибупрофен", L"Фарм");
        _Solvent.assign(1, SubstanceEntry{});
        SetSubstance(_Solvent[0], 1, L"Вода", L"Завод");
        _ExportMode = 0;

        WriteFile(project / "0000/old.pdf", "old submission");
        WriteFile(project / "0001/A&B <письмо>.pdf", kLetter);
        WriteFile(project / "sub/form.pdf", kForm);
        WriteFile(project / "2_Отчёт.pdf", kReport);
        WriteFile(project / "empty.pdf", "");
        LoadDossier(kDossier);
    }

    void TearDown() override
    {
        SetFileDialogResponder({});
        _break_background_thread = false;
        std::error_code ec;
        fs::remove_all(base, ec);
        ResetProjectState();
        _ProjectXML.Clear();
        _Substantion.clear();
        _Solvent.clear();
        _ExportMode = 1;
    }

    void LoadDossier(const char* xml)
    {
        ASSERT_EQ(_ProjectXML.Parse(xml), tinyxml2::XML_SUCCESS) << _ProjectXML.ErrorStr();
    }

    tinyxml2::XMLElement* Document(const char* fileName)
    {
        for (tinyxml2::XMLElement* e = _ProjectXML.FirstChildElement(); e;) {
            if (IsTag(e, kTagDocument) && e->Attribute(kAttrFileName, fileName))
                return e;
            if (tinyxml2::XMLElement* child = e->FirstChildElement()) {
                e = child;
                continue;
            }
            while (e && !e->NextSiblingElement())
                e = e->Parent() ? e->Parent()->ToElement() : nullptr;
            if (e)
                e = e->NextSiblingElement();
        }
        return nullptr;
    }

    // Runs an export command with path as the user's choice and waits for its job to end.
    void RunCommand(void (*command)(), const std::wstring& path)
    {
        SetFileDialogResponder([this, path](const FileDialogRequest& request) {
            requests.push_back(request);
            FileDialogResult result;
            result.accepted = true;
            result.paths = {path};
            return result;
        });
        command();
        ASSERT_TRUE(WaitWithEvents([] { return !_background_thread_active.load(); }));
    }
    void RunXml(const fs::path& target)
    {
        _ExportMode = 0;
        RunCommand(ExportXMLCommand, Utf8ToWide(target.string()));
    }
    void RunZip(const fs::path& target)
    {
        _ExportMode = 1;
        RunCommand(ExportZIPCommand, Utf8ToWide(target.string()));
    }

    // Work folders of ZIP exports still lying in the temporary folder.
    static std::vector<std::string> WorkFolders()
    {
        std::vector<std::string> left;
        for (const std::string& name : Names(WideToUtf8(GetTempFolder())))
            if (name.rfind("TF", 0) == 0)
                left.push_back(name);
        return left;
    }

    std::vector<RecordedBox> Boxes()
    {
        std::lock_guard lock(services.mutex);
        return services.boxes;
    }

    RecordingServices services;
    fs::path base, project, out;
    std::vector<FileDialogRequest> requests;
};

}   // namespace exporttest
