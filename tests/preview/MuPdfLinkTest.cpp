// The static MuPDF library as the program links it: a PDF written by the test opens, counts its
// pages and renders one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

#include "support/PdfFixture.h"

namespace {

// A one-page PDF with a filled rectangle, its cross-reference table computed
// from the real object offsets.
std::string OnePagePdf()
{
    const std::string content = "0 0 1 rg 10 10 80 60 re f\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 80] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    return AssemblePdf(objects);
}

}   // namespace

TEST(MuPdfLink, OpensCountsAndRendersAPage)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "one-page.pdf";
    std::ofstream(file, std::ios::binary) << OnePagePdf();

    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    ASSERT_NE(ctx, nullptr);
    fz_document* doc = nullptr;
    fz_pixmap* pix = nullptr;
    int pages = -1;
    int width = 0;
    int height = 0;
    std::string error;
    fz_try(ctx)
    {
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, file.c_str());
        pages = fz_count_pages(ctx, doc);
        fz_matrix ctm = fz_scale(1.0f, 1.0f);
        ctm = fz_pre_rotate(ctm, 0);
        pix = fz_new_pixmap_from_page_number(ctx, doc, 0, ctm, fz_device_rgb(ctx), 0);
        width = fz_pixmap_width(ctx, pix);
        height = fz_pixmap_height(ctx, pix);
    }
    fz_always(ctx)
    {
        fz_drop_pixmap(ctx, pix);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) { error = fz_caught_message(ctx); }
    fz_drop_context(ctx);

    EXPECT_EQ(error, "");
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 80);
}
