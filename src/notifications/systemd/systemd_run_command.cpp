/*
 * Builds the systemd-run command line for one notification and recognises the error output that
 * means its unit exists already. Both sides go through unitName(), so the name a timer is created
 * under is the same one looked for in a refusal. Nothing here starts a process or keeps state, and
 * the current time comes in as a parameter.
 */
#include "notifications/systemd/systemd_run_command.h"

#include <algorithm>
#include <ctime>

#include "base/names.h"

namespace qirelo {
namespace {

// Nearer than this, a timer counts from now; further, it is set on the
// calendar, which follows the wall clock across a suspended machine.
constexpr std::int64_t kCalendarFromMs = 10 * 60 * 1000;

std::string unitName(const std::string& id)
{
    return "qireloai-notification-" + dashedLowercase(id);
}

// A due time of 1500 ms gives (1500 + 999) / 1000 = 2 s, while 2000 ms stays at 2 s.
std::string calendarTime(std::int64_t dueMs)
{
    // Whole seconds, rounded up: never before its time.
    const std::time_t seconds = static_cast<std::time_t>((dueMs + 999) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// 2200-01-01 00:00:00 UTC, the first time systemd's calendar cannot name.
constexpr std::int64_t kServiceManagerEndMs = 7'258'118'400'000;

}  // namespace

bool serviceManagerCanTake(std::int64_t dueMs)
{
    return dueMs < kServiceManagerEndMs;
}

std::vector<std::string> systemdRunArguments(const PendingNotification& notification, std::int64_t nowMs,
                                             const std::string& executable,
                                             const std::filesystem::path& stateDirectory)
{
    // An overdue notification gets a wait of 0, which becomes "--on-active=1ms" below and so fires
    // at once. A wait of 599,999 ms is still relative; 600,000 ms goes on the calendar.
    const std::int64_t wait = std::max<std::int64_t>(0, notification.dueMs - nowMs);
    std::vector<std::string> args = {
        "systemd-run", "--user", "--quiet", "--collect", "--unit=" + unitName(notification.id),
    };
    if (wait < kCalendarFromMs)
        args.push_back("--on-active=" + std::to_string(std::max<std::int64_t>(wait, 1)) + "ms");
    else
        args.push_back("--on-calendar=" + calendarTime(notification.dueMs));
    // The delivery is started by the service manager, not by this process, so the state folder has
    // to be passed along explicitly. "--" ends systemd-run's own options; what follows is the
    // command to run.
    args.insert(args.end(), {
        "--timer-property=AccuracySec=1s",
        "--setenv=XDG_STATE_HOME=" + stateDirectory.string(),
        "--",
        executable,
        std::string(kDeliverNotificationOption) + notification.id,
    });
    return args;
}

bool refusedAsAlreadyHandedOver(std::string_view errorOutput, const PendingNotification& notification)
{
    // The dot closes the name: without it, the unit of an id "1" would also be found in a line
    // about "12".
    const std::string unit = unitName(notification.id) + ".";  // the timer or its service
    for (size_t start = 0; start < errorOutput.size();) {
        // A last line without a newline makes find() return npos, which min() turns into the end
        // of the text; start then passes the size and the loop ends.
        const size_t end = std::min(errorOutput.find('\n', start), errorOutput.size());
        const std::string_view line = errorOutput.substr(start, end - start);
        const bool exists = line.find("already exists") != std::string_view::npos
                         || line.find("already loaded") != std::string_view::npos;
        if (exists && line.find(unit) != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace qirelo
