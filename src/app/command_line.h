#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirelo {

// What the process prints and its exit status when its arguments ask for
// something other than the app: the help, the version, or why they are
// refused.
struct CommandLineAnswer {
    std::string output;  // for standard output
    std::string error;   // for standard error
    int exitStatus = 0;
};

// The app takes two options, as GTK applications do: -h/--help and
// --version. No arguments (how the desktop entry starts it) give none: the
// app starts. Anything else is refused, as GOption refuses an unknown
// option. `program` is the name the user typed (argv[0]). Called on the
// main thread at start, before any toolkit.
std::optional<CommandLineAnswer> answerCommandLine(std::string_view program,
                                                   const std::vector<std::string_view>& arguments,
                                                   std::string_view version);

}  // namespace qirelo
