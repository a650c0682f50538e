#pragma once
// The panel's delayed self-restart: after a wait, a new copy of the program
// is started with the same root folder and the current process ends at
// once (under the service host, the host starts the new copy). The managed
// components keep running and the new copy finds them through their pid
// files; sessions live in memory and are lost.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace vq::server {
class Server;
}  // namespace vq::server

namespace vq::server {

// Returns at once; the wait and the restart run on a task of the server's
// background owner, and a server that ends first cancels them. The caller
// has already written its answer. A restart that cannot find or
// start the executable logs "重启面板失败: {}" and the panel runs on.
void restartPanelAsync(Server& s, std::chrono::milliseconds delay);

// What the new copy reads first (config::ReadForStart), read now: a
// restart that would leave no panel is refused with "重启面板失败: " and
// the cause. The restart requests check it before they answer, and the
// restart itself again before it hands over.
Status checkRestart(const std::filesystem::path& root);

// Under the service host the host starts the new copy as its child: the
// restart then ends this process with exitCode (after the same checks)
// instead of starting the copy itself. Set once at start-up.
void setRestartByExit(int exitCode);

// Opens a listener on host:port the way the panel opens its own, and closes
// it again: a new port or address is tried before it is saved, since a new
// copy that cannot bind leaves no panel at all. Port 0 tries the address
// alone; an empty host is every interface.
Status tryListen(std::string_view host, uint16_t port);

// Runs after the wait, before the new copy starts, so that a unit can end
// what would not survive the restart. Set once at start-up.
void setBeforeRestartHook(std::function<void(Server&)> hook);

// How a restart hands the root folder over: called with true right before
// the new copy starts, with false when it could not be started. Set once
// at start-up by the holder of the root's lock.
void setHandoverHook(std::function<void(bool)> mark);

// Tests that run the server inside the test process replace the restart
// (which would end the test) by their own action; null restores it.
void setRestartActionForTest(std::function<void(Server&)> action);

// Waits until every restart task that is still waiting has run (or been
// cancelled), so a test sees the restarts it asked for.
void waitPendingRestartsForTest();

}  // namespace vq::server
