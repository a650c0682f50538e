// POST /api/exec: one command line, answered when it has ended.

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "features/exec/exec.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::exec {

namespace {

struct ExecBody {
  features::exec::ExecRequest req;
};
void fields(json::Fields& f, ExecBody& b) {
  f("command", b.req.command)("cwd", b.req.cwd)("timeout", b.req.timeout);
}

// The commands running now, so that the panel's stop ends them: they run
// in groups of their own, which the panel's end would not reach.
class Running {
 public:
  // Ended by the destructor of the value given back.
  auto add() {
    auto source = std::make_shared<std::stop_source>();
    std::lock_guard lock(mu_);
    sources_.push_back(source);
    struct Remove {
      Running* self;
      std::shared_ptr<std::stop_source> source;
      ~Remove() {
        std::lock_guard lock(self->mu_);
        std::erase(self->sources_, source);
      }
    };
    return Remove{this, source};
  }
  void stopAll() {
    std::lock_guard lock(mu_);
    for (const auto& s : sources_) s->request_stop();
  }

 private:
  std::mutex mu_;  // guards sources_; a leaf lock
  std::vector<std::shared_ptr<std::stop_source>> sources_;
};

void handleExec(server::Server& s, Running& running, http::Request& r, http::ResponseWriter& w) {
  ExecBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  auto run = running.add();
  auto res = features::exec::runExec(s.root, body.req, run.source->get_token());
  if (!res) return http::writeErr(w, res.error().status, res.error().message);
  http::writeOK(w, {{"command", res->command},
                    {"cwd", res->cwd},
                    {"output", res->output},
                    {"exitCode", res->exitCode},
                    {"duration", res->duration},
                    {"timeout", res->timeout}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  auto running = std::make_shared<Running>();
  s.addBeforeRestart([running] { running->stopAll(); });
  r.handle("POST", "/api/exec",
           [running](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleExec(s, *running, r, w);
           });
}

}  // namespace vq::features::exec
