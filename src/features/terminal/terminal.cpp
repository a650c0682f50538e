#include "features/terminal/terminal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/shell.h"

namespace vq::terminal {

namespace {

std::mutex timingMu;  // guards timingForTest; a leaf lock
std::optional<Timing> timingForTest;

// The start of a UTF-8 sequence's lead byte: how many bytes it needs.
std::size_t sequenceNeed(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void setTimingForTest(std::optional<Timing> timing) {
  std::lock_guard lock(timingMu);
  timingForTest = timing;
}

Timing currentTiming() {
  std::lock_guard lock(timingMu);
  return timingForTest.value_or(Timing{});
}

std::string termEvent(std::string_view data, bool end) {
  json::Value v = json::Value::object();
  v["data"] = std::string(data);
  if (end) v["exit"] = true;
  return "data: " + json::write(v) + "\n\n";
}

std::size_t unfinishedTail(std::string_view text) {
  // A sequence is at most 4 bytes: only the last 3 can be a beginning.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const char c = text[text.size() - back];
    if (continuation(c)) continue;
    const std::size_t need = sequenceNeed(static_cast<unsigned char>(c));
    return need > back ? back : 0;
  }
  return 0;
}

TermSession::TermSession(std::string id, fs::path cwd, platform::Process proc)
    : id_(std::move(id)),
      cwd_(std::move(cwd)),
      proc_(std::move(proc)),
      input_(std::move(proc_.input())),
      edit_([this](std::string_view bytes) { (void)input_.write(bytes); }, cwd_, shellKeys()),
      lastUsed_(Clock::now()) {
  edit_.setEcho([this](std::string_view text) { broadcast(text); });
}

ShellKeys TermSession::shellKeys() {
  const platform::TerminalKeys keys = platform::terminalKeys();
  ShellKeys out{.lineEnd = std::string(keys.lineEnd), .interrupt = {}, .rawControlBytes = keys.rawControlBytes};
  if (!keys.rawControlBytes) out.interrupt = [this] { interrupt(); };
  return out;
}

void TermSession::interrupt() {
  std::lock_guard lock(mu_);
  // As in shutdown: once ended, the shell's pid may be someone else's.
  if (closed_) return;
  platform::interruptTerminalCommand(proc_.pid());
}

void TermSession::broadcast(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  lastUsed_ = Clock::now();
  tail_.append(text);
  if (tail_.size() > kBacklogBytes) {
    std::size_t cut = tail_.size() - kBacklogBytes;
    // A new page must not start inside a character.
    while (cut < tail_.size() && continuation(tail_[cut])) ++cut;
    tail_.erase(0, cut);
  }
  if (subs_.empty()) return;
  const std::string event = termEvent(text, false);
  for (const auto& sub : subs_) (void)sub->offer(event);
}

bool TermSession::subscribe(const std::shared_ptr<OutputSink>& sink) {
  std::lock_guard lock(mu_);
  lastUsed_ = Clock::now();
  // Offered under the lock, so that no newer chunk can overtake it.
  if (!tail_.empty()) (void)sink->offer(termEvent(tail_, false));
  if (closed_) {
    sink->end(termEvent("", true));
    if (!released_) released_ = lastUsed_;
    return false;
  }
  subs_.insert(sink);
  return true;
}

void TermSession::unsubscribe(const std::shared_ptr<OutputSink>& sink) {
  std::lock_guard lock(mu_);
  subs_.erase(sink);
  lastUsed_ = Clock::now();
}

void TermSession::endStreamsOf(const std::string& login) {
  std::vector<std::shared_ptr<OutputSink>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->login() == login) {
        ended.push_back(*it);
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) lastUsed_ = Clock::now();
  }
  for (const auto& sink : ended) sink->end({});
}

void TermSession::touch() {
  std::lock_guard lock(mu_);
  lastUsed_ = Clock::now();
}

Status TermSession::write(std::string_view data) {
  std::lock_guard editLock(editMu_);
  {
    std::lock_guard lock(mu_);
    lastUsed_ = Clock::now();
    if (closed_) return fail("终端会话已结束");
  }
  edit_.input(data);
  return ok();
}

void TermSession::shutdown() {
  std::lock_guard lock(mu_);
  // Once the output has ended the reader task reaps the shell, and its pid
  // may belong to someone else.
  if (closed_) return;
  (void)platform::killProcessTree(proc_.pid());
}

bool TermSession::idle(Clock::time_point now, std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  return subs_.empty() && now - lastUsed_ > after;
}

bool TermSession::ended() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<TermSession::Clock::time_point> TermSession::released() {
  std::lock_guard lock(mu_);
  return released_;
}

void TermSession::waitForSubscribers() {
  std::vector<std::shared_ptr<OutputSink>> subs;
  {
    std::lock_guard lock(mu_);
    subs.assign(subs_.begin(), subs_.end());
  }
  // Outside the lock: the shell waits (its pipe fills) while a page that
  // reads catches up, so fast output reaches it whole. A page that has
  // taken nothing for kCatchUpWait is waited for no more until it has
  // room again, and loses chunks meanwhile.
  for (const auto& sub : subs) {
    if (stalled_.contains(sub.get())) {
      if (sub->waitForRoom(std::chrono::milliseconds(0))) stalled_.erase(sub.get());
      continue;
    }
    if (!sub->waitForRoom(kCatchUpWait)) stalled_.insert(sub.get());
  }
  std::erase_if(stalled_, [&](const OutputSink* s) {
    return std::none_of(subs.begin(), subs.end(), [&](const auto& sub) { return sub.get() == s; });
  });
}

void TermSession::pump() {
  platform::Pipe& out = proc_.output();
  std::string buf(kReadBytes, '\0');
  std::string carry;
  for (;;) {
    auto n = out.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    carry.append(buf.data(), *n);
    // A character split between two reads is sent whole with the next one.
    const std::size_t hold = unfinishedTail(carry);
    if (hold == carry.size()) continue;
    broadcast(std::string_view(carry).substr(0, carry.size() - hold));
    carry.erase(0, carry.size() - hold);
    waitForSubscribers();
  }
  if (!carry.empty()) broadcast(carry);

  std::set<std::shared_ptr<OutputSink>> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    subs.swap(subs_);
    if (!subs.empty()) released_ = Clock::now();
  }
  for (const auto& sub : subs) sub->end(termEvent("", true));
  out.close();
  // The output ends when the shell has; a shell that closed its output and
  // runs on is ended, so it cannot stay behind unreaped.
  auto st = proc_.waitFor(std::chrono::milliseconds(500));
  if (st && !*st) (void)platform::killProcessTree(proc_.pid());
  (void)proc_.wait();
  std::lock_guard editLock(editMu_);
  input_.close();
}

TermManager::TermManager(Timing timing) : timing_(timing) {
  tasks_.start("terminal sweeper", [this](std::stop_token stop) {
    while (sleepFor(stop, timing_.sweepEvery)) sweep();
  });
}

TermManager::~TermManager() {
  closeAll();
  tasks_.stopAndJoin();
}

Result<std::shared_ptr<TermSession>> TermManager::open(const fs::path& dir) {
  {
    std::lock_guard lock(mu_);
    if (holdersLocked() + reserved_ >= kMaxSessions) {
      return failf("终端会话过多（最多 {} 个），请先关闭不用的标签页", kMaxSessions);
    }
    ++reserved_;
  }
  platform::LaunchSpec spec = platform::terminalShell();
  spec.dir = dir;
  auto proc = platform::launch(spec);
  std::lock_guard lock(mu_);
  --reserved_;
  if (!proc) return fail(proc.error());
  auto session = std::make_shared<TermSession>(config::NewID(), dir, std::move(*proc));
  list_[session->id()] = session;
  if (!tasks_.start("terminal reader", [session](std::stop_token) { session->pump(); })) {
    list_.erase(session->id());
    session->shutdown();
    return fail("终端已关闭");
  }
  return session;
}

std::shared_ptr<TermSession> TermManager::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = list_.find(id);
  return it == list_.end() ? nullptr : it->second;
}

void TermManager::remove(const std::string& id) {
  std::shared_ptr<TermSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = list_.find(id);
    if (it == list_.end()) return;
    session = std::move(it->second);
    list_.erase(it);
  }
  session->shutdown();
}

void TermManager::closeAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : list_) ids.push_back(id);
  }
  for (const auto& id : ids) remove(id);
}

void TermManager::endStreamsOf(const std::string& login) {
  std::vector<std::shared_ptr<TermSession>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, session] : list_) sessions.push_back(session);
  }
  for (const auto& session : sessions) session->endStreamsOf(login);
}

std::size_t TermManager::count() {
  std::lock_guard lock(mu_);
  return list_.size();
}

std::size_t TermManager::holdersLocked() {
  std::vector<std::pair<TermSession::Clock::time_point, std::string>> released;
  for (const auto& [id, session] : list_) {
    if (auto at = session->released()) released.emplace_back(*at, id);
  }
  if (released.size() > kMaxSessions) {
    std::sort(released.begin(), released.end());
    for (std::size_t i = 0; i + kMaxSessions < released.size(); ++i) list_.erase(released[i].second);
  }
  return list_.size() - std::min(released.size(), kMaxSessions);
}

void TermManager::sweep() {
  std::vector<std::shared_ptr<TermSession>> swept;
  {
    std::lock_guard lock(mu_);
    const auto now = TermSession::Clock::now();
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->second->idle(now, timing_.idleAfter)) {
        swept.push_back(std::move(it->second));
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : swept) s->shutdown();
}

}  // namespace vq::terminal
