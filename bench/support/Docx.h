/*
 * Builds a small Word document in memory: a bold 24 pt heading followed by 120 numbered paragraphs
 * of one Latin sentence. StoredZip packs three entries: the content types, the package
 * relationship naming the main part, and the main part itself. The result is the file's bytes as a
 * string, ready to write to disk.
 */
#pragma once
// A DOCX of a few pages of text for the benchmarks: a ZIP of stored entries.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ZipFixture.h"

namespace benchdocx {

// A DOCX (a ZIP of stored entries) of a few pages of text.
inline std::string MakeDocx()
{
    std::string body;
    // w:sz is given in half-points, so 48 makes the heading 24 pt.
    body += "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"48\"/></w:rPr><w:t>Quarterly report</w:t></w:r></w:p>";
    // Paragraphs are numbered 1 to 120 (i + 1). Their count is what makes the document run to a
    // few pages.
    for (int i = 0; i < 120; ++i)
        body += "<w:p><w:r><w:t>Paragraph " + std::to_string(i + 1) +
                ": Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt "
                "ut labore et dolore magna aliqua.</w:t></w:r></w:p>";
    // [Content_Types].xml maps the rels and xml extensions and marks /word/document.xml as the
    // main document. _rels/.rels points the package at that part as officeDocument. A reader that
    // finds neither cannot locate the body.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "</Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                              "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                                  body + "</w:body></w:document>"}};
    return StoredZip(entries);
}

}   // namespace benchdocx
