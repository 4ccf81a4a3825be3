#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qirelo {

// Where a navigation to `uri` goes. The window shows only the app's own
// pages (and blank frames); web addresses go to the browser; addresses a
// desktop application handles (mailto:, tel:, …) to their default handler;
// the engine's and the toolkit's own pages, files, data and blob documents,
// and anything without a scheme go nowhere.
enum class NavigationTarget { Window, Browser, DefaultHandler, Drop };
NavigationTarget navigationTarget(std::string_view uri, std::string_view pageScheme);

}  // namespace qirelo
