#pragma once
// Websites: one entry of the configuration's site list, a folder inside the
// web folder and an Nginx file of its own. Every change goes through the
// transactional save (txn/save_plan.h) under the configuration lock, so a
// change that fails part-way leaves the configuration, the site folder and
// the Nginx files as they were; Nginx is reloaded after the save.
//
// Each operation takes the configuration lock itself and answers what the
// handler sends: a message (ending in the reload's outcome) with the stored
// site, or a failure with the status to answer it with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "json/json.h"

namespace vq::services {
class Manager;
}

namespace vq::features::sites {

namespace fs = std::filesystem;

struct SiteEnv {
  const fs::path& root;
  vq::config::Shared& shared;
  vq::services::Manager* mgr;  // null without the service stack: Nginx counts as stopped
};

struct SiteFailure {
  int status = 500;
  std::string message;
  // Nginx's test output (empty without an Nginx program), answered beside
  // the message when a hand edit fails the test.
  std::optional<std::string> output;
  // With 409 for a save from a stale page: the version that stands now,
  // which a save over it sends.
  std::optional<std::string> version = std::nullopt;
};

template <class T>
using SiteResult = std::expected<T, SiteFailure>;

struct SiteDone {
  std::string message;
  json::Value site;  // the stored record, without ssl.eabHmac; null after a deletion
  // Nginx's test output when the change was kept but Nginx cannot load it
  // until a file the change did not write is mended.
  std::optional<std::string> output = std::nullopt;
  // After a hand save: the stamp of the text the editor now shows.
  std::optional<std::string> version = std::nullopt;
};

// What POST /api/sites sends.
struct NewSite {
  std::string name;
  std::string domain;
  int64_t port = 0;
  bool php = false;
  std::string remark;
};
void fields(json::Fields& f, NewSite& s);

// What PUT /api/sites/{id} sends.
struct SiteChange {
  std::string domain;
  int64_t port = 0;
  bool php = false;
  std::string remark;
  bool defend = false;
  std::string extra;
  vq::config::SiteSSL ssl;
  // The version of the site the dialog showed (siteVersion); empty: saved
  // whatever stands now.
  std::string version;
};
void fields(json::Fields& f, SiteChange& s);

// A stamp of the stored record that every list entry and answer carries:
// a save that sends another was made from a page that did not show the
// site as it now stands.
std::string siteVersion(const vq::config::Site& site);

inline constexpr std::string_view kNoSuchSite = "站点不存在";
inline constexpr std::string_view kSiteChangedMeanwhile =
    "站点设置已在其他页面被修改，当前页面显示的不是最新内容";
inline constexpr std::string_view kNginxFileChangedMeanwhile =
    "站点 Nginx 配置已在其他页面被修改，当前编辑器显示的不是最新内容";

// {"sites": [...], "listenPort": nginx.port}: the list that the websites and
// scheduled-task pages read.
json::Value listSites(const SiteEnv& env);
bool siteExists(const SiteEnv& env, const std::string& id);

SiteResult<SiteDone> createSite(const SiteEnv& env, NewSite req);
SiteResult<SiteDone> updateSite(const SiteEnv& env, const std::string& id, SiteChange req);
SiteResult<SiteDone> setSiteClosed(const SiteEnv& env, const std::string& id, bool closed);
// withFiles: the site folder goes into the recycle bin too, when it lies
// strictly inside the web folder.
SiteResult<SiteDone> deleteSite(const SiteEnv& env, const std::string& id, bool withFiles);

struct SiteNginxFile {
  std::string path;
  std::string content;
  bool edited = false;
  std::string version;  // textStamp of content
};
SiteResult<SiteNginxFile> readSiteNginx(const SiteEnv& env, const std::string& id);
// A hand edit, kept only when Nginx's test passes; the file is put back
// byte for byte otherwise. A version other than the stamp of the text the
// editor shows now (empty: none checked) is refused with 409.
SiteResult<SiteDone> saveSiteNginx(const SiteEnv& env, const std::string& id,
                                   const std::string& content, const std::string& version = {});

// The default page of a new site folder: index.php for PHP sites, else
// index.html, written only where neither (PHP: no index.php) exists.
void writeDefaultPage(const fs::path& dir, const vq::config::Site& site);

}  // namespace vq::features::sites
