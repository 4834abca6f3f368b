// How long the passes over a dossier take: numbering drives every progress bar,
// so it runs before each rebuild, check, export and import.
#include <benchmark/benchmark.h>

#include <string>

#include "dossier/DossierModel.h"
#include "resources/EmbeddedResources.h"

namespace {

// The dossier template with n documents in each section.
void LoadTemplateWithDocuments(tinyxml2::XMLDocument& doc, int perSection)
{
    // The embedded template is parsed into the caller's document, which owns every element added
    // below.
    const std::string_view xml = FindBinResource(IDR_DOSSIER_TEMPLATE);
    doc.Parse(xml.data(), xml.size());
    std::vector<tinyxml2::XMLElement*> items;
    // Depth-first walk with an explicit stack, collecting every item element at any depth; the
    // order does not matter, since each item gets the same count.
    std::vector<tinyxml2::XMLElement*> stack{doc.RootElement()};
    while (!stack.empty()) {
        tinyxml2::XMLElement* e = stack.back();
        stack.pop_back();
        if (std::string_view(e->Name()) == kTagItem)
            items.push_back(e);
        for (tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            stack.push_back(c);
    }
    // Items × perSection documents are added; with 0 the bare template is measured.
    for (tinyxml2::XMLElement* item : items)
        for (int i = 0; i < perSection; ++i) {
            tinyxml2::XMLElement* d = doc.NewElement(kTagDocument);
            d->SetAttribute(kAttrFileName, "document.pdf");
            // Each document takes its section's code.
            d->SetAttribute(kAttrCode, item->Attribute(kAttrCode));
            d->SetAttribute(kAttrOperationAtt, "new");
            item->InsertEndChild(d);
        }
}

void BM_SetLineNumbers(benchmark::State& state)
{
    tinyxml2::XMLDocument doc;
    // The dossier is built once outside the timed loop, so each iteration renumbers the same
    // document.
    LoadTemplateWithDocuments(doc, static_cast<int>(state.range(0)));
    int count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = SetLineNumbers(doc));
    state.counters["elements"] = count;
}
// 0, 10 and 100 documents per section.
BENCHMARK(BM_SetLineNumbers)->Arg(0)->Arg(10)->Arg(100);

void BM_FillStateOfRoot(benchmark::State& state)
{
    tinyxml2::XMLDocument doc;
    LoadTemplateWithDocuments(doc, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(getNodeFillState(doc.RootElement()));
}
BENCHMARK(BM_FillStateOfRoot)->Arg(0)->Arg(10);

}   // namespace
