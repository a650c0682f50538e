#pragma once
// Logged-in administrators, held in memory only: a restart of the panel ends
// every session. Expiry runs on the monotonic clock, so setting the host's
// clock neither ends nor extends a session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/background.h"

namespace vq::auth {

using MonoClock = std::chrono::steady_clock;

struct Session {
  std::string ID;        // 64 lower-case hex characters; the vq_sid cookie value
  std::string Username;  // the administrator name the session was made for
  std::string CSRF;      // 48 lower-case hex characters; sent in X-CSRF-Token
  MonoClock::time_point Expires;
};

// Lower-case hex of `bytes` bytes from the cryptographic random source,
// high half of each byte first.
std::string randomToken(std::size_t bytes);

class Store {
 public:
  struct Options {
    std::chrono::seconds lifetime = std::chrono::hours(12);
    // Zero runs no sweeper (tests call Sweep() themselves).
    std::chrono::milliseconds sweepInterval = std::chrono::minutes(10);
    std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };
  };

  // The store of the process: 12-hour lifetime, sweeper every 10 minutes.
  static std::shared_ptr<Store> newStore();

  explicit Store(Options opts);
  ~Store();  // stops and joins the sweeper
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A fresh session for the name, put into the table. The copy returned is
  // what the caller needs: ID for the cookie, CSRF for the page.
  Session create(std::string username);

  // The live session under id, its expiry moved to now + lifetime; none for
  // an empty, unknown or expired id (an expired one is removed).
  std::optional<Session> get(std::string_view id);

  void remove(std::string_view id);
  // Removes every session whose name equals username exactly (case counts).
  void deleteUser(std::string_view username);

  // Removes every session that has expired by now; what the sweeper runs.
  void sweep();

  // Called with the id of every session that ends (logout, expiry, the
  // removal of its user), after it has left the table and outside the
  // store's lock: what lives on for a session (an output stream) ends too.
  using EndListener = std::function<void(const std::string& id)>;
  void onEnd(EndListener listener);

  std::size_t sizeForTest();

 private:
  const Options opts_;

  std::mutex mu_;  // guards table_ (expiry included); nothing else is taken under it
  std::unordered_map<std::string, Session> table_;

  // Removes the sessions pred picks and tells the listeners.
  void removeWhere(const std::function<bool(const Session&)>& pred);
  // The ids of sessions just removed go to every listener.
  void notifyEnded(const std::vector<std::string>& ids);
  std::mutex listenMu_;  // guards listeners_; a leaf lock, never held while one runs
  std::vector<EndListener> listeners_;

  BackgroundTasks sweeper_;  // stopped and joined first in the destructor
};

}  // namespace vq::auth
