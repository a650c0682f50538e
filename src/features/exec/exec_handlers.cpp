// POST /api/exec: one command line, answered when it has ended.

#include "features/exec/exec.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::server {

namespace {

struct ExecBody {
  exec::ExecRequest req;
};
void fields(json::Fields& f, ExecBody& b) {
  f("command", b.req.command)("cwd", b.req.cwd)("timeout", b.req.timeout);
}

void handleExec(Server& s, Request& r, ResponseWriter& w) {
  ExecBody body;
  if (!decodeBody(r, body)) return writeErr(w, 400, "请求格式错误");
  auto res = exec::runExec(s.root, body.req);
  if (!res) return writeErr(w, res.error().status, res.error().message);
  writeOK(w, {{"command", res->command},
              {"cwd", res->cwd},
              {"output", res->output},
              {"exitCode", res->exitCode},
              {"duration", res->duration},
              {"timeout", res->timeout}});
}

}  // namespace

void registerExecRoutes(Router& r, Server&) {
  r.handle("POST", "/api/exec", handleExec);
}

}  // namespace vq::server
