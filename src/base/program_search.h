#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qirelo {

// The first regular, executable file called `name` in the folders of
// `searchPath` (listed as PATH lists them); an empty entry, which PATH
// takes for the working folder, is skipped: no program of the app's is
// taken from wherever it happens to be started. Any thread.
std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath);

// The environment's PATH, or the usual system folders where it has none.
// Reads the environment: call it where nothing changes it meanwhile.
std::string programSearchPath();

}  // namespace qirelo
