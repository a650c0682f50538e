// The website endpoints: list, create, update, close and reopen, delete,
// and a site's Nginx file. Each looks the site up before it reads the body.

#include <string>

#include "features/sites/site.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::sites {

namespace {

// Shared by the handlers that decode a JSON body, so an undecodable one gets the same 400 text
// from each of them.
constexpr std::string_view kBadBody = "请求格式错误";

SiteEnv env(server::Server& s) {
  return SiteEnv{s.root, s.cfg, s.mgr};
}

// Turns a failure into one of three answers, tested in order. A failure with a version becomes a
// conflict answer carrying that version, and any output it also holds is left out. Without a
// version, output is attached if present; otherwise only the message goes out.
void writeFailure(http::ResponseWriter& w, const SiteFailure& f) {
  if (f.version) {
    return http::writeJSON(
        w, f.status,
        {{"error", f.message}, {"ok", false}, {"conflict", true}, {"version", *f.version}});
  }
  if (f.output) {
    return http::writeJSON(w, f.status,
                           {{"error", f.message}, {"ok", false}, {"output", *f.output}});
  }
  http::writeErr(w, f.status, f.message);
}

// Common end of the handlers that change something: a failed result goes to writeFailure, a good
// one becomes an object that always has message. The other keys appear only when set, so a client
// must test for site, version and output before using them.
void writeDone(http::ResponseWriter& w, const SiteResult<SiteDone>& done) {
  if (!done) return writeFailure(w, done.error());
  json::Value out = {{"message", done->message}};
  if (!done->site.is_null()) out["site"] = done->site;
  if (done->version) out["version"] = *done->version;
  if (done->output) out["output"] = *done->output;
  http::writeOK(w, out);
}

// The site named by the path, or the 404 answer.
bool lookUp(server::Server& s, http::Request& r, http::ResponseWriter& w, std::string& id) {
  // The id is stored before the check, so the caller's string is filled even on failure. A false
  // return means the 404 is already written, and the caller must return without writing again.
  id = r.pathValue("id");
  if (siteExists(env(s), id)) return true;
  http::writeErr(w, 404, kNoSuchSite);
  return false;
}

void handleSites(server::Server& s, http::Request&, http::ResponseWriter& w) {
  http::writeOK(w, listSites(env(s)));
}

// There is no id to look up here, so decoding the body is the first thing that can fail.
void handleSiteCreate(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  NewSite body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeDone(w, createSite(env(s), std::move(body)));
}

void handleSiteUpdate(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id;
  if (!lookUp(s, r, w, id)) return;
  SiteChange body;
  // Decoding comes after lookUp, so an unknown id with a malformed body is answered 404, not 400.
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeDone(w, updateSite(env(s), id, std::move(body)));
}

struct ClosedBody {
  bool closed = false;
};
void fields(json::Fields& f, ClosedBody& b) {
  f("closed", b.closed);
}

void handleSiteClosed(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id;
  if (!lookUp(s, r, w, id)) return;
  ClosedBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeDone(w, setSiteClosed(env(s), id, body.closed));
}

void handleSiteDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id;
  if (!lookUp(s, r, w, id)) return;
  // Only the exact text 1 turns the flag on; files=true or files=0 passes false.
  writeDone(w, deleteSite(env(s), id, r.queryValue("files") == "1"));
}

void handleSiteNginx(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id;
  if (!lookUp(s, r, w, id)) return;
  auto file = readSiteNginx(env(s), id);
  if (!file) return writeFailure(w, file.error());
  http::writeOK(w, {{"path", file->path},
                    {"content", file->content},
                    {"edited", file->edited},
                    {"version", file->version}});
}

struct ContentBody {
  std::string content;
  std::string version;
};
// The version travels with the content to saveSiteNginx. If that returns a failure holding a
// version, writeDone passes it to writeFailure and the client sees a conflict.
void fields(json::Fields& f, ContentBody& b) {
  f("content", b.content)("version", b.version);
}

void handleSiteNginxSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string id;
  if (!lookUp(s, r, w, id)) return;
  ContentBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeDone(w, saveSiteNginx(env(s), id, body.content, body.version));
}

}  // namespace

// The handlers share one signature so that they can be registered alike, which is why handleSites
// takes a request it does not read.
void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/sites", handleSites);
  r.handle("POST", "/api/sites", handleSiteCreate);
  r.handle("PUT", "/api/sites/{id}", handleSiteUpdate);
  r.handle("PUT", "/api/sites/{id}/closed", handleSiteClosed);
  r.handle("DELETE", "/api/sites/{id}", handleSiteDelete);
  r.handle("GET", "/api/sites/{id}/nginx", handleSiteNginx);
  r.handle("PUT", "/api/sites/{id}/nginx", handleSiteNginxSave);
}

}  // namespace vq::features::sites
