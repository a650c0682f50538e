// POST /api/exec: one command line, answered when it has ended.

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

void handleExec(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  ExecBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  auto res = features::exec::runExec(s.root, body.req);
  if (!res) return http::writeErr(w, res.error().status, res.error().message);
  http::writeOK(w, {{"command", res->command},
                    {"cwd", res->cwd},
                    {"output", res->output},
                    {"exitCode", res->exitCode},
                    {"duration", res->duration},
                    {"timeout", res->timeout}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("POST", "/api/exec", handleExec);
}

}  // namespace vq::features::exec
