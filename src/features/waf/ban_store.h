#pragma once
// IP bans: the store <root>/panel/config/waf-bans.json (mode 0600, written
// whole and atomically) and the Nginx deny list written from its active
// records. Records are never removed; a lifted ban stays as "unbanned".
//
// A store that exists but cannot be read, is not JSON or does not have the
// store's shape is never taken for an empty one: reading it gives an error
// that the listing answers and the expiry pass logs, every change is
// refused and the deny list is left as it is, until the file is mended or
// moved away. Otherwise the next ban would write a store of one record and
// a deny list that lifts every other ban.
//
// Lock order: the ban lock is taken before the configuration lock, which
// applying the deny list takes inside it for the reload; nothing takes
// them the other way round.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "features/waf/waf_time.h"
#include "json/json.h"
#include "txn/save_plan.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}

namespace vq::features::waf {

namespace fs = std::filesystem;

inline constexpr std::string_view kBanned = "banned";
inline constexpr std::string_view kUnbanned = "unbanned";
inline constexpr int64_t kMaxBanMinutes = 43200;
inline constexpr std::chrono::seconds kBanExpiryPeriod{30};

struct BanRecord {
  std::string id;
  std::string ip;
  std::string site;
  std::string reason;
  std::string startTime;  // wallText of the creation
  int64_t duration = 0;   // minutes; 0: until lifted by hand
  std::string status;     // kBanned or kUnbanned
  std::string endTime;    // when it was lifted; empty (and not written) while in force
};
void fields(json::Fields& f, BanRecord& r);

struct BanFile {
  std::vector<BanRecord> records;  // creation order
};
void fields(json::Fields& f, BanFile& b);

fs::path bansPath(const fs::path& root);

// A missing store is an empty one; any other failure is an error in the
// user's words.
Result<BanFile> loadBans(const fs::path& path);
Status saveBans(const fs::path& path, const BanFile& file);

// The ip of every record in force, in record order.
std::vector<std::string> activeBanIPs(const BanFile& file);

// Lifts every timed ban in force whose time has run out at now; the number
// lifted. A start time that does not read keeps the ban.
int expireBans(BanFile& file, WallSeconds now);

// The end a listing shows: the lifting time of a lifted ban, the start plus
// the duration of a timed one, empty for a permanent ban or an unreadable
// start.
std::string banExpectedEnd(const BanRecord& r);

// Start-up, before Nginx is started: the deny list from the active bans,
// so they hold from the first request. A store that cannot be read leaves
// the deny list as it is; failures are logged.
void writeBanListAtStart(const fs::path& root, const vq::config::Config& cfg);

struct BanQuery {
  int64_t page = 1;
  int64_t size = 20;
  std::string status;  // empty: all
};
struct BanPage {
  std::vector<BanRecord> entries;  // newest start first
  int64_t total = 0;
};

struct NewBan {
  std::string ip;  // checked by the caller (gen::validDenyIP)
  std::string site;
  std::string reason;
  int64_t duration = 0;
};

// What a change gives a route: a status other than 200 with the message as
// the error, or the message and, for a new ban, its record.
struct BanOutcome {
  int status = 200;
  std::string message;
  std::optional<BanRecord> record;
  // Nginx's test output when a file the change did not write fails it (the
  // list is then loaded with that file's last good copy, see
  // txn/nginx_last_good.h, or not at all when no such set passes).
  std::optional<std::string> nginxOutput = std::nullopt;
};

// The store with its lock, shared by the routes and the expiry loop.
class BanStore {
 public:
  BanStore(fs::path root, vq::config::Shared& shared, vq::services::Manager* mgr);

  const fs::path& path() const { return path_; }

  // Runs the expiry pass first.
  Result<BanPage> list(const BanQuery& q);
  BanOutcome create(NewBan ban);
  BanOutcome unban(const std::string& id);
  // The expiry pass at the local time now; a store that cannot be read is
  // logged, once for each new problem, and so is a reload that Nginx
  // refused. While a file the bans did not write fails Nginx's test, each
  // pass looks at that file and, once it has changed, has Nginx test and
  // load the generated set again.
  void expire();

  // The loop: an expiry pass every kBanExpiryPeriod, the first one period
  // after the start, until stop is requested.
  void runExpiryLoop(std::stop_token stop);

 private:
  Result<BanFile> loadLocked();  // REQUIRES mu_
  // Remembers the file Nginx failed in, and logs the reload's problem when
  // it differs from the one logged last.
  void noteReloadLocked(const txn::SaveKept& kept,
                        const std::string& reload);  // REQUIRES mu_
  // Loads the set again once the file Nginx failed in has changed.
  void retryHeldLocked();  // REQUIRES mu_
  // The store saved and the deny list written from it as one change, kept
  // whatever Nginx's test says; the message is done, "，" and the reload's
  // outcome.
  BanOutcome commitLocked(const BanFile& file,
                          const std::string& done);  // REQUIRES mu_

  const fs::path root_;
  const fs::path path_;
  vq::config::Shared& shared_;
  vq::services::Manager* const mgr_;
  std::mutex mu_;                  // the ban lock: guards the store file and the deny list
  std::string lastProblem_;        // GUARDED_BY(mu_): the store problem last logged
  std::string lastReloadProblem_;  // GUARDED_BY(mu_): the reload problem last logged
  // GUARDED_BY(mu_): the file Nginx could not load the deny list for, and
  // how it stood then.
  struct HeldFile {
    fs::path path;
    std::optional<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> stamp;
  };
  std::optional<HeldFile> held_;
};

}  // namespace vq::features::waf
