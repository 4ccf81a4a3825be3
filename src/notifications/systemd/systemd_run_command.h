#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "notifications/pending_notifications.h"

namespace qirelo {

// The option that starts the app as the delivery of one stored notification.
inline constexpr const char* kDeliverNotificationOption = "--deliver-notification=";

// Whether the user's service manager can take a timer for this time: its
// calendar ends with the year 2199. A later one stays in the store and is
// handed over from a later start, once it is near.
bool serviceManagerCanTake(std::int64_t dueMs);

// The systemd-run command line that has the user's service manager start
// `executable` as the delivery of `notification` at its time: a transient
// timer named after the notification's id, relative for a near time and on
// the calendar (wall clock) for a far one. Nothing from the notification but
// its id and time is on it.
std::vector<std::string> systemdRunArguments(const PendingNotification& notification, std::int64_t nowMs,
                                             const std::string& executable,
                                             const std::filesystem::path& stateDirectory);

// Whether systemd-run's error output says that it was refused because the
// units of `notification` exist already: a hand-over of an earlier start
// (or run) that the service manager still holds, so this one is handed over
// too. systemd words it "Unit <name> already exists." or, in later
// versions, "Unit <name> was already loaded or has a fragment file.".
bool refusedAsAlreadyHandedOver(std::string_view errorOutput, const PendingNotification& notification);

}  // namespace qirelo
