// The built-in XML templates: bytes, first line, outline and attribute order.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "resources/EmbeddedResources.h"

using tinyxml2::XMLAttribute;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

constexpr std::string_view kFirstLine = "<?version = '1.0' enconding = 'utf-8'?>";

// Element pointers point into the XMLDocument they came from and are usable only while that
// document lives. ParsedTemplate keeps the document and its list side by side for this reason.
struct ElementInfo {
    const XMLElement* element;
    int depth;   // 0 for root
};

// Pre-order list of every element with its depth below the first element.
std::vector<ElementInfo> Flatten(const XMLDocument& doc)
{
    // Walks the tree with an explicit stack. Children are gathered first and then pushed in
    // reverse, so the first child is popped next and the output is in document order. Example:
    // root with children A and B, where A holds C, gives root(0), A(1), C(2), B(1). Only the
    // document's first element and what lies below it are listed. A document with no element gives
    // an empty list.
    std::vector<ElementInfo> out;
    std::vector<ElementInfo> stack;
    if (const XMLElement* root = doc.FirstChildElement())
        stack.push_back({root, 0});
    while (!stack.empty()) {
        ElementInfo cur = stack.back();
        stack.pop_back();
        out.push_back(cur);
        std::vector<ElementInfo> children;
        for (const XMLElement* c = cur.element->FirstChildElement(); c; c = c->NextSiblingElement())
            children.push_back({c, cur.depth + 1});
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(*it);
    }
    return out;
}

// Returns names in the order tinyxml2 keeps them, which is the order they were parsed. The
// attribute-order checks compare these vectors directly.
std::vector<std::string> AttributeNames(const XMLElement* e)
{
    std::vector<std::string> names;
    for (const XMLAttribute* a = e->FirstAttribute(); a; a = a->Next())
        names.push_back(a->Name());
    return names;
}

// Null or any length other than 5 gives false, and each byte must be an ASCII digit. "01001"
// passes, while "1001" and "0100a" fail.
bool IsFiveDigits(const char* s)
{
    if (!s || std::strlen(s) != 5)
        return false;
    for (int i = 0; i < 5; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s)
{
    // Decodes one sequence per pass. The lead byte's top bits give the number of continuation
    // bytes, and its low bits seed the code point.
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int extra;
        unsigned cp;
        // ASCII bytes stand alone and need no further checks.
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else
            return false;
        // Makes sure all continuation bytes lie inside the view before any is read. A sequence cut
        // off at the end makes the check fail.
        if (i + extra >= s.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            // Each continuation byte must have the form 10xxxxxx, and it adds its six low bits.
            // Example: C3 A9 seeds 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80
            // and is accepted.
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Gives the smallest code point each length may encode. Shorter encodings of a small value
        // fall below it: C0 80 decodes to 0, which is below 0x80, so it is rejected.
        static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Skips the lead byte plus its continuation bytes.
        i += extra + 1;
    }
    return true;
}

// Splits only on the two-byte CRLF sequence. A final CRLF does not yield an empty last line,
// because the loop ends once start reaches the size. Empty input gives no lines, and two CRLFs in
// a row give an empty view. The views point into the given bytes.
std::vector<std::string_view> SplitCrlfLines(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Loads one embedded resource and parses it. elements is filled only when parsing succeeds, so
// each test asserts parseError before using it. Otherwise lookups just find nothing.
class ParsedTemplate {
public:
    explicit ParsedTemplate(int id) : bytes(FindBinResource(id))
    {
        // Parses with an explicit length, so the resource needs no terminating NUL.
        parseError = doc.Parse(bytes.data(), bytes.size());
        if (parseError == tinyxml2::XML_SUCCESS)
            elements = Flatten(doc);
    }
    std::string_view bytes;
    XMLDocument doc;
    tinyxml2::XMLError parseError;
    std::vector<ElementInfo> elements;

    // Scans in document order and returns the first Item whose code equals the argument.
    // tinyxml2's two-argument Attribute returns non-null only on a value match. Returns nullptr
    // when nothing matches.
    const XMLElement* ItemByCode(const char* code) const
    {
        for (const ElementInfo& info : elements)
            if (std::strcmp(info.element->Name(), "Item") == 0 && info.element->Attribute("code", code))
                return info.element;
        return nullptr;
    }
    // Like ItemByCode, but it matches the whole name attribute of a modul. A prefix or a fragment
    // finds nothing.
    const XMLElement* ModulByName(const char* name) const
    {
        for (const ElementInfo& info : elements)
            if (std::strcmp(info.element->Name(), "modul") == 0 && info.element->Attribute("name", name))
                return info.element;
        return nullptr;
    }
};

// ---- Form of all three templates -----------------------------------------

class TemplateForm : public ::testing::TestWithParam<int> {};

TEST_P(TemplateForm, BytesFirstLineAndLineEnds)
{
    ParsedTemplate t(GetParam());
    ASSERT_FALSE(t.bytes.empty());
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS) << t.doc.ErrorStr();

    // Only the first byte is checked. 0xEF is the first byte of the UTF-8 byte-order mark.
    EXPECT_NE(static_cast<unsigned char>(t.bytes[0]), 0xEF) << "no byte-order mark";
    EXPECT_TRUE(IsValidUtf8(t.bytes));
    // Guards the substring below, so a short file fails with a clear message.
    ASSERT_GE(t.bytes.size(), kFirstLine.size() + 2);
    EXPECT_EQ(t.bytes.substr(0, kFirstLine.size() + 2), std::string(kFirstLine) + "\r\n");
    // Each LF must follow a CR and each CR must precede an LF, so line ends are CRLF only. ASSERT
    // stops at the first bad byte and reports its offset.
    for (std::size_t i = 0; i < t.bytes.size(); ++i) {
        if (t.bytes[i] == '\n') {
            ASSERT_TRUE(i > 0 && t.bytes[i - 1] == '\r') << "bare LF at byte " << i;
        }
        if (t.bytes[i] == '\r') {
            ASSERT_TRUE(i + 1 < t.bytes.size() && t.bytes[i + 1] == '\n') << "bare CR at byte " << i;
        }
        ASSERT_NE(t.bytes[i], '\t') << "indentation by blanks only";
    }

    // The processing instruction survives parsing as a declaration with its text.
    const tinyxml2::XMLDeclaration* decl = t.doc.FirstChild() ? t.doc.FirstChild()->ToDeclaration() : nullptr;
    // tinyxml2 reads a leading <?…?> as an XMLDeclaration whose Value is the text between the
    // markers, kept as written.
    ASSERT_NE(decl, nullptr);
    EXPECT_STREQ(decl->Value(), "version = '1.0' enconding = 'utf-8'");

    const XMLElement* root = t.doc.FirstChildElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name(), "root");
    // The root carries no attributes and is the only top-level element.
    EXPECT_EQ(root->FirstAttribute(), nullptr);
    EXPECT_EQ(root->NextSiblingElement(), nullptr);
}

TEST_P(TemplateForm, AttributeOrderAndItemsWrittenWithClosingTag)
{
    ParsedTemplate t(GetParam());
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    for (const ElementInfo& info : t.elements) {
        const XMLElement* e = info.element;
        const std::vector<std::string> names = AttributeNames(e);
        // The root was already checked in BytesFirstLineAndLineEnds, so depth 0 is skipped here.
        if (info.depth == 0)
            continue;
        // An Item must have exactly code then name, and no child node at all, not even text.
        if (std::strcmp(e->Name(), "Item") == 0) {
            EXPECT_EQ(names, (std::vector<std::string>{"code", "name"})) << e->Attribute("code");
            EXPECT_EQ(e->FirstChild(), nullptr) << e->Attribute("code");
        } else {
            // Any element that is neither the root nor an Item must be a modul. ASSERT ends the
            // test at the first other tag.
            ASSERT_STREQ(e->Name(), "modul");
            // A modul with two attributes must be name then code. Any other count must be name
            // alone, so zero or three attributes fail.
            if (names.size() == 2) {
                EXPECT_EQ(names, (std::vector<std::string>{"name", "code"})) << e->Attribute("name");
            } else {
                EXPECT_EQ(names, std::vector<std::string>{"name"}) << e->Attribute("name");
            }
        }
    }
    // Every Item line has the written form <Item code='…' name='…'></Item>.
    int itemLines = 0;
    // tinyxml2 does not keep the written form of an empty element, so <Item …></Item> is checked
    // in the raw text line by line.
    for (std::string_view line : SplitCrlfLines(t.bytes)) {
        const std::size_t at = line.find("<Item");
        if (at == std::string_view::npos)
            continue;
        ++itemLines;
        // The Item tag must be the first non-blank character of its line.
        EXPECT_EQ(line.find_first_not_of(' '), at) << line;
        std::string_view rest = line.substr(at);
        // "<Item code='" is 12 bytes, the code fills bytes 12 to 16, and "' name='" takes 8 more.
        // So the name value starts at byte 25.
        ASSERT_EQ(rest.substr(0, 12), "<Item code='") << line;
        EXPECT_TRUE(IsFiveDigits(std::string(rest.substr(12, 5)).c_str())) << line;
        EXPECT_EQ(rest.substr(17, 8), "' name='") << line;
        const std::string_view tail = "'></Item>";
        // Ensures the fixed head and tail fit, so the substrings below are well defined.
        ASSERT_GE(rest.size(), 25 + tail.size()) << line;
        EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << line;
        // The name between the quotes holds no apostrophe, which would end the single-quoted
        // value.
        EXPECT_EQ(rest.substr(25, rest.size() - 25 - tail.size()).find('\''), std::string_view::npos) << line;
    }
    int items = 0;
    for (const ElementInfo& info : t.elements)
        items += std::strcmp(info.element->Name(), "Item") == 0;
    // Each line is counted once even if it holds two Items. Equal counts therefore mean no Item
    // shares a line and none was written in another form.
    EXPECT_EQ(itemLines, items);
}

INSTANTIATE_TEST_SUITE_P(AllTemplates, TemplateForm,
                         ::testing::Values(IDR_DOSSIER_TEMPLATE, IDR_SUBSTANCE_TEMPLATE, IDR_SOLVENT_TEMPLATE),
                         [](const auto& info) {
                             // Any parameter other than the dossier or substance ids is labelled
                             // Solvent. The three labels must differ for gtest.
                             return std::string(info.param == IDR_DOSSIER_TEMPLATE     ? "Dossier"
                                                : info.param == IDR_SUBSTANCE_TEMPLATE ? "Substance"
                                                                                       : "Solvent");
                         });

// ---- The dossier template --------------------------------------------------

TEST(DossierTemplate, ElementCountsAndDepth)
{
    ParsedTemplate t(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    int moduls = 0, codedModuls = 0, items = 0, maxDepth = 0, topLevel = 0;
    for (const ElementInfo& info : t.elements) {
        const char* tag = info.element->Name();
        if (std::strcmp(tag, "modul") == 0) {
            ++moduls;
            codedModuls += info.element->Attribute("code") != nullptr;
            topLevel += info.depth == 1;
        } else if (std::strcmp(tag, "Item") == 0) {
            ++items;
        } else {
            // Only the root may be something other than modul or Item.
            EXPECT_EQ(info.depth, 0) << tag;
        }
        maxDepth = std::max(maxDepth, info.depth);
    }
    // 370 is 1 root + 87 moduls + 282 Items.
    EXPECT_EQ(t.elements.size(), 370u);
    EXPECT_EQ(moduls, 87);
    EXPECT_EQ(codedModuls, 11);
    EXPECT_EQ(items, 282);
    // topLevel counts moduls directly under the root.
    EXPECT_EQ(topLevel, 5);
    EXPECT_LE(maxDepth, 6);
}

// Nesting: how many branches and sections stand at each level, and the chain of
// branches above some sections, by the leading section number of each branch name.
TEST(DossierTemplate, Nesting)
{
    ParsedTemplate t(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    // Counts elements per (depth, tag). The expected moduls sum to 5+15+31+24+12 = 87, and the
    // Items to 14+41+96+93+38 = 282, matching ElementCountsAndDepth.
    std::map<std::pair<int, std::string>, int> levels;
    for (const ElementInfo& info : t.elements)
        if (info.depth > 0)
            ++levels[{info.depth, info.element->Name()}];
    const std::map<std::pair<int, std::string>, int> expectedLevels = {
        {{1, "modul"}, 5}, {{2, "Item"}, 14},  {{2, "modul"}, 15}, {{3, "Item"}, 41},  {{3, "modul"}, 31},
        {{4, "Item"}, 96}, {{4, "modul"}, 24}, {{5, "Item"}, 93},  {{5, "modul"}, 12}, {{6, "Item"}, 38},
    };
    EXPECT_EQ(levels, expectedLevels);

    // chain holds each ancestor branch's leading word, top branch first. An Item directly under a
    // top-level modul has a one-entry chain.
    struct Case {
        const char* code;
        std::vector<std::string> chain;   // leading word of each branch name, from the top
    };
    const Case cases[] = {
        {"01001", {"1"}},
        {"01005", {"1", "1.2"}},
        {"02011", {"1", "1.3", "1.3.4"}},
        {"04023", {"1", "1.8", "1.8.2", "1.8.2.3"}},
        {"12009", {"3.", "3.2", "3.2.S", "3.2.S.2", "3.2.S.2.5"}},
        {"13038", {"3.", "3.2", "3.2.P", "3.2.P.8"}},
        {"25006", {"4"}},
        {"17005", {"5", "5.3", "5.3.1"}},
        {"19006", {"5", "5.3", "5.3.3", "5.3.3.4"}},
        {"25008", {"5"}},
    };
    for (const Case& c : cases) {
        const XMLElement* item = t.ItemByCode(c.code);
        ASSERT_NE(item, nullptr) << c.code;
        std::vector<std::string> chain;
        // Climbs from the Item's parent while the element has a name attribute. The unnamed root
        // ends the walk.
        for (const XMLElement* p = item->Parent()->ToElement(); p && p->Attribute("name");
             p = p->Parent()->ToElement()) {
            const std::string name = p->Attribute("name");
            // Keeps the text before the first blank, or the whole name if there is none. Inserting
            // at the front puts the topmost branch first.
            chain.insert(chain.begin(), name.substr(0, name.find(' ')));
        }
        EXPECT_EQ(chain, c.chain) << c.code;
    }
}

TEST(DossierTemplate, ItemCodesUniqueFiveDigitsInRange)
{
    ParsedTemplate t(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    // std::set sorts strings. With a fixed width of five digits this order is numeric order, so
    // begin and rbegin give the lowest and highest codes.
    std::set<std::string> codes;
    for (const ElementInfo& info : t.elements) {
        if (std::strcmp(info.element->Name(), "Item") != 0)
            continue;
        const char* code = info.element->Attribute("code");
        ASSERT_TRUE(IsFiveDigits(code)) << (code ? code : "(none)");
        // insert reports false for a code already seen.
        EXPECT_TRUE(codes.insert(code).second) << "repeated code " << code;
        ASSERT_NE(info.element->Attribute("name"), nullptr) << code;
    }
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(*codes.begin(), "01001");
    EXPECT_EQ(*codes.rbegin(), "25008");
    // 282 distinct codes equal the 282 Items, so each Item's code is unique.
    EXPECT_EQ(codes.size(), 282u);
}

TEST(DossierTemplate, BranchCodes)
{
    ParsedTemplate t(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    const std::map<std::string, std::string> expected = {
        {"09002", "2.3 общее резюме по качеству"},
        {"09003", "2.3.S общее описание активной фармацевтической субстанции"},
        {"-09003", "3.2.S активная фармацевтическая субстанция (АФС)"},
        {"09011", "2.3.P общее описание лекарственного препарата"},
        {"09020", "2.3.A обзор дополнительной информации"},
        {"09023", "2.3.A.3 общее описание новых вспомогательных веществ"},
        {"13002", "3.2.P.2 фармацевтическая разработка"},
        {"13003", "3.2.P.2.1 компоненты лекарственного препарата"},
        {"13006", "3.2.P.2.2 лекарственный препарат"},
        {"13042", "3.2.A.3 новые вспомогательные вещества (восстановители, растворители, разбавители, носители)"},
        {"13039", "3.2.R региональная информация"},
    };
    // Map equality requires exactly these coded moduls, with these names. If two moduls shared a
    // code, the later one would overwrite the earlier here.
    std::map<std::string, std::string> found;
    for (const ElementInfo& info : t.elements)
        if (std::strcmp(info.element->Name(), "modul") == 0 && info.element->Attribute("code"))
            found[info.element->Attribute("code")] = info.element->Attribute("name");
    EXPECT_EQ(found, expected);

    // The product branch is found by its full name and must carry no code, unlike the substance
    // branches.
    const XMLElement* product = t.ModulByName("3.2.P лекарственный препарат");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->Attribute("code"), nullptr);
}

// Names whose letters are easily mistyped: Latin letters inside Cyrillic text,
// the en dash, and the three dots at the end.
TEST(DossierTemplate, NamesWithMixedScripts)
{
    ParsedTemplate t(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    struct Case {
        const char* code;
        const char* fragment;   // must occur in the name, byte for byte
    };
    // Fragments are written as byte escapes so look-alike letters cannot be swapped unseen.
    // std::string::find compares byte for byte.
    const Case cases[] = {
        // Latin E and A, then Cyrillic Э and С
        {"01005", "законодательством \x45\x41\xD0\xAD\xD0\xA1"},
        // Latin c between two Cyrillic words
        {"03004", "\xD1\x81\xD1\x83\xD0\xB1\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD1\x86\xD0\xB8\xD0\xB8 \x63 "},
        // en dash U+2013 with blanks around it
        {"01016", "государства \xE2\x80\x93 члена"},
        {"17005", "in vitro \xE2\x80\x93 in vivo"},
        // Latin N before the number
        {"07001", "от 3.11.2016 г. \x4E 87"},
        {"07004", "\x4E 87"},
        {"13027", "от 7 сентября 2018 г. \x4E 151"},
        // names ending in three dots
        {"04002", "производственной площадки..."},
        {"04011", "в процессе производства ЛП..."},
        // Cyrillic Р in the section numbers of 3.2.P.8.2 and 3.2.P.8.3
        {"13037", "3.2.\xD0\xA0.8.2 "},
        {"13038", "3.2.\xD0\xA0.8.3 "},
    };
    for (const Case& c : cases) {
        const XMLElement* item = t.ItemByCode(c.code);
        ASSERT_NE(item, nullptr) << c.code;
        const std::string name = item->Attribute("name");
        EXPECT_NE(name.find(c.fragment), std::string::npos) << c.code << ": " << name;
    }

    // Adjacent literals join into one name, and ModulByName needs the whole name to match,
    // trailing dots included.
    const char* modulEndingInDots[] = {
        "1.6.1 копия действующего документа, подтверждающего соответствие производителя (производственной "
        "площадки) заявляемого на регистрацию лекарственного препарата требованиям Правил надлежащей "
        "производственной практики ЕАЭС...",
    };
    for (const char* name : modulEndingInDots)
        EXPECT_NE(t.ModulByName(name), nullptr) << name;

    // Exact names of a few sections, whole.
    const std::pair<const char*, const char*> exact[] = {
        {"01001", "1.0 Сопроводительное письмо"},
        {"25002", "2.1 содержание модулей 2 \xE2\x80\x93 5"},
        {"09025", "2.3.A.3.1 краткие сведения о вспомогательных веществах (восстановителях, растворителях, "
                  "разбавителях , носителях)"},
        {"25008", "5.4 копии использованных литературных источников"},
    };
    for (const auto& [code, name] : exact) {
        const XMLElement* item = t.ItemByCode(code);
        ASSERT_NE(item, nullptr) << code;
        EXPECT_STREQ(item->Attribute("name"), name) << code;
    }
}

// ---- The branch templates ---------------------------------------------------

// Structural equality of two subtrees: tags, attribute names, values and order.
// codeOverride replaces the expected "code" of the top element.
void ExpectSameBranch(const XMLElement* actual, const XMLElement* expected, const char* codeOverride)
{
    // Pairs of actual and expected elements are pushed with children in reverse, as in Flatten, so
    // they are compared in document order.
    std::vector<std::pair<const XMLElement*, const XMLElement*>> stack{{actual, expected}};
    // true only for the first pair popped, so codeOverride applies to the top element alone and
    // never to a descendant's code.
    bool top = true;
    while (!stack.empty()) {
        auto [a, e] = stack.back();
        stack.pop_back();
        // ASSERT here returns from ExpectSameBranch only, not from the calling test.
        ASSERT_STREQ(a->Name(), e->Name());
        const XMLAttribute* aa = a->FirstAttribute();
        const XMLAttribute* ea = e->FirstAttribute();
        // Walks both attribute lists in step, comparing names and values by position.
        for (; aa && ea; aa = aa->Next(), ea = ea->Next()) {
            EXPECT_STREQ(aa->Name(), ea->Name()) << e->Attribute("name");
            const char* want =
                (top && codeOverride && std::strcmp(ea->Name(), "code") == 0) ? codeOverride : ea->Value();
            EXPECT_STREQ(aa->Value(), want) << e->Attribute("name");
        }
        // After the paired walk, both lists must have ended together, so the attribute counts are
        // equal.
        EXPECT_EQ(aa == nullptr, ea == nullptr) << e->Attribute("name");
        top = false;
        const XMLElement* ac = a->FirstChildElement();
        const XMLElement* ec = e->FirstChildElement();
        std::vector<std::pair<const XMLElement*, const XMLElement*>> kids;
        for (; ac && ec; ac = ac->NextSiblingElement(), ec = ec->NextSiblingElement())
            kids.emplace_back(ac, ec);
        // Unequal child counts stop the comparison, since the pairing below would no longer line
        // up.
        ASSERT_EQ(ac == nullptr, ec == nullptr) << "child count differs below " << e->Attribute("name");
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }
}

struct BranchCase {
    const char* label;
    int id;
    const char* firstName;
    const char* firstCode;
    const char* secondName;
    // This is the code the template's second branch must carry, and also the value that replaces
    // the dossier's code when comparing that branch.
    const char* secondCode;            // nullptr: no code
    const char* secondCodeInDossier;   // nullptr: no code
    // For Substance, 42 is 1 root + the 31 Items in SectionCodesInOrder + 10 moduls, since only
    // root, modul and Item tags occur.
    std::size_t elementCount;          // root included
};

class BranchTemplate : public ::testing::TestWithParam<BranchCase> {};

TEST_P(BranchTemplate, TwoBranchesEqualToTheDossierBranches)
{
    const BranchCase& c = GetParam();
    ParsedTemplate t(c.id);
    ParsedTemplate dossier(IDR_DOSSIER_TEMPLATE);
    ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
    ASSERT_EQ(dossier.parseError, tinyxml2::XML_SUCCESS);

    const XMLElement* root = t.doc.FirstChildElement();
    const XMLElement* first = root->FirstChildElement();
    ASSERT_NE(first, nullptr);
    const XMLElement* second = first->NextSiblingElement();
    ASSERT_NE(second, nullptr);
    // A branch template holds exactly two top-level branches.
    EXPECT_EQ(second->NextSiblingElement(), nullptr);

    EXPECT_STREQ(first->Name(), "modul");
    EXPECT_STREQ(first->Attribute("name"), c.firstName);
    EXPECT_STREQ(first->Attribute("code"), c.firstCode);
    EXPECT_STREQ(second->Name(), "modul");
    EXPECT_STREQ(second->Attribute("name"), c.secondName);
    if (c.secondCode) {
        EXPECT_STREQ(second->Attribute("code"), c.secondCode);
    } else {
        EXPECT_EQ(second->Attribute("code"), nullptr);
    }
    EXPECT_EQ(t.elements.size(), c.elementCount);

    // The dossier's counterparts are looked up by the full branch names.
    const XMLElement* dossierFirst = dossier.ModulByName(c.firstName);
    const XMLElement* dossierSecond = dossier.ModulByName(c.secondName);
    ASSERT_NE(dossierFirst, nullptr);
    ASSERT_NE(dossierSecond, nullptr);
    // The dossier's own code for the second branch is checked separately, because it may differ
    // from the template's.
    if (c.secondCodeInDossier) {
        EXPECT_STREQ(dossierSecond->Attribute("code"), c.secondCodeInDossier);
    } else {
        EXPECT_EQ(dossierSecond->Attribute("code"), nullptr);
    }
    // No override applies here, so the first branch's code must equal the dossier's exactly.
    ExpectSameBranch(first, dossierFirst, nullptr);
    // For Substance, the template's "09003" stands where the dossier has "-09003". For Solvent,
    // neither side has a code and nothing is replaced.
    ExpectSameBranch(second, dossierSecond, c.secondCode);
}

INSTANTIATE_TEST_SUITE_P(
    SubstanceAndSolvent, BranchTemplate,
    ::testing::Values(BranchCase{"Substance", IDR_SUBSTANCE_TEMPLATE,
                                 "2.3.S общее описание активной фармацевтической субстанции", "09003",
                                 "3.2.S активная фармацевтическая субстанция (АФС)", "09003", "-09003", 42},
                      BranchCase{"Solvent", IDR_SOLVENT_TEMPLATE, "2.3.P общее описание лекарственного препарата",
                                 "09011", "3.2.P лекарственный препарат", nullptr, nullptr, 54}),
    [](const ::testing::TestParamInfo<BranchCase>& info) { return std::string(info.param.label); });

// Items are taken in document order, so the vector comparison checks both which codes appear and
// their order.
TEST(BranchTemplateCodes, SectionCodesInOrder)
{
    struct Case {
        int id;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {IDR_SUBSTANCE_TEMPLATE,
         {"09004", "09005", "09006", "09007", "09008", "09009", "09010", "12001", "12002", "12003", "12004",
          "12005", "12006", "12007", "12008", "12009", "12010", "12011", "12012", "12013", "12014", "12015",
          "12016", "12017", "12018", "12019", "12020", "12021", "12022", "12023", "12024"}},
        {IDR_SOLVENT_TEMPLATE,
         {"09012", "09013", "09014", "09015", "09016", "09017", "09018", "09019", "13001", "13004", "13005",
          "13007", "13008", "13009", "13010", "13011", "13012", "13013", "13014", "13015", "13016", "13017",
          "13018", "13019", "13020", "13021", "13022", "13023", "13024", "13025", "13026", "13027", "13029",
          "13030", "13031", "13032", "13033", "13034", "13035", "13036", "13037", "13038"}},
    };
    for (const Case& c : cases) {
        ParsedTemplate t(c.id);
        ASSERT_EQ(t.parseError, tinyxml2::XML_SUCCESS);
        std::vector<std::string> codes;
        for (const ElementInfo& info : t.elements)
            if (std::strcmp(info.element->Name(), "Item") == 0)
                codes.push_back(info.element->Attribute("code"));
        // Only the numeric resource id is printed on failure.
        EXPECT_EQ(codes, c.codes) << c.id;
    }
}

}   // namespace
