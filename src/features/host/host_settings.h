#pragma once
// The host's clock, time zone and account passwords, read and set with the
// host's own tools (through a CmdRunner) and its account interface. The
// administrator's values are checked here before anything runs; every
// change is the host's alone, the panel stores nothing.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hostcmd/host_command.h"
#include "json/json.h"
#include "platform/host_clock.h"
#include "util/error.h"

namespace vq::features::host {

// What the routes run on. system() is this host; tests put in a fake runner,
// another system's tool table or a fake account interface.
struct HostEnv {
  const platform::HostClockTools* tools = nullptr;
  hostcmd::CmdRunner run;
  std::function<Status(std::string_view user, std::string_view password)> setPassword;
  static HostEnv system();
};

struct ZoneEntry {
  std::string id;
  std::string name;  // the display name; empty when the tool gave none
};
void fields(json::Fields& f, ZoneEntry& z);

// A change refused or failed: the status and the message for the answer.
struct Refusal {
  int status = 400;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

// The shape checks of what the administrator sends.
bool validAccountName(std::string_view user);
bool validHostTime(std::string_view time);
bool validZoneName(std::string_view zone);

// The zone list from the tool's output: identifiers in order, each with the
// display-name line ("(UTC+08:00) Beijing, ...") that preceded it.
std::vector<ZoneEntry> parseZoneList(std::string_view output);

// The text of a failed host action: the output, else the error's text;
// a refusal for want of rights becomes the advice to run with them.
std::string hostErrMsg(std::string_view output, const Error& error);

// The host's local time "YYYY-MM-DD HH:MM:SS"; the panel's own clock when
// the tool fails or prints nothing.
std::string hostNowString(const HostEnv& env);
// The host's zone identifier; else the zone file's; else the short name of
// the panel's local zone now.
std::string currentHostTimezone(const HostEnv& env);
// Empty when the tool fails.
std::vector<ZoneEntry> hostTimezoneList(const HostEnv& env);

// The account name used ("root" for a blank one) once its password is set.
// The administrator's own password has been checked by the caller.
Outcome<std::string> changeHostPassword(const HostEnv& env, std::string_view user,
                                        std::string_view password);
// The host time read after the clock was set.
Outcome<std::string> setHostTime(const HostEnv& env, std::string_view time);

struct ZoneChange {
  std::string zone;
  std::string time;
};
Outcome<ZoneChange> setHostTimezone(const HostEnv& env, std::string_view zone);

}  // namespace vq::features::host
