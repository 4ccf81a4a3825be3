#pragma once

// What a document's origin lets it reach of the app. Web process, main
// thread; called before any script of the document has run.

#include <string>

#include <jsc/jsc.h>

namespace qirelo {

// window.origin of the document: "null" for a sandboxed or otherwise opaque
// document, whatever its address says; empty when it cannot be read.
std::string documentOrigin(JSCValue* global);

// Takes `window.webkit.messageHandlers` away from the document, so that it
// cannot post to the app at all. False when the handlers stayed.
bool removeMessageHandlers(JSCContext* context);

}  // namespace qirelo
