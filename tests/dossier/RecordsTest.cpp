// Project records: the conversion of the older dossier-properties record, a fresh
// submission record, and the project state with its status-bar texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "support/RecordingServices.h"

namespace {

// Writes a UTF-16 text with its terminator into a byte image at an offset, little-endian.
void PutText16(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::u16string& text)
{
    // The loop runs one step past the text to write the terminator. Each unit goes low byte first,
    // so u'A' (0x0041) becomes 0x41, 0x00.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text[i] : u'\0';
        bytes[offset + 2 * i] = static_cast<std::uint8_t>(c & 0xFF);
        bytes[offset + 2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    }
}

// Writes the two's-complement value low byte first; for example, -1 becomes FF FF FF FF.
void PutInt32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
}

void PutNarrow(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text)
{
    // Copies the terminator too, so the field needs size()+1 bytes. The 50-character applicationId
    // takes 51 bytes from offset 5360.
    std::memcpy(bytes.data() + offset, text.c_str(), text.size() + 1);
}

// Stops at the first zero or at capacity, so an unterminated field yields exactly capacity units.
std::u16string Field(const char16_t* field, std::size_t capacity)
{
    std::size_t n = 0;
    while (n < capacity && field[n])
        ++n;
    return {field, n};
}

std::string ReadLog()
{
    std::ifstream in(std::filesystem::path(WideToUtf8(GetTempFolder()) + "Velmora_Log.txt"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 1.0 record as a project file holds it, built byte by byte at its own offsets.
TEST(OlderDossierRecord, ConversionKeepsEveryTextAndNumber)
{
    const std::u16string applicant = u"ООО «Фарм-Ёлка» Applicant";
    const std::u16string caseNumber = u"№ 17/2020-рег";
    const std::u16string caseDate = u"01.02.2020";
    const std::u16string nameTM = u"Препарат® 5 мг";
    const std::u16string certNumber = u"ЛП-000123";
    const std::u16string certDate = u"31.12.2021";
    const std::string dateTime = "2020-02-01T10:11:12";
    const std::string docId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string applicationId(50, 'Z');   // the full narrow field

    // Offsets follow the field sizes. Three ints end at 12. Applicant holds 1024 units, so the
    // next field starts at 12+2048=2060. CaseNumber holds 256 units (ending at 2572), CaseDate 32
    // (2636), NameTM 1024 (4684), CertNumber 256 (5196) and CertDate 32 (5260). Then come a 4-byte
    // int, 48-byte EDocDateTime and 48-byte EDocId.
    std::vector<std::uint8_t> bytes(sizeof(TNewDoc_1_0), 0xCD);   // no zero filling to lean on
    PutInt32(bytes, 0, 1);
    PutInt32(bytes, 4, 4);
    PutInt32(bytes, 8, 1);
    PutText16(bytes, 12, applicant);
    PutText16(bytes, 2060, caseNumber);
    PutText16(bytes, 2572, caseDate);
    PutText16(bytes, 2636, nameTM);
    PutText16(bytes, 4684, certNumber);
    PutText16(bytes, 5196, certDate);
    // The substance count sits in the int at 5260, after the last wide field.
    PutInt32(bytes, 5260, 3);
    PutNarrow(bytes, 5264, dateTime);
    PutNarrow(bytes, 5312, docId);
    PutNarrow(bytes, 5360, applicationId);

    TNewDoc_1_0 older;
    std::memcpy(&older, bytes.data(), sizeof older);
    TNewDoc current;
    std::memset(&current, 0, sizeof current);
    // A sentinel value, used to show that the conversion does not touch nSolvents.
    current.nSolvents = 77;

    TraceText("");
    // The log size is taken after the trace, so only what the conversion writes is compared.
    const std::size_t logMark = ReadLog().size();
    CopyTNewCol_1_0(older, current);
    EXPECT_EQ(ReadLog().substr(logMark), "CopyTNewCol_1_0\n");

    EXPECT_EQ(current.RegistrationKind, 1);
    EXPECT_EQ(current.ReferenceState, 4);
    EXPECT_EQ(current.OtherStates, 1);
    EXPECT_EQ(current.nSubstantions, 3);
    EXPECT_EQ(current.nSolvents, 77) << "the conversion leaves nSolvents to the loader";
    EXPECT_EQ(Field(current.Applicant, 1024), applicant);
    EXPECT_EQ(Field(current.CaseNumber, 256), caseNumber);
    EXPECT_EQ(Field(current.CaseDate, 32), caseDate);
    EXPECT_EQ(Field(current.NameTM, 1024), nameTM);
    EXPECT_EQ(Field(current.CertNumber, 256), certNumber);
    EXPECT_EQ(Field(current.CertDate, 32), certDate);
    EXPECT_STREQ(current.EDocDateTime, dateTime.c_str());
    EXPECT_STREQ(current.EDocId, docId.c_str());
    EXPECT_EQ(std::string(current.ApplicationId), applicationId);
}

// Texts that fill their fields without a terminator are cut inside the capacity.
TEST(OlderDossierRecord, UnterminatedFieldsStayWithinCapacity)
{
    TNewDoc_1_0 older;
    std::memset(&older, 0, sizeof older);
    // Every unit is filled with no terminator, to test cutting at capacity.
    for (char16_t& c : older.CaseDate)
        c = u'Д';
    for (char16_t& c : older.Applicant)
        c = u'Я';
    for (char16_t& c : older.CertDate)
        c = u'7';
    // A sentinel value, used to show that a terminator is not written past a full field.
    older.nSubstantions = 0x01020304;
    std::memset(older.EDocId, 'q', sizeof older.EDocId);
    std::memset(older.ApplicationId, 'w', sizeof older.ApplicationId);

    TNewDoc current;
    // The target is filled with 0xEE, so anything the conversion skips stays visible.
    std::memset(&current, 0xEE, sizeof current);
    CopyTNewCol_1_0(older, current);

    // A 32-unit field keeps 31 units and puts the terminator in the last slot.
    EXPECT_EQ(Field(current.CaseDate, 32), std::u16string(31, u'Д'));
    EXPECT_EQ(current.CaseDate[31], u'\0');
    EXPECT_EQ(Field(current.Applicant, 1024), std::u16string(1023, u'Я'));
    // The 48-byte EDocId keeps 47 bytes plus a terminator. ApplicationId keeps all 50 bytes and
    // has its terminator at index 50.
    EXPECT_EQ(std::string(current.EDocId, 47), std::string(47, 'q'));
    EXPECT_EQ(current.EDocId[47], '\0');
    EXPECT_EQ(std::string(current.ApplicationId, 50), std::string(50, 'w'));
    EXPECT_EQ(current.ApplicationId[50], '\0');
    EXPECT_EQ(Field(current.CertDate, 32), std::u16string(31, u'7'));
    // What lies behind a full field is not overwritten by its terminator.
    EXPECT_EQ(current.nSubstantions, 0x01020304);
    // nSolvents and padding keep the 0xEE fill, so the conversion writes neither.
    EXPECT_EQ(current.nSolvents, static_cast<std::int32_t>(0xEEEEEEEE));
    EXPECT_EQ(current.padding, 0xEE);
}

TEST(SubmissionRecord, InitSubmissionIsAllZero)
{
    TSubmission rec;
    std::memset(&rec, 0xAB, sizeof rec);
    // Starts from 0xAB bytes, so every byte that stays nonzero is caught. The same record is
    // returned by reference.
    TSubmission& result = InitSubmission(rec);
    EXPECT_EQ(&result, &rec);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&rec);
    for (std::size_t i = 0; i < sizeof rec; ++i)
        ASSERT_EQ(raw[i], 0u) << "byte " << i;
    EXPECT_EQ(rec.Number, 0);
    EXPECT_EQ(rec.Closed, 0);
}

// Back to the state at program start, whatever a project left behind.
TEST(ProjectStateGlobals, ResetGivesTheStartState)
{
    // Every global is given a non-start value, so that each one is checked by the reset.
    _Submissions.assign(3, TSubmission{});
    _Substantion.resize(2);
    _Solvent.resize(1);
    _ProjectCreated = true;
    _ProjectSaved = 1;
    _ProjectPath = L"/p/x.PRD";
    _ProjectFolder = L"/p/";
    // Filled with 0x5A, so that any byte the reset skips stays nonzero.
    std::memset(&_newDocInfo, 0x5A, sizeof _newDocInfo);
    _NFiles = -1;
    SetCurrentSubmission(2);
    _curOperationAtt = L"replace";

    ResetProjectState();

    EXPECT_TRUE(_Submissions.empty());
    EXPECT_TRUE(_Substantion.empty());
    EXPECT_TRUE(_Solvent.empty());
    EXPECT_FALSE(_ProjectCreated);
    EXPECT_EQ(_ProjectSaved, -1);
    EXPECT_TRUE(_ProjectPath.empty());
    EXPECT_TRUE(_ProjectFolder.empty());
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&_newDocInfo);
    for (std::size_t i = 0; i < sizeof _newDocInfo; ++i)
        ASSERT_EQ(raw[i], 0u) << "byte " << i;
    EXPECT_EQ(_NFiles, 0);
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_curSubSequence, L"0000");
    EXPECT_EQ(_curOperationAtt, L"new");
}

TEST(ProjectStateGlobals, CurrentSubmissionNumberAndText)
{
    struct Case {
        int number;
        const wchar_t* text;
    };
    // Numbers are zero-padded to four digits, and longer ones are kept whole, as 12345 shows.
    const Case cases[] = {{0, L"0000"}, {7, L"0007"}, {42, L"0042"}, {9999, L"9999"}, {12345, L"12345"}};
    for (const Case& c : cases) {
        SetCurrentSubmission(c.number);
        EXPECT_EQ(_curSubSequenceInt, c.number);
        EXPECT_EQ(_curSubSequence, c.text);
    }
    // Put back to 0, so that later tests start from the start state.
    SetCurrentSubmission(0);
}

TEST(ProjectStateGlobals, ModifiedMarkAndFileCountOnTheStatusBar)
{
    // Records every status-bar call as text for the comparison below.
    RecordingServices services;
    _ProjectSaved = 1;
    MarkProjectModified();
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Изменено");

    // Negative and zero counts are shown as plain numbers too, for example "-1".
    for (int files : {0, 17, -1}) {
        _NFiles = files;
        ShowFilesCount();
        EXPECT_EQ(services.status[SB_PART_FILES], std::to_wstring(files));
    }
    // In the recorded calls SB_PART_STATE appears as part 4 and SB_PART_FILES as part 1.
    EXPECT_EQ(services.calls,
              (std::vector<std::wstring>{L"status 4 Изменено", L"status 1 0", L"status 1 17", L"status 1 -1"}));
    // Clears the globals set here, so that later tests start from the start state.
    ResetProjectState();
}

}   // namespace
