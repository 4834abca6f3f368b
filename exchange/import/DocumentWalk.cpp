// The import of the documents of one R.022 file into the dossier: the walk over its elements, each
// read, applied and its file placed in turn by the run of ImportRun.h.
#include "exchange/import/ImportRun.h"

#include "dossier/AttachRun.h"
#include "dossier/DossierModel.h"
#include "windowservices/BackgroundJobs.h"

namespace {

constexpr const char* kDocDetails = "hccdo:RegistrationDossierDocDetails";

}   // namespace

using namespace importrun;

const std::set<int> ImportIgnoreItems = {4029, 13043, 4027, 4028};

bool ImportDocuments(XMLElement* first, TreeViewOps* tree, const std::wstring& xmlFolder, const ImportBodies* bodies,
                     ImportReport* report)
{
    TraceText("ImportDocuments>>>>");
    if (!first) {
        TraceText("cur = NULL!\n");
        return false;
    }
    ImportRun run(tree, xmlFolder, bodies, report);
    // Each add checks its section for the same path through a set, not a walk of the section.
    AttachRun adds;
    // However the import ends, the digests still being taken are compared.
    struct Finishing {
        ImportRun& run;
        ~Finishing() { run.Finish(); }
    } finishing{run};
    // Branches renamed since the documents they hold came in take their new names first, whatever
    // order the file's elements come in.
    if (bodies) {
        run.RenameBranchesFirst(bodies->BranchNames());
    } else {
        std::vector<ImportBranchName> names;
        for (const XMLElement* e = first; e; e = e->NextSiblingElement())
            if (NameIs(e, kDocDetails))
                CollectBranchNames(e, names);
        run.RenameBranchesFirst(names);
    }
    // One document element at a time is parsed, into the same document.
    tinyxml2::XMLDocument scratch(true, tinyxml2::PRESERVE_WHITESPACE);
    for (XMLElement* e = first; e; e = e->NextSiblingElement()) {
        if (_break_background_thread)
            return run.Settle();
        if (!NameIs(e, kDocDetails)) {
            TraceText("Element is not hccdo:RegistrationDossierDocDetails!\n");
            continue;
        }
        run.Begin();
        ElementValues v;
        run.Reading(&v);
        XMLElement* const details = bodies ? bodies->Element(e, scratch) : e;
        if (!details || !details->FirstChildElement()) {
            TraceText("FirstChild is NULL!\n");
            return run.Stop(v, L"элемент документа пуст.");
        }
        const ImportRun::Read read = run.ReadChildren(details, v);
        if (read == ImportRun::Read::Stop)
            return false;
        if (read == ImportRun::Read::Done) {
            try {
                if (!run.Process(v))
                    return false;
            } catch (const std::exception& ex) {
                TraceFormat("EXCETION! %s\n", ex.what());
            }
        }
        // An element whose file is on its way into the project ends once it is there.
        if (run.Handed()) {
            run.HandedLine(getLineNumber(e));
            continue;
        }
        // Its decoded file is written before it goes, as it was when it was decoded.
        if (!run.Settle())
            return false;
        run.End(v, getLineNumber(e));
        run.Reading(nullptr);
    }
    return run.Settle() && run.DigestsTaken();
}
