// The Tomcat page's endpoints: the applications of the base's webapps
// folder, the upload of a .war or .zip (streamed to disk), and the deletion
// of an application into the recycle bin. Tomcat itself is never started or
// stopped here: a running Tomcat picks changes in webapps up by itself.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "fileops/entry_names.h"
#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "fileops/staged_file.h"
#include "http/envelope.h"
#include "http/multipart.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "services/manager.h"

namespace vq::features::tomcat {

namespace {

constexpr std::size_t kDeployBodyLimit = 536870912;  // 512 MiB

struct TomcatPlaces {
  std::filesystem::path base;     // JavaDir
  std::filesystem::path webapps;  // <base>/webapps
  std::string javaText;           // paths.java as written
  int64_t port = 0;
};

TomcatPlaces places(server::Server& s) {
  std::lock_guard lock(s.cfg.mu);
  TomcatPlaces p;
  p.base = s.cfg.cfg.javaDir(s.root);
  p.webapps = p.base / "webapps";
  p.javaText = s.cfg.cfg.paths.java;
  p.port = s.cfg.cfg.tomcat.port;
  return p;
}

// "非法路径" when the folder (webapps, temp), or one on its way, is a link
// that leads out of the root: no application is listed from, written to or
// moved out of a folder elsewhere.
bool confinedFolder(server::Server& s, const std::filesystem::path& folder,
                    http::ResponseWriter& w) {
  if (auto confined = fileops::confineToRoot(s.root, folder); !confined) {
    http::writeErr(w, 400, confined.error().message);
    return false;
  }
  return true;
}

// paths.java as configured, joined with webapps (and a name), with forward
// slashes: what the page hands to the file manager.
std::string webappsRel(const std::string& javaText, std::string_view name = {}) {
  std::string out = javaText;
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.ends_with("/")) out.pop_back();
  out = out.empty() ? "webapps" : out + "/webapps";
  if (!name.empty()) out += "/" + std::string(name);
  return out;
}

std::string localTime(std::filesystem::file_time_type t) {
  const auto sys = std::filesystem::file_time_type::clock::to_sys(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(sys)));
}

json::Value tomcatApps(const TomcatPlaces& p) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(p.webapps, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return platform::pathToUtf8(a.path().filename()) < platform::pathToUtf8(b.path().filename());
  });
  json::Value apps = json::Value::array();
  for (const auto& e : entries) {
    std::error_code sec;
    // A link (a junction on Windows too) is listed as itself, never read
    // through.
    const platform::EntryKind kind = platform::entryKind(e.path());
    if (kind == platform::EntryKind::kMissing) continue;
    const auto mtime = std::filesystem::last_write_time(e.path(), sec);
    if (sec) continue;
    const bool dir = kind == platform::EntryKind::kDir;
    std::uintmax_t size = 0;
    if (kind == platform::EntryKind::kFile && e.is_regular_file(sec)) {
      size = std::filesystem::file_size(e.path(), sec);
      if (sec) continue;
    }
    const std::string name = platform::pathToUtf8(e.path().filename());
    json::Value app = json::Value::object();
    app["name"] = name;
    app["kind"] = dir ? "dir" : "war";
    app["size"] = static_cast<int64_t>(size);
    app["modTime"] = localTime(mtime);
    app["relPath"] = webappsRel(p.javaText, name);
    apps.push_back(std::move(app));
  }
  return apps;
}

// A file or application name the page may send: none of \ / : * ? " < > |,
// no "..", no control characters, not "." and not a name the system would
// store under another (a device or trailing dots and blanks on Windows;
// bytes that are not UTF-8).
bool validAppName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // A path's "." elements pass the shared name rule; an application name is
  // one element, and "." is the folder itself.
  return name != "." && fileops::namesStoredAsGiven(name);
}

bool isDeployable(std::string_view name) {
  std::string low(name);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return low.ends_with(".war") || low.ends_with(".zip");
}

void handleTomcatApps(server::Server& s, http::Request&, http::ResponseWriter& w) {
  const TomcatPlaces p = places(s);
  if (!confinedFolder(s, p.webapps, w)) return;
  vq::services::Info info;
  if (s.mgr) {
    std::lock_guard lock(s.cfg.mu);
    info = s.mgr->statusOf("tomcat");
  }
  http::writeOK(w,
                {{"apps", tomcatApps(p)},
                 {"title", vq::services::serviceTitle("tomcat")},
                 {"running", info.running},
                 {"installed", info.installed},
                 {"version", info.version},
                 {"port", p.port},
                 {"javaDir", platform::pathToUtf8(std::filesystem::path(p.base).make_preferred())},
                 {"webappsRel", webappsRel(p.javaText)}});
}

// Reads the rest of the form so that a broken or oversized body is told
// apart from a complete upload.
Status finishForm(http::MultipartReader& form) {
  for (;;) {
    auto next = form.nextPart();
    if (!next) return fail(next.error());
    if (!*next) return ok();
  }
}

void handleTomcatDeploy(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto boundary = http::multipartBoundary(r.header("Content-Type"));
  if (!boundary) return http::writeErr(w, 400, "上传失败: " + boundary.error().message);
  if (!r.bodyReader) return http::writeErr(w, 400, "上传失败: no body");
  http::MultipartReader form(*r.bodyReader, *boundary);

  std::optional<http::MultipartPart> part;
  for (;;) {
    auto next = form.nextPart();
    if (!next) return http::writeErr(w, 400, "上传失败: " + next.error().message);
    if (!*next) break;
    if ((*next)->name == "file" && !(*next)->fileName.empty()) {
      part = std::move(*next);
      break;
    }
  }
  if (!part) return http::writeErr(w, 400, "未选择文件");

  const std::string name(fileops::entryBaseName(part->fileName));
  if (!isDeployable(name)) return http::writeErr(w, 400, "只支持 .war / .zip 文件");
  if (!validAppName(name)) return http::writeErr(w, 400, "文件名不合法");

  const TomcatPlaces p = places(s);
  if (!confinedFolder(s, p.webapps, w)) return;
  if (auto st = platform::makeDirs(p.webapps); !st) {
    return http::writeErr(w, 500, "创建 webapps 目录失败: " + st.error().message);
  }
  // The upload grows in Tomcat's temp folder, so that Tomcat never sees a
  // half-written archive in webapps, and moves there when it is complete.
  const std::filesystem::path staging = p.base / "temp";
  if (!confinedFolder(s, staging, w)) return;
  if (auto st = platform::makeDirs(staging); !st) {
    return http::writeErr(w, 500, "创建文件失败: " + st.error().message);
  }
  auto file = fileops::StagedFile::create(p.webapps / platform::pathFromUtf8(name), staging);
  if (!file) return http::writeErr(w, 500, "创建文件失败: " + file.error().message);

  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = form.read(buf.data(), buf.size());
    if (!n) return http::writeErr(w, 400, "上传失败: " + n.error().message);
    if (*n == 0) break;
    if (auto st = file->write(std::string_view(buf.data(), *n)); !st) {
      return http::writeErr(w, 500, "写入文件失败: " + st.error().message);
    }
  }
  if (auto st = finishForm(form); !st)
    return http::writeErr(w, 400, "上传失败: " + st.error().message);
  const std::uint64_t bytes = file->size();
  if (auto st = file->commit(); !st)
    return http::writeErr(w, 500, "写入文件失败: " + st.error().message);

  http::writeOK(
      w, {{"message", fmt::format("已上传 {}（{:.1f} MB），Tomcat 运行中会自动部署，否则启动后生效",
                                  name, static_cast<double>(bytes) / 1048576.0)},
          {"apps", tomcatApps(p)}});
}

void handleTomcatDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.pathValue("name");
  if (!validAppName(name)) return http::writeErr(w, 400, "名称不合法");
  const TomcatPlaces p = places(s);
  if (!confinedFolder(s, p.webapps, w)) return;
  const std::filesystem::path target = p.webapps / platform::pathFromUtf8(name);
  if (!platform::entryExists(target)) return http::writeErr(w, 404, "应用不存在");
  auto id = fileops::moveToRecycle(s.root, target, fileops::relPath(s.root, target), "tomcat");
  if (!id) return http::writeErr(w, 500, "删除失败: " + id.error().message);
  http::writeOK(w, {{"message", "应用 " + name + " 已移入回收站"}, {"apps", tomcatApps(p)}});
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/tomcat/apps", handleTomcatApps);
  r.handle("POST", "/api/tomcat/deploy", handleTomcatDeploy,
           http::RouteOptions{
               .guard = http::Guard::kSession, .bodyLimit = kDeployBodyLimit, .streamBody = true});
  r.handle("DELETE", "/api/tomcat/apps/{name}", handleTomcatDelete);
}

}  // namespace vq::features::tomcat
