#pragma once

#include <string>

#include "DDS/alpha_kind.h"

namespace surfex {

// Base name of the input, set once before loading.
extern std::string OutputBaseName;
// Transparency class the loader reports; akPartial until it classifies.
extern TAlphaKind SourceAlphaKind;

// One run of the converter: the exit status, 1 after a last-chance report.
int RunSurfex(int argc, const char* const* argv);

}  // namespace surfex
