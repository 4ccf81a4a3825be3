#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qirelo {

// The models the recogniser process failed on, by the stamp of their files
// (speech/models/speech_model.h's filesStamp): a model that did not load,
// and the model in use when the process ended unasked. A refused model
// stays refused, with the same words, until its files change. Main thread.
class ModelRefusals {
public:
    // Why the model with this stamp is refused; none when it is not.
    std::optional<std::string> of(const std::string& stamp) const;
    // A run on it failed before its decoder took any audio: it does not load.
    void failedToLoad(const std::string& stamp, std::string why);
    // The process ended unasked while it ran this model. Only the latest
    // such model is remembered: another model in use since then is trusted
    // again.
    void endedTheProcess(const std::string& stamp, std::string why);

private:
    std::optional<std::pair<std::string, std::string>> crashed_;
    std::map<std::string, std::string> unusable_;
};

}  // namespace qirelo
