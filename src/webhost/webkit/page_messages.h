#pragma once

// The names of the messages the app's web-process module sends to the view
// (WebKit user messages), shared by both sides.

#include <cstddef>

namespace qirelo::page_messages {

// A message for the bridge, as JSON text the page itself wrote (an "ay"
// parameter, without a trailing NUL). Only documents of the app's origin
// can send it.
inline constexpr const char* kJson = "qirelo-json";

// A message for the bridge whose JSON text is over the limit of
// page_json.h, and so not sent: the JSON text of its top-level id (an "ay"
// parameter, without a trailing NUL), to be answered by. An id whose text is
// over kMaxOversizedIdBytes is sent as 0.
inline constexpr const char* kOversizedJson = "qirelo-json-oversized";
inline constexpr std::size_t kMaxOversizedIdBytes = 64 * 1024;

// A document of another origin (opaque ones included) now lives in the page.
// Sent before any of its scripts runs; no parameter.
inline constexpr const char* kForeignDocument = "qirelo-foreign-document";

}  // namespace qirelo::page_messages
