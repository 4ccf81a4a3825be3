#pragma once

// The names of the messages the app's web-process module sends to the view
// (WebKit user messages), shared by both sides.

namespace qirelo::page_messages {

// A message for the bridge, as JSON text the page itself wrote (an "ay"
// parameter, without a trailing NUL). Only documents of the app's origin
// can send it.
inline constexpr const char* kJson = "qirelo-json";

// A document of another origin (opaque ones included) now lives in the page.
// Sent before any of its scripts runs; no parameter.
inline constexpr const char* kForeignDocument = "qirelo-foreign-document";

}  // namespace qirelo::page_messages
