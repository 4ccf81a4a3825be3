#pragma once

#include <string_view>

namespace qirelo {

// The text of bridge_script.js, built into the binary.
std::string_view bridgeScript();

// Asks the page which speech methods the bridge gave it.
inline constexpr std::string_view kSpeechMethodProbe =
    "(function(){return typeof window.VXN_NATIVE.speechStart + '|' + typeof window.VXN_NATIVE.speechStop;})()";

}  // namespace qirelo
