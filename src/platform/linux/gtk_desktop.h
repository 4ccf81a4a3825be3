#pragma once

#include "platform/desktop.h"

namespace qirelo {

// GtkMessageDialog run modally over the application's active window.
class GtkDialogs : public Dialogs {
public:
    void alert(const std::string& message, const std::string& informative,
               const std::string& buttonLabel) override;
};

// The default handler through GIO; the file manager through the
// org.freedesktop.FileManager1 D-Bus interface, falling back to opening the
// parent folder when no file manager answers.
class GioWorkspace : public Workspace {
public:
    bool openUri(const std::string& uri) override;
    void revealInFileManager(const std::filesystem::path& item) override;
};

}  // namespace qirelo
