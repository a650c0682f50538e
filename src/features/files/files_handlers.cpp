// The file manager's endpoints: listing, upload (streamed to disk), new
// folders, renaming, deletion into the recycle bin, paste, reading and
// saving text, archives, and the file itself for previews and downloads.

#include <fmt/format.h>

#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "features/files/file_archive.h"
#include "features/files/file_in_use.h"
#include "features/files/file_names.h"
#include "features/files/file_text.h"
#include "features/files/file_tree.h"
#include "features/files/opened_file.h"
#include "fileops/files_paths.h"
#include "http/envelope.h"
#include "http/gzip_body.h"
#include "http/media_type.h"
#include "http/multipart.h"
#include "http/serve_content.h"
#include "json/json.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::files {

namespace {

constexpr std::string_view kBadBody = "请求格式错误";

void writeFileError(http::ResponseWriter& w, const FileError& e) {
  http::writeErr(w, e.status, e.message);
}

struct NameBody {
  std::string path;
  std::string name;
  bool confirm = false;  // the warning about certificates in use was confirmed (rename)
};
void fields(json::Fields& f, NameBody& b) {
  f("path", b.path)("name", b.name)("confirm", b.confirm);
}

struct PasteBody {
  std::string op;
  std::vector<std::string> paths;
  std::string dest;
  bool confirm = false;  // the warning about certificates in use was confirmed
};
void fields(json::Fields& f, PasteBody& b) {
  f("op", b.op)("paths", b.paths)("dest", b.dest)("confirm", b.confirm);
}

struct DeleteBody {
  std::vector<std::string> paths;
  std::string source;
  bool confirm = false;  // the warning about certificates in use was confirmed
};
void fields(json::Fields& f, DeleteBody& b) {
  f("paths", b.paths)("source", b.source)("confirm", b.confirm);
}

struct ExtractBody {
  std::string path;
  std::string target;
};
void fields(json::Fields& f, ExtractBody& b) {
  f("path", b.path)("target", b.target);
}

struct PackBody {
  std::string dir;
  std::vector<std::string> paths;
  std::string name;
};
void fields(json::Fields& f, PackBody& b) {
  f("dir", b.dir)("paths", b.paths)("name", b.name);
}

// version, modTime and size as the read answered them, when the page
// sends them: the file must not have changed since.
struct SaveBody {
  std::string content;
  std::string encoding;
  std::optional<std::string> version;
  std::optional<std::string> modTime;
  std::optional<int64_t> size;
};
void fields(json::Fields& f, SaveBody& b) {
  f("content", b.content)("encoding", b.encoding)("version", b.version)("modTime", b.modTime)(
      "size", b.size);
}

// A listing is written as it is made, never built as a whole: a folder of
// 200,000 items would hold hundreds of megabytes as JSON values. The
// envelope's keys come in the order writeOK gives them (sorted).
void writeListing(const http::Request& r, http::ResponseWriter& w, const FolderListing& list,
                  const std::string& root, const std::optional<Paging>& paging) {
  constexpr std::size_t kPiece = 64 * 1024;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  http::GzipBody body(r, w);
  std::string out;
  out.reserve(kPiece + 4096);
  out += "{\"absPath\":";
  json::appendString(out, list.absPath);
  out += ",\"entries\":[";
  EntryWriter entries{list};
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ',';
    entries.append(out, list.items[i]);
    if (out.size() >= kPiece) {
      if (!body.write(out)) return;
      out.clear();
    }
  }
  out += "],\"ok\":true";
  if (paging) out += ",\"page\":" + std::to_string(paging->page);
  out += ",\"parent\":";
  json::appendString(out, list.parent);
  out += ",\"path\":";
  json::appendString(out, list.path);
  out += ",\"root\":";
  json::appendString(out, root);
  if (paging) {
    out += ",\"size\":" + std::to_string(paging->size);
    out += ",\"total\":" + std::to_string(list.total);
  }
  out += "}\n";
  if (body.write(out)) body.finish();
}

// Listings this large give their memory back to the system when done.
constexpr std::size_t kLargeListing = 5000;

void handleFileList(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  std::optional<Paging> paging;
  if (!r.queryValue("page").empty()) {
    paging = normalPaging(http::atoiDefault(r.queryValue("page"), 1),
                          http::atoiDefault(r.queryValue("size"), 20));
  }
  bool large = false;
  {
    auto list = listFolder(s.root, r.queryValue("path"), r.queryValue("order"), paging);
    if (!list) return writeFileError(w, list.error());
    large = list->total >= static_cast<int64_t>(kLargeListing);
    writeListing(r, w, *list, platform::pathToUtf8(s.root), paging);
  }
  if (large) platform::releaseFreeMemory();
}

// Each file part goes to disk as it arrives; the form is never held.
// A certificate or key that a site uses is deleted, renamed, moved or
// overwritten only once the page has warned what follows and the user
// confirmed ("confirm=1"; a body's "confirm": true): the site would fall
// to its maintenance page at the next change. True when the warning was
// answered instead.
enum class CertChange { kDelete, kRename, kMove, kOverwrite };

bool warnedOfCertificatesInUse(server::Server& s, std::span<const std::filesystem::path> items,
                               http::ResponseWriter& w, CertChange change = CertChange::kDelete) {
  std::vector<std::string> sites;
  {
    std::lock_guard lock(s.cfg.mu);
    sites = sitesUsingCertificates(s.root, s.cfg.cfg, items);
  }
  if (sites.empty()) return false;
  constexpr std::string_view kVerbs[] = {"删除", "重命名", "移动", "覆盖"};
  const std::string_view verb = kVerbs[static_cast<int>(change)];
  std::string names;
  for (const auto& n : sites) names += (names.empty() ? "" : "、") + n;
  http::writeJSON(
      w, 409,
      {{"error", fmt::format("站点 {} 正在使用此证书文件，{}后这些站点将无法启用 HTTPS，"
                             "在重新部署证书之前只显示维护页。确定仍要{}吗？",
                             names, verb, verb)},
       {"ok", false},
       {"inUse", sites}});
  return true;
}

// The items the page paths name that lie inside the root.
std::vector<std::filesystem::path> confinedItems(server::Server& s,
                                                 std::span<const std::string> pagePaths) {
  std::vector<std::filesystem::path> items;
  for (const auto& p : pagePaths) {
    if (auto item = confinedPath(s.root, p, true)) items.push_back(std::move(*item));
  }
  return items;
}

void handleFileUpload(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto folder = uploadFolder(s.root, r.queryValue("path"));
  if (!folder) return writeFileError(w, folder.error());
  auto boundary = http::multipartBoundary(r.header("Content-Type"));
  if (!boundary) return http::writeErr(w, 400, "上传失败: " + boundary.error().message);
  if (!r.bodyReader) return http::writeErr(w, 400, "上传失败: no body");
  http::MultipartReader form(*r.bodyReader, *boundary);

  std::vector<std::string> written;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto part = form.nextPart();
    if (!part) return http::writeErr(w, 400, "上传失败: " + part.error().message);
    if (!*part) break;
    if ((*part)->fileName.empty()) continue;  // a plain form field
    if (r.queryValue("confirm") != "1") {
      if (auto name = uploadFileName((*part)->fileName)) {
        const std::filesystem::path dest = *folder / platform::pathFromUtf8(*name);
        if (warnedOfCertificatesInUse(s, std::span(&dest, 1), w, CertChange::kOverwrite)) return;
      }
    }
    auto target = beginUpload(s.root, *folder, (*part)->fileName);
    if (!target) return writeFileError(w, target.error());
    if (!*target) continue;
    UploadTarget& up = **target;
    for (;;) {
      auto n = form.read(buf.data(), buf.size());
      if (!n) return http::writeErr(w, 400, "上传失败: " + n.error().message);
      if (*n == 0) break;
      if (auto st = up.file.write(std::string_view(buf.data(), *n)); !st) {
        return http::writeErr(w, 500, "写入失败: " + st.error().message);
      }
    }
    if (auto st = finishUpload(up); !st) return writeFileError(w, st.error());
    written.push_back(std::move(up.name));
  }
  if (written.empty()) return http::writeErr(w, 400, "未收到文件");
  std::string names;
  for (const auto& n : written) names += (names.empty() ? "" : "、") + n;
  http::writeOK(w, {{"message", "已上传 " + names}, {"files", written}});
}

void handleFileMkdir(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  NameBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (auto made = makeFolder(s.root, body.path, body.name); !made) {
    return writeFileError(w, made.error());
  }
  http::writeOK(w, {{"message", "文件夹已创建"}});
}

void handleFileRename(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  NameBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (!body.confirm && warnedOfCertificatesInUse(s, confinedItems(s, std::span(&body.path, 1)), w,
                                                 CertChange::kRename)) {
    return;
  }
  auto renamed = renameItem(s.root, body.path, body.name);
  if (!renamed) return writeFileError(w, renamed.error());
  http::writeOK(w, {{"message", "已重命名"}, {"path", *renamed}});
}

void handleFileDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  if (r.queryValue("confirm") != "1") {
    if (auto item = confinedPath(s.root, r.queryValue("path"), true)) {
      if (warnedOfCertificatesInUse(s, std::span<const std::filesystem::path>(&*item, 1), w))
        return;
    }
  }
  auto done = deleteItem(s.root, r.queryValue("path"), r.queryValue("source"));
  if (!done) return writeFileError(w, done.error());
  http::writeOK(w, {{"message", *done}});
}

void handleFileDeleteMany(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  DeleteBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (!body.confirm && warnedOfCertificatesInUse(s, confinedItems(s, body.paths), w)) return;
  // A page that has gone stops the pass; what was moved stays in the bin.
  auto done =
      deleteItems(s.root, body.paths, body.source, [ctx = r.context] { return ctx->cancelled(); });
  if (!done) return writeFileError(w, done.error());
  json::Value failures = json::Value::array();
  for (const auto& f : done->failures) {
    failures.push_back({{"path", f.path}, {"error", f.message}});
  }
  const std::string message =
      done->failed == 0 ? fmt::format("已删除 {} 项", done->done)
                        : fmt::format("删除完成：成功 {} 项，失败 {} 项", done->done, done->failed);
  http::writeOK(w, {{"message", message},
                    {"done", done->done},
                    {"failed", done->failed},
                    {"failures", std::move(failures)}});
}

void handleFilePaste(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  PasteBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (!body.confirm) {
    // A cut takes each item from where sites find it; either kind replaces
    // what stands at the same name in the destination.
    std::vector<std::filesystem::path> moved;
    if (body.op == "cut") moved = confinedItems(s, body.paths);
    if (warnedOfCertificatesInUse(s, moved, w, CertChange::kMove)) return;
    std::vector<std::filesystem::path> replaced;
    if (auto folder = confinedPath(s.root, body.dest, true)) {
      for (const auto& item : confinedItems(s, body.paths)) {
        replaced.push_back(fileops::cleanPath(*folder) / fileops::cleanPath(item).filename());
      }
    }
    if (warnedOfCertificatesInUse(s, replaced, w, CertChange::kOverwrite)) return;
  }
  auto done = pasteItems(s.root, body.op, body.paths, body.dest);
  if (!done) return writeFileError(w, done.error());
  http::writeOK(w, {{"message", done->message}, {"target", done->target}});
}

void handleFileExtract(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  ExtractBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  // A bomb of an archive must not go on filling the disk for a page that
  // has gone.
  auto done = extractFromPage(s.root, body.path, body.target,
                              [ctx = r.context] { return ctx->cancelled(); });
  if (!done) return writeFileError(w, done.error());
  http::writeOK(w, {{"message", done->message}, {"target", done->target}});
}

void handleFileZip(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  PackBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  auto done =
      packFromPage(s.root, body.dir, body.paths, body.name, std::chrono::system_clock::now());
  if (!done) return writeFileError(w, done.error());
  http::writeOK(w, {{"message", done->message}, {"name", done->name}, {"path", done->path}});
}

void handleFileRead(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto file = readFileText(s.root, r.queryValue("path"), r.queryValue("encoding"));
  if (!file) return writeFileError(w, file.error());
  json::Value out = {{"path", file->path}, {"absPath", file->absPath}, {"name", file->name},
                     {"size", file->size}, {"modTime", file->modTime}, {"version", file->version},
                     {"kind", file->kind}};
  if (file->content) {
    out["content"] = *file->content;
    out["encoding"] = file->encoding;
    out["editable"] = file->editable;
  } else if (file->tooLarge) {
    out["tooLarge"] = true;
  }
  if (file->linkTarget) {
    out["link"] = true;
    out["linkTarget"] = *file->linkTarget;
  }
  http::writeOK(w, out);
}

void handleFileWrite(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  auto target = confinedNewPath(s.root, r.queryValue("path"), kBadName);
  if (!target) return writeFileError(w, target.error());
  SaveBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  if (r.queryValue("confirm") != "1" &&
      warnedOfCertificatesInUse(s, std::span(&*target, 1), w, CertChange::kOverwrite)) {
    return;
  }
  const ReadState read{body.version.value_or(""), body.modTime.value_or(""), body.size};
  auto saved = saveFileText(s.root, *target, body.content, body.encoding, read);
  if (!saved) return writeFileError(w, saved.error());
  http::writeOK(w, {{"message", "文件已保存"},
                    {"size", saved->size},
                    {"modTime", saved->modTime},
                    {"version", saved->version}});
}

void serveFile(server::Server& s, http::Request& r, http::ResponseWriter& w, bool attachment) {
  // The answer is the file itself, with no room to say that it came
  // through a link: a link at the path is refused, naming where it leads.
  auto file = openBeneath(s.root, r.queryValue("path"), LinkAtEnd::kRefuse);
  if (!file) return writeFileError(w, file.error());
  ReaderBuffer buffer(file->reader);
  std::istream in(&buffer);
  if (const std::string ext = fileExt(file->name); !ext.empty()) {
    if (auto type = http::mediaTypeByExtension("." + ext); !type.empty()) {
      w.header().set("Content-Type", type);
    }
  }
  if (attachment) {
    // A GBK name is saved under its reading, as the listing shows it.
    const charset::ReadableName shown = charset::readableName(file->name);
    w.header().set("Content-Disposition",
                   "attachment; filename=" + quotedName(shown.gbk ? shown.text : file->name));
  } else {
    w.header().set("Content-Disposition", "inline");
    w.header().set("Cache-Control", "no-store");
    // A site's HTML or SVG opened here must not run script as the
    // administrator, on the panel's own origin.
    w.header().set("Content-Security-Policy", "sandbox");
  }
  http::serveContent(r, w, in, file->reader.size(), file->reader.modTime());
}

void handleFileRaw(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  serveFile(s, r, w, false);
}

void handleFileDownload(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  serveFile(s, r, w, true);
}

}  // namespace

void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/files", handleFileList);
  r.handle("POST", "/api/files/upload", handleFileUpload,
           http::RouteOptions{.guard = http::Guard::kSession,
                              .bodyLimit = std::numeric_limits<std::size_t>::max(),
                              .streamBody = true});
  r.handle("POST", "/api/files/mkdir", handleFileMkdir);
  r.handle("POST", "/api/files/rename", handleFileRename);
  r.handle("DELETE", "/api/files", handleFileDelete);
  r.handle("POST", "/api/files/delete", handleFileDeleteMany);
  r.handle("POST", "/api/files/paste", handleFilePaste);
  r.handle("POST", "/api/files/extract", handleFileExtract);
  r.handle("POST", "/api/files/zip", handleFileZip);
  r.handle("GET", "/api/files/read", handleFileRead);
  r.handle("PUT", "/api/files", handleFileWrite);
  r.handle("GET", "/api/files/raw", handleFileRaw);
  r.handle("GET", "/api/files/download", handleFileDownload);
}

}  // namespace vq::features::files
