// whisper.cpp's processor code is a set of shared libraries, one per
// instruction-set level (baseline x86-64 up to AVX-512); the best one the
// processor runs is loaded once, before the first model, from one fixed
// directory found from the program's own location.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace parloo {

// The one directory the processor libraries load from: for a program in the
// build tree, the whisper.cpp build's library directory; otherwise
// <prefix>/lib/parloo for a program in <prefix>/bin or <prefix>/libexec/parloo.
std::filesystem::path cpu_backend_dir();
// The same rule for a given program path (for tests).
std::filesystem::path cpu_backend_dir_for(const std::filesystem::path& program);

// Loads the best library once; later calls answer the first outcome. Never
// loads anything from the current directory or a path from the environment.
Status load_cpu_backend();

// The variant load_cpu_backend loaded ("haswell", "skylakex", ...; loading it
// if needed), empty when none could be.
std::string cpu_backend_variant();

}  // namespace parloo
