/*
 * Loads, edits and saves the certificate store as one JSON document, and works out which site owns
 * which domain. Each change goes through withStore, which takes the certificate lock and reads the
 * file on first use; the change is made in data_ and saveLocked then writes the whole document.
 * Decoding is lenient: members that do not fit are left out, the rest is kept, and the damaged
 * file is renamed aside before the next save could replace it. ACME claims live in a separate set
 * under their own mutex, so a long run never holds the store.
 */
#include "features/certs/cert_store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "auditlog/audit.h"
#include "features/certs/cert_names.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::features::certs {

namespace {

constexpr std::filesystem::perms kStoreMode = std::filesystem::perms(0600);

// Decodes obj into rec one member at a time, so a member of the wrong kind
// is passed over while the others are still taken. False when anything
// was passed over.
template <class T>
bool decodeEachMember(const json::Value& obj, T& rec) {
  // Each member is decoded alone into a copy, and the copy replaces rec only on success. A member
  // that fails halfway therefore leaves no partial value behind: with daysBefore given as text,
  // rec keeps its default of 30 while email and the others are still taken.
  if (!obj.is_object()) return false;
  bool clean = true;
  for (const auto& [key, value] : obj.items()) {
    T next = rec;
    if (json::decode(json::Value{{key, value}}, next)) {
      rec = std::move(next);
    } else {
      clean = false;
    }
  }
  return clean;
}

// Each record of a collection member (an object of records, or a list),
// given to take(key, record); a record that is no object is passed over.
template <class T, class Take>
bool decodeEachRecord(const json::Value* member, bool wantObject, Take take) {
  // An absent or null collection counts as intact, which matters because saveLocked writes null
  // for an empty history.
  if (!member || member->is_null()) return true;
  bool clean = wantObject ? member->is_object() : member->is_array();
  if (!clean) return false;
  for (auto it = member->begin(); it != member->end(); ++it) {
    T rec;
    if (!it->is_object()) {
      clean = false;
      continue;
    }
    // The decode stands left of && so that it runs even after an earlier record was found damaged;
    // the other way round, later records would stay empty. A partly decoded record is still handed
    // on.
    clean = decodeEachMember(*it, rec) && clean;
    take(wantObject ? it.key() : std::string(), std::move(rec));
  }
  return clean;
}

// The store document over the defaults in data.
bool decodeStore(const json::Value& doc, CertData& data) {
  bool clean = true;
  if (const json::Value* s = json::findMember(doc, "settings"); s && !s->is_null()) {
    clean = decodeEachMember(*s, data.settings);
  }
  clean = decodeEachRecord<CertFileMeta>(json::findMember(doc, "certs"), true,
                                         [&](const std::string& domain, CertFileMeta meta) {
                                           // Keys are lower-cased again on reading, as lookups use
                                           // lower case only. Two keys that differ in letter case
                                           // fall together, and the later one wins.
                                           data.certs[lowerAscii(domain)] = std::move(meta);
                                         }) &&
          clean;
  clean = decodeEachRecord<CertRecord>(json::findMember(doc, "records"), false,
                                       [&](const std::string&, CertRecord rec) {
                                         data.records.push_back(std::move(rec));
                                       }) &&
          clean;
  return clean;
}

// Time stamp fit for a file name: "2024-01-02 03:04:05" becomes "20240102-030405", with no colon
// or space.
std::string stampNow() {
  std::string t = nowText();
  std::erase_if(t, [](char c) { return c == '-' || c == ':'; });
  std::replace(t.begin(), t.end(), ' ', '-');
  return t;
}

}  // namespace

// The fields functions name the JSON members for both directions, so renaming a member here makes
// stores already on disk lose that value on reading.
void fields(json::Fields& f, CertSettings& s) {
  f("autoRenew", s.autoRenew)("provider", s.provider)("email", s.email);
  f("daysBefore", s.daysBefore)("eabKid", s.eabKid)("eabHmac", s.eabHmac);
  f("lastCheck", s.lastCheck);
}

json::Value publicSettingsJson(const CertSettings& s) {
  CertSettings copy = s;
  json::Value v = json::encode(copy);
  v.erase("eabHmac");
  return v;
}

void fields(json::Fields& f, CertFileMeta& m) {
  f("domain", m.domain)("certFile", m.certFile)("keyFile", m.keyFile);
  f("provider", m.provider)("issuedAt", m.issuedAt)("expiresAt", m.expiresAt);
  f("updatedAt", m.updatedAt);
}

void fields(json::Fields& f, CertRecord& r) {
  f("time", r.time)("domain", r.domain)("provider", r.provider)("action", r.action);
  f("status", r.status)("message", r.message);
}

std::string nowText() {
  return auditlog::localTimeText(std::chrono::system_clock::now());
}

std::vector<CertDomainEntry> certDomains(const vq::config::Config& cfg) {
  std::vector<CertDomainEntry> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.sites.size(); ++i) {
    const vq::config::Site& site = cfg.sites[i];
    for (auto& domain : splitDomains(site.domain)) {
      // The set holds lower-cased names and the first insert wins, so when site 0 lists
      // Example.com and site 1 lists example.com, only site 0 gets an entry, in its own spelling.
      if (!seen.insert(lowerAscii(domain)).second) continue;
      out.push_back({std::move(domain), site.id, site.name, i, site.root});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.siteName != b.siteName) return a.siteName < b.siteName;
    return lowerAscii(a.domain) < lowerAscii(b.domain);
  });
  return out;
}

// The result points into list and is good only while that list lives unchanged; null means no site
// names the domain.
const CertDomainEntry* findDomain(const std::vector<CertDomainEntry>& list,
                                  std::string_view domain) {
  const std::string want = lowerAscii(trimSpace(domain));
  for (const auto& e : list) {
    if (lowerAscii(e.domain) == want) return &e;
  }
  return nullptr;
}

CertPaths certPaths(std::string_view domain) {
  const std::string base = "panel/certs/" + certFileBase(domain);
  return {base + ".pem", base + ".key"};
}

CertManager::CertManager(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path CertManager::storePath() const {
  return root_ / "panel" / "config" / "certs.json";
}

std::filesystem::path CertManager::certDir() const {
  return root_ / "panel" / "certs";
}

void CertManager::keepAsideLocked(const std::string& why) {
  std::filesystem::path aside = storePath();
  aside += ".bad-" + stampNow();
  std::error_code ec;
  std::filesystem::rename(storePath(), aside, ec);
  if (ec) {
    // With the damaged file still in place, saveLocked refuses every later write and answers with
    // storeProblem_; changes then live in memory only.
    saveRefused_ = true;
    storeProblem_ =
        fmt::format("证书存储文件 {} 无法解析（{}），且无法另存（{}），在修复前不会写入",
                    platform::pathToUtf8(storePath()), why, ec.message());
  } else {
    storeProblem_ = fmt::format("证书存储文件无法完整解析（{}），原文件已另存为 {}", why,
                                platform::pathToUtf8(aside));
  }
  logLine(storeProblem_);
}

void CertManager::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a failed read is not tried again and cannot replace changes made in
  // memory since.
  loaded_ = true;
  data_ = CertData{};
  auto text = platform::readFile(storePath());
  if (!text) {
    // A missing file is the normal first start: the defaults stand and no problem is reported.
    if (!text.error().is(platform::kNotFound)) keepAsideLocked(text.error().message);
  } else if (auto doc = json::parse(*text); !doc) {
    keepAsideLocked(doc.error().message);
  } else if (!doc->is_object()) {
    // Here data_ still holds the defaults; only the next case, a partial decode, leaves it with
    // what could be rescued.
    keepAsideLocked("不是 JSON 对象");
  } else if (!decodeStore(*doc, data_)) {
    keepAsideLocked("部分字段类型不符");
  }
  CertSettings& s = data_.settings;
  if (s.provider.empty()) s.provider = "letsencrypt";
  // Out-of-range values fall back to the default instead of the nearest bound: 0 and 121 both
  // become 30, while 120 stays. The file itself changes only with the next save.
  if (s.daysBefore < 1 || s.daysBefore > kMaxDaysBefore) s.daysBefore = kDefaultDaysBefore;
}

Status CertManager::saveLocked() {
  if (saveRefused_) return fail(storeProblem_);
  json::Value doc = json::Value::object();
  doc["settings"] = json::encode(data_.settings);
  json::Value certs = json::Value::object();
  for (const auto& [domain, meta] : data_.certs) certs[domain] = json::encode(meta);
  doc["certs"] = std::move(certs);
  doc["records"] = data_.records.empty() ? json::Value(nullptr) : json::encode(data_.records);
  if (auto st = platform::makeDirs(storePath().parent_path()); !st) return st;
  return platform::writeFileAtomic(storePath(), json::write(doc, {.indent = true}), kStoreMode);
}

CertFileMeta CertManager::metaOfLocked(std::string_view domain) const {
  const CertPaths defaults = certPaths(domain);
  CertFileMeta meta;
  if (auto it = data_.certs.find(lowerAscii(domain)); it != data_.certs.end()) {
    meta = it->second;
  } else {
    meta.domain = std::string(domain);
  }
  if (meta.certFile.empty()) meta.certFile = defaults.certFile;
  if (meta.keyFile.empty()) meta.keyFile = defaults.keyFile;
  return meta;
}

void CertManager::setMeta(std::string_view domain, CertFileMeta meta) {
  withStore([&](CertManager& m) {
    meta.domain = std::string(domain);
    m.data_.certs[lowerAscii(domain)] = std::move(meta);
    (void)m.saveLocked();
  });
}

void CertManager::addRecord(CertRecord record) {
  withStore([&](CertManager& m) {
    auto& list = m.data_.records;
    list.insert(list.begin(), std::move(record));
    // The new record goes in front, so cutting the tail drops the oldest: a full list of 500 grows
    // to 501 and loses its last entry.
    if (list.size() > kCertHistoryCap) list.resize(kCertHistoryCap);
    (void)m.saveLocked();
  });
}

std::optional<CertManager::IssueClaim> CertManager::claimIssue(std::string_view domain) {
  std::string key = lowerAscii(trimSpace(domain));
  std::lock_guard lock(issuingMu_);
  // The set insert is both test and claim, done in one step under the mutex, so of two
  // simultaneous requests for a domain just one gets through.
  if (!issuing_.insert(key).second) return std::nullopt;
  return std::optional<IssueClaim>(std::in_place, *this, std::move(key));
}

CertManager::IssueClaim::~IssueClaim() {
  // A moved-from claim has no owner and releases nothing; otherwise the domain would be freed
  // while the new holder still runs. The manager must outlive its claims.
  if (!owner_) return;
  std::lock_guard lock(owner_->issuingMu_);
  owner_->issuing_.erase(key_);
}

}  // namespace vq::features::certs
