#pragma once

#include <string>
#include <string_view>

namespace qirelo {

// "&", "<" and ">" become entities, the ampersand first so that entities made
// by the later replacements are not escaped again. Quotes are left alone.
std::string escapeHtmlText(std::string_view text);

// The built-in page shown when the packaged page cannot be loaded.
std::string errorPageHtml(std::string_view message);

}  // namespace qirelo
