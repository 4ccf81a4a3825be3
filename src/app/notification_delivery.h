#pragma once

#include <filesystem>
#include <string>

namespace qirelo {

// The app started by the user's service manager as the delivery of one stored
// notification (kDeliverNotificationOption): shows it as the running app would,
// when no other delivery has taken it yet, then returns the exit status. No
// window, no web view.
int runNotificationDelivery(const std::string& appId, const std::filesystem::path& storeFile, const std::string& id);

}  // namespace qirelo
