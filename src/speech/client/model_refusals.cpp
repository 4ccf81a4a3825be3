/*
 * Looks a stamp up in two stores, a single slot for the latest crash and a map that gathers the
 * load failures.
 */
#include "speech/client/model_refusals.h"

namespace qirelo {

std::optional<std::string> ModelRefusals::of(const std::string& stamp) const
{
    // A stamp held in both answers with the crash's words.
    if (crashed_ && crashed_->first == stamp)
        return crashed_->second;
    if (const auto it = unusable_.find(stamp); it != unusable_.end())
        return it->second;
    return std::nullopt;
}

void ModelRefusals::failedToLoad(const std::string& stamp, std::string why)
{
    unusable_[stamp] = std::move(why);
}

void ModelRefusals::endedTheProcess(const std::string& stamp, std::string why)
{
    crashed_ = {stamp, std::move(why)};
}

}  // namespace qirelo
