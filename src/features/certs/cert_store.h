#pragma once
// The certificate store: everything the panel knows about certificates
// apart from the certificate and key files themselves, kept in memory and
// in <root>/panel/config/certs.json (mode 0600: it holds the external
// account binding key).
//
// One CertManager lives as long as the panel. The store is read on first
// use and never again; every change is made in memory under the
// certificate lock and followed by a write of the whole file. A store
// that cannot be read or parsed, whole or in part, is renamed aside
// before anything is written over it, and the problem is logged and
// reported by the list, so a damaged file never costs the history.
//
// Lock order: the configuration lock first, the certificate lock inside
// it; the certificate lock is never held while certificate files are
// written, the configuration is changed or a certificate authority is
// asked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::certs {

namespace fs = std::filesystem;

inline constexpr size_t kCertHistoryCap = 500;
inline constexpr int64_t kDefaultDaysBefore = 30;
inline constexpr int64_t kMaxDaysBefore = 120;

struct CertSettings {
  bool autoRenew = false;
  std::string provider = "letsencrypt";
  std::string email;
  int64_t daysBefore = kDefaultDaysBefore;
  std::string eabKid;
  std::string eabHmac;  // never in a reply
  std::string lastCheck;
};
void fields(json::Fields& f, CertSettings& s);
// The settings as replies show them: without eabHmac.
json::Value publicSettingsJson(const CertSettings& s);

// Where one domain's certificate and key lie, and where they came from.
struct CertFileMeta {
  std::string domain;
  std::string certFile;  // root-relative with forward slashes, or absolute
  std::string keyFile;
  std::string provider;  // a certificate authority's key, "manual" or empty
  std::string issuedAt;
  std::string expiresAt;
  std::string updatedAt;
};
void fields(json::Fields& f, CertFileMeta& m);

struct CertRecord {
  std::string time;
  std::string domain;
  std::string provider;
  std::string action;  // "issue", "renew", "deploy", "manual"
  std::string status;  // "success", "failed"
  std::string message;
};
void fields(json::Fields& f, CertRecord& r);

struct CertData {
  CertSettings settings;
  std::map<std::string, CertFileMeta> certs;  // by lower-cased domain
  std::vector<CertRecord> records;            // newest first
};

// One certificate domain of the sites (memory only).
struct CertDomainEntry {
  std::string domain;  // as the owning site spells it
  std::string siteId;
  std::string siteName;
  size_t siteIndex = 0;  // valid only under the configuration lock the list was built under
  std::string root;      // the site's root folder as stored
};

// The domains of every site: the first site that names a domain (in any
// letter case) owns it; sorted by site name, then by lower-cased domain.
// The caller holds the configuration lock.
std::vector<CertDomainEntry> certDomains(const vq::config::Config& cfg);
// The entry of the domain (trimmed, any letter case).
const CertDomainEntry* findDomain(const std::vector<CertDomainEntry>& list,
                                  std::string_view domain);

// panel/certs/<base>.pem and panel/certs/<base>.key, root-relative.
struct CertPaths {
  std::string certFile;
  std::string keyFile;
};
CertPaths certPaths(std::string_view domain);

// "YYYY-MM-DD HH:MM:SS", local time now.
std::string nowText();

class CertManager {
 public:
  explicit CertManager(fs::path root);

  const fs::path& root() const { return root_; }
  fs::path storePath() const;  // <root>/panel/config/certs.json
  fs::path certDir() const;    // <root>/panel/certs

  // The hook that brings Nginx in line after a background renewal
  // (regenerates and reloads under the configuration lock).
  std::function<void()> reload;
  // Taken by try-lock only: one renewal pass at a time.
  std::mutex renewMu;

  // Runs f(CertManager&) with the store loaded, under the certificate
  // lock; f may call the ...Locked members.
  template <class F>
  auto withStore(F&& f) {
    std::lock_guard lock(mu_);
    loadLocked();
    return f(*this);
  }

  CertData& dataLocked() { return data_; }
  // Writes the whole store. The change stays in memory when it fails.
  Status saveLocked();
  // The stored record of the domain with empty paths filled from
  // certPaths, or a fresh one naming the default paths. Stores nothing.
  CertFileMeta metaOfLocked(std::string_view domain) const;
  // What went wrong reading the store, empty when nothing did.
  const std::string& storeProblemLocked() const { return storeProblem_; }

  // Take the lock themselves (the configuration lock may be held); a
  // failed save is dropped, the change stays in memory.
  void setMeta(std::string_view domain, CertFileMeta meta);
  void addRecord(CertRecord record);

  // A domain's ACME run held for as long as the claim lives: two runs for
  // one domain would each replace the files and the record of the other.
  class IssueClaim {
   public:
    IssueClaim(CertManager& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
    IssueClaim(IssueClaim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    IssueClaim(const IssueClaim&) = delete;
    IssueClaim& operator=(const IssueClaim&) = delete;
    IssueClaim& operator=(IssueClaim&&) = delete;
    ~IssueClaim();

   private:
    CertManager* owner_;
    std::string key_;
  };
  // None while another run holds the domain (letter case aside).
  std::optional<IssueClaim> claimIssue(std::string_view domain);

 private:
  void loadLocked();
  void keepAsideLocked(const std::string& why);

  const fs::path root_;
  std::mutex mu_;             // guards everything below and the store file
  bool loaded_ = false;       // GUARDED_BY(mu_)
  CertData data_;             // GUARDED_BY(mu_)
  std::string storeProblem_;  // GUARDED_BY(mu_)
  // A damaged store that could not be moved aside: never written over.
  bool saveRefused_ = false;  // GUARDED_BY(mu_)

  std::mutex issuingMu_;           // a leaf: guards issuing_ alone
  std::set<std::string> issuing_;  // GUARDED_BY(issuingMu_), lower-case domains
};

}  // namespace vq::features::certs
