#pragma once
// The panel's delayed self-restart: after a wait, a new copy of the program
// is started with the same root folder and the current process ends at
// once. The managed components keep running and the new copy finds them
// through their pid files; sessions live in memory and are lost.

#include <chrono>
#include <functional>

namespace vq::server {

class Server;

// Returns at once; the wait and the restart run on a background task. The
// caller has already written its answer. A restart that cannot find or
// start the executable logs "重启面板失败: %v" and the panel runs on.
void restartPanelAsync(Server& s, std::chrono::milliseconds delay);

// Runs after the wait, before the new copy starts: the terminal unit sets it
// to close every terminal session. Set once at start-up.
void setBeforeRestartHook(std::function<void(Server&)> hook);

// Tests that run the server inside the test process replace the restart
// (which would end the test) by their own action; null restores it.
void setRestartActionForTest(std::function<void(Server&)> action);

// Waits until every restart task that is still waiting has run, so a test
// never ends under a task that holds its server.
void waitPendingRestartsForTest();

}  // namespace vq::server
