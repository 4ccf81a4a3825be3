#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qirelo {

// Alerts that do not stop the app: alert() shows one and returns at once. At
// most one is on screen; a newer alert puts its text into the one shown.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // buttonLabel empty means the toolkit's own single default button.
    virtual void alert(const std::string& message, const std::string& informative,
                       const std::string& buttonLabel) = 0;
    // A notice in the window itself, above the page, for when the page
    // cannot be shown at all: a message and one button, whose press hides
    // the notice and runs `onButton`. Showing it again replaces the text.
    virtual void showPageNotice(const std::string& message, const std::string& buttonLabel,
                                std::function<void()> onButton) = 0;
    virtual void hidePageNotice() = 0;
};

// Hand-offs to other applications: the default browser and the file manager.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens the URI with the user's default handler; true when a handler
    // accepted it.
    virtual bool openUri(const std::string& uri) = 0;
    // Shows the item selected in a file-manager window of its parent folder.
    virtual void revealInFileManager(const std::filesystem::path& item) = 0;
};

}  // namespace qirelo
