#pragma once

#include <string>
#include <string_view>

namespace qirelo {

// `text` made fit to be part of a name that other programs read (a
// systemd unit, a desktop settings path): letters lower-cased, digits kept,
// every other byte a "-". Any thread.
std::string dashedLowercase(std::string_view text);

}  // namespace qirelo
