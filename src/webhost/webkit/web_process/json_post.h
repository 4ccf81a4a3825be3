#pragma once

// A post to the app for documents of the app's origin that carries the
// message as JSON text the page writes itself. Web process, main thread.
//
// The engine's own copy of a posted object is made anew in the app, object
// by object, on the app's main thread: a Proxy is lost on the way and a
// sparse array of ten million holes costs the app seconds. Written as JSON
// here, the page pays for its own shapes, a value JSON cannot hold (a cycle,
// a BigInt, a revoked Proxy) throws at once in the page, and the app gets
// text in proportion to what the message really holds. Text over the size
// limit of page_json.h is not sent at all: only its id crosses, and the
// app answers it as too large.

#include <string>

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

namespace qirelo {

// Defines `name(message)` on the document's global object, neither writable
// nor configurable nor enumerable, sending the message's JSON text to the
// view of the page `pageId`.
void installJsonPost(JSCContext* context, JSCValue* global, const std::string& name,
                     WebKitWebExtension* extension, guint64 pageId);

}  // namespace qirelo
