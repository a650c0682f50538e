#pragma once
// The two time texts of the firewall: the attack log's ISO 8601 stamps as
// Nginx writes them, and the ban records' local wall-clock form
// "2026-05-01 09:30:00", which is compared and added to as it stands.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vq::features::waf {

// Wall-clock seconds of a local time text, counted as if it were UTC: the
// ban times are only ever compared with each other and with the local time
// now read the same way.
using WallSeconds = std::chrono::sys_seconds;

// "YYYY-MM-DD HH:MM:SS" with a real date and time of day; nothing else.
std::optional<WallSeconds> readWallText(std::string_view text);
std::string wallText(WallSeconds t);
// The local time now, in that form.
WallSeconds wallNow();

// An RFC 3339 time ("2026-05-01T09:30:00+08:00", fractions and Z allowed)
// as "2026-05-01 09:30:00" in its own offset, which is dropped; nothing for
// any other text.
std::optional<std::string> rfc3339WallText(std::string_view text);

}  // namespace vq::features::waf
