// The R.022 import's header: the medicine and application the file is about, read before its
// documents; and the reading conventions of the imported document's elements.
#include "exchange/import/Import.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "dossier/ProjectState.h"
#include "exchange/ExportXML.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// ImportDocInfo accepts this root either as the element it is given or as that element's direct
// child, and only with this exact prefix.
constexpr const char* kRootName = "doc:DrugRegistrationDocDossierContentDetails";
constexpr const char* kDocDetails = "hccdo:RegistrationDossierDocDetails";

// Compares the full qualified name, prefix included; an element without a name never matches.
bool NameIs(const XMLElement* e, const char* name) { return e->Name() && std::strcmp(e->Name(), name) == 0; }

// Whether the element has the name apart from its namespace prefix (the part before ':').
bool LocalNameIs(const XMLElement* e, const char* name)
{
    const char* full = e ? e->Name() : nullptr;
    if (!full)
        return false;
    // Each side drops everything up to its first colon, and a name without one is compared whole:
    // "x:Foo" and "doc:Foo" both become "Foo" and match.
    const char* colon = std::strchr(full, ':');
    const char* wanted = std::strchr(name, ':');
    return std::strcmp(colon ? colon + 1 : full, wanted ? wanted + 1 : name) == 0;
}

// A file whose elements carry other namespace prefixes than the ones the import reads.
std::wstring OtherPrefixReason(const XMLElement* found, const char* expected, bool root)
{
    // Used only when the exact prefixed name was not found but the local name was, so the user
    // learns that just the prefix differs.
    return std::wstring(L"префиксы пространств имён в XML не те, что ожидаются: ") +
           (root ? L"корневой элемент " : L"элемент ") + Utf8ToWide(found->Name()) + L", а ожидается " +
           Utf8ToWide(expected) + L".";
}

// UTF-16 units of a wide text (characters beyond the basic plane take two).
std::size_t Utf16Units(const std::wstring& text)
{
    // A wchar_t at 0x10000 or above counts two units and any other counts one. So "a" followed by
    // an emoji code point gives 3 units.
    std::size_t units = 0;
    for (wchar_t c : text)
        units += static_cast<std::uint32_t>(c) >= 0x10000 ? 2 : 1;
    return units;
}

// Why the header was refused, for the box after "Ошибка импорта данных о документе из XML!".
struct HeaderRefusal {
    // May be null. Only the first refusal's text is kept, because later calls find reason no
    // longer empty.
    std::wstring* reason;
    bool operator()(const char* trace, const std::wstring& why) const
    {
        // The trace is written on every refusal, even when the reason was already set. Some
        // callers pass an empty trace.
        TraceText(trace);
        if (reason && reason->empty())
            *reason = why;
        // Always false, so a caller can write "return refuse(...)".
        return false;
    }
};

std::wstring NoText(const XMLElement* e) { return L"в элементе " + Utf8ToWide(e->Name()) + L" нет текста."; }

// One header element's text; an element without text, or with a text that is not UTF-8, fails
// the header.
bool HeaderText(const XMLElement* e, const char* failure, std::optional<std::string>& text, const HeaderRefusal& refuse)
{
    // A missing text and a text that is not UTF-8 give different messages under the same trace.
    text = ImportElementText(e);
    if (!text)
        return refuse(failure, NoText(e));
    if (!IsValidUtf8(*text))
        return refuse(failure, L"текст элемента " + Utf8ToWide(e->Name()) +
                                   L" не в кодировке UTF-8 (XML файл должен быть в кодировке UTF-8).");
    return true;
}

// emptyAllowed: an element without any child is the empty text, as the export writes an empty field.
bool HeaderField(const XMLElement* e, const char* failure, char* field, std::size_t size, const HeaderRefusal& refuse,
                 bool emptyAllowed = false)
{
    std::optional<std::string> text;
    // Only an element with no child at all counts as empty. One holding just a comment still goes
    // through HeaderText and is refused.
    if (emptyAllowed && !e->FirstChild())
        text = std::string();
    else if (!HeaderText(e, failure, text, refuse))
        return false;
    // size counts the terminating zero. With size 37, a text of 36 bytes fits and one of 37 is
    // refused.
    if (text->size() >= size) {
        TraceFormat("%s is too long for its field\n", e->Name());
        return refuse(failure, L"текст элемента " + Utf8ToWide(e->Name()) + L" длиннее " + std::to_wstring(size - 1) +
                                   L" байт: «" + QuoteForMessage(*text) + L"».");
    }
    // Zeroing the whole field first leaves it zero-terminated, with no bytes left over from an
    // earlier import.
    std::memset(field, 0, size);
    std::memcpy(field, text->data(), text->size());
    return true;
}

}   // namespace

std::optional<std::string> ImportElementText(const XMLElement* e)
{
    if (!e)
        return std::nullopt;
    // Leading comments are skipped. The first other child must be text, so a child element makes
    // the result empty, not its text.
    const XMLNode* n = e->FirstChild();
    while (n && n->ToComment())
        n = n->NextSibling();
    if (!n || !n->ToText())
        return std::nullopt;
    const char* value = n->Value();
    // A text node without a value reads as the empty string.
    return std::string(value ? value : "");
}

const char* ImportFirstChildValue(const XMLElement* e)
{
    // Unlike ImportElementText, this skips no comments. It returns the value of whatever child
    // comes first, which for an element child is its name.
    const XMLNode* n = e ? e->FirstChild() : nullptr;
    return n ? n->Value() : nullptr;
}

// element is in and out. On success it points to the first RegistrationDossierDocDetails, where
// reading the documents goes on. Header fields are written into _newDocInfo as they are met, so a
// refused header may leave some of them set.
bool ImportDocInfo(XMLElement*& element, std::wstring* reason)
{
    const HeaderRefusal refuse{reason};
    TraceText("ImportDocInfo>>>>\n");
    if (!element)
        return refuse("cur = NULL!\n", L"в XML файле нет элементов.");
    XMLElement* root = NameIs(element, kRootName) ? element : element->FirstChildElement(kRootName);
    if (!root) {
        // Neither the given element nor its children carry the exact root name. They are searched
        // by local name only to choose the message.
        const XMLElement* other = LocalNameIs(element, kRootName) ? element : nullptr;
        for (const XMLElement* c = element->FirstChildElement(); c && !other; c = c->NextSiblingElement())
            if (LocalNameIs(c, kRootName))
                other = c;
        return refuse("cannot find doc:DrugRegistrationDocDossierContentDetails\n",
                      other ? OtherPrefixReason(other, kRootName, true)
                            : L"нет корневого элемента doc:DrugRegistrationDocDossierContentDetails.");
    }
    // Children are read in file order up to the first document. Header elements after it are never
    // read, and unknown elements are passed over without a word.
    for (XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        TraceFormatW(L"DocDetails: <%s>\n", Utf8ToWide(e->Name()).c_str());
        if (NameIs(e, kDocDetails)) {
            TraceText("HAS FOUND hccdo:RegistrationDossierDocDetails\n");
            element = e;
            return true;
        }
        if (NameIs(e, "csdo:UnifiedCountryCode")) {
            TraceText("csdo:UnifiedCountryCode\n");
            std::optional<std::string> code;
            if (!HeaderText(e, "Cannot read csdo:UnifiedCountryCode TEXT!\n", code, refuse))
                return false;
            TraceFormat("\t\t code is %s\n", code->c_str());
            // Only codes that are keys of PCLS_O19 are accepted, and the mapped value becomes the
            // reference state.
            const auto found = PCLS_O19.find(*code);
            if (found == PCLS_O19.end()) {
                TraceFormat("PCLS_O19 doesnt contain %s country!\n", code->c_str());
                return refuse("", L"код страны «" + QuoteForMessage(*code) +
                                      L"» (csdo:UnifiedCountryCode) не из списка RU, BY, KZ, AM, KG.");
            }
            _newDocInfo.ReferenceState = found->second;
        } else if (NameIs(e, "hcsdo:ApplicationId")) {
            TraceText("hcsdo:ApplicationId\n");
            if (!HeaderField(e, "Cannot read ApplicationId!\n", _newDocInfo.ApplicationId,
                             sizeof _newDocInfo.ApplicationId, refuse))
                return false;
        } else if (NameIs(e, "hcsdo:RegistrationKindCode")) {
            TraceText("hcsdo:RegistrationKindCode\n");
            std::optional<std::string> text;
            if (!HeaderText(e, "Cannot read hcsdo:RegistrationKindCode value!\n", text, refuse))
                return false;
            // "01" and "1" both give 1 and are stored as 0; "02" is stored as 1. Any other value,
            // including text that SafeAtoi reads as something else, is refused.
            const int n = SafeAtoi(text->c_str());
            if (n != 1 && n != 2) {
                TraceFormat("RegistrationKindCode error value %d \n", n);
                return refuse("", L"вид регистрации «" + QuoteForMessage(*text) +
                                      L"» (hcsdo:RegistrationKindCode) не 01 и не 02.");
            }
            _newDocInfo.RegistrationKind = n - 1;
        } else if (NameIs(e, "hcsdo:DrugTradeName")) {
            std::optional<std::string> text;
            if (!HeaderText(e, "Cannot read hcsdo:DrugTradeName value!\n", text, refuse))
                return false;
            const std::wstring name = Utf8ToWide(*text);
            // The limit is counted in UTF-16 units, one below the field's element count to leave
            // room for the terminator, not in UTF-8 bytes as HeaderField counts.
            if (Utf16Units(name) >= std::size(_newDocInfo.NameTM)) {
                TraceText("hcsdo:DrugTradeName is too long for its field\n");
                return refuse("Cannot read hcsdo:DrugTradeName value!\n",
                              L"торговое наименование (hcsdo:DrugTradeName) длиннее " +
                                  std::to_wstring(std::size(_newDocInfo.NameTM) - 1) + L" знаков: «" +
                                  QuoteForMessage(name) + L"».");
            }
            WideToField(_newDocInfo.NameTM, std::size(_newDocInfo.NameTM), name);
            TraceFormatW(L"NEW NameTM is %s", name.c_str());
        } else if (NameIs(e, "csdo:EDocDateTime")) {
            // The date and the identifier may be written as empty elements.
            if (!HeaderField(e, "Cannot read csdo:EDocDateTime value!\n", _newDocInfo.EDocDateTime,
                             sizeof _newDocInfo.EDocDateTime, refuse, true))
                return false;
        } else if (NameIs(e, "csdo:EDocId")) {
            if (!HeaderField(e, "Cannot read csdo:EDocId value!\n", _newDocInfo.EDocId, sizeof _newDocInfo.EDocId,
                             refuse, true))
                return false;
        }
    }
    // No document was found under its exact name. If one differs only in prefix, that is reported
    // rather than the absence of documents.
    for (const XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement())
        if (LocalNameIs(e, kDocDetails))
            return refuse("DONT MEET a hccdo:RegistrationDossierDocDetails!\n",
                          OtherPrefixReason(e, kDocDetails, false));
    return refuse("DONT MEET a hccdo:RegistrationDossierDocDetails!\n",
                  L"в XML нет ни одного документа (hccdo:RegistrationDossierDocDetails).");
}
