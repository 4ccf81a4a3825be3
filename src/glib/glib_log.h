#pragma once

#include "base/log.h"

namespace qirelo {

// GLib structured logging under the domain "QireloAI": the journal where
// there is one, standard error otherwise.
class GlibLog : public Log {
public:
    void write(std::string_view line) override;
    void warn(std::string_view message) override;
    // Shown with G_MESSAGES_DEBUG=QireloAI.
    void debug(std::string_view message) override;
};

}  // namespace qirelo
