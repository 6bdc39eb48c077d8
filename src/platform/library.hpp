// Dynamic libraries, loaded by exact path.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <string>

namespace sv::platform {

// The file name of library `stem` on this system ("sv_local.so").
std::string library_file_name(const std::string& stem);

// Loads the library at exactly `path` (UTF-8), resolving it now and keeping its
// symbols to itself; nullptr and the loader's own text in `error` when it cannot
// ("" when the loader gives none).
void* library_open(const std::string& path, std::string& error);
// The symbol `name`, or nullptr and the loader's text in `error` (or "").
void* library_symbol(void* handle, const char* name, std::string& error);
void library_close(void* handle);

}  // namespace sv::platform
