#pragma once
// The panel's stop on request (SIGTERM or SIGINT, the service host's stop
// event, a console's Ctrl+C): the process ends as a restart ends it, with
// nothing of what it holds lost, and no new copy is started.

#include <chrono>

namespace vq::server {
class Server;
}  // namespace vq::server

namespace vq::server {

// Stops accepting; ends the terminal shells, and with them their streams;
// writes the held audit lines; closes every connection once the handlers
// still running have returned; lets the background tasks finish their
// step; writes what the requests of the meantime left held; and, with the
// configuration lock held so that a save in progress is complete and none
// starts, ends the process with status 0. A handler or task that does not
// return within `limit` of the start is not waited for beyond it.
[[noreturn]] void stopPanel(Server& s, std::chrono::milliseconds limit);

}  // namespace vq::server
