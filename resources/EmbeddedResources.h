#pragma once
// The built-in XML templates embedded into the program.
#include <cstddef>
#include <string_view>

// Resource ids of the built-in "BIN" XML templates.
enum : int {
    IDR_DOSSIER_TEMPLATE = 132,
    IDR_SUBSTANCE_TEMPLATE = 138,
    IDR_SOLVENT_TEMPLATE = 161,
};

// The bytes of a built-in resource, or an empty view when there is none with that id.
std::string_view FindBinResource(int id);
