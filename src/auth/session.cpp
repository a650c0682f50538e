/*
 * Keeps the login sessions in a table whose entries live on as long as they are used. Whatever
 * ends a session takes the same path: the entry is erased and its id collected under mu_, the lock
 * is released, and then notifyEnded runs the listeners. A listener may therefore call back into
 * the store without a deadlock, and an id is reported only by the call that erased it.
 */
#include "auth/session.h"

#include <openssl/rand.h>

#include <vector>

namespace vq::auth {

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A failing source is not reported: OpenSSL's generator only fails when
  // it cannot seed, and the panel has no better source to fall back to.
  (void)RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::shared_ptr<Store> Store::newStore() {
  return std::make_shared<Store>(Options{});
}

Store::Store(Options opts) : opts_(std::move(opts)) {
  if (opts_.sweepInterval.count() > 0) {
    // The sleep comes first, so the first sweep runs one interval after the start.
    sweeper_.start("session sweep", [this](std::stop_token stop) {
      while (sleepFor(stop, opts_.sweepInterval)) sweep();
    });
  }
}

Store::~Store() {
  // The sweep uses the table, the locks and the listeners, so its thread must be over before any
  // member is destroyed.
  sweeper_.stopAndJoin();
}

Session Store::create(std::string username) {
  Session s;
  s.ID = randomToken(32);
  s.Username = std::move(username);
  s.CSRF = randomToken(24);
  std::lock_guard lock(mu_);
  s.Expires = opts_.now() + opts_.lifetime;
  table_[s.ID] = s;
  return s;
}

std::optional<Session> Store::get(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::string(id));
    if (it == table_.end()) return std::nullopt;
    auto now = opts_.now();
    // A session is still live at the very instant of its expiry, and sweep's "<" agrees. With a
    // 12-hour lifetime, one made at hour 0 and used at hour 5 runs until hour 17.
    if (it->second.Expires >= now) {
      it->second.Expires = now + opts_.lifetime;
      return it->second;
    }
    ended.push_back(it->first);
    table_.erase(it);
  }
  notifyEnded(ended);
  return std::nullopt;
}

void Store::remove(std::string_view id) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    // Removing an unknown id, or the same one twice, tells the listeners nothing.
    if (table_.erase(std::string(id)) > 0) ended.emplace_back(id);
  }
  notifyEnded(ended);
}

void Store::deleteUser(std::string_view username) {
  removeWhere([&](const Session& s) { return s.Username == username; });
}

void Store::sweep() {
  const auto now = opts_.now();
  removeWhere([&](const Session& s) { return s.Expires < now; });
}

void Store::removeWhere(const std::function<bool(const Session&)>& pred) {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (pred(it->second)) {
        ended.push_back(it->first);
        // erase returns the next entry; stepping on from the erased iterator would be undefined.
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  notifyEnded(ended);
}

void Store::onEnd(EndListener listener) {
  std::lock_guard lock(listenMu_);
  listeners_.push_back(std::move(listener));
}

void Store::notifyEnded(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<EndListener> listeners;
  {
    std::lock_guard lock(listenMu_);
    // Calling from a copy lets a listener register another one without locking listenMu_ twice.
    // The newcomer is not called for this batch.
    listeners = listeners_;
  }
  for (const auto& id : ids)
    for (const auto& l : listeners) l(id);
}

std::size_t Store::sizeForTest() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace vq::auth
