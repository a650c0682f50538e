#include "features/terminal/terminal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/shell.h"

namespace vq::features::terminal {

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

std::string returnBeforeLineFeeds(std::string_view text, bool& afterCR) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n' && !afterCR) out.push_back('\r');
    out.push_back(c);
    afterCR = c == '\r';
  }
  return out;
}

TermSession::TermSession(std::string id, std::string owner, std::filesystem::path cwd,
                         platform::Process proc)
    : id_(std::move(id)),
      owner_(std::move(owner)),
      cwd_(std::move(cwd)),
      proc_(std::move(proc)),
      input_(std::move(proc_.input())),
      rawControlBytes_(platform::terminalKeys().rawControlBytes),
      bareLineFeeds_(platform::terminalKeys().bareLineFeeds),
      edit_([this](std::string_view bytes) { queueInput(bytes); }, cwd_, shellKeys()),
      lastUsed_(Clock::now()) {
  edit_.setEcho([this](std::string_view text) { broadcast(text); });
}

ShellKeys TermSession::shellKeys() {
  const platform::TerminalKeys keys = platform::terminalKeys();
  return {.lineEnd = std::string(keys.lineEnd),
          .interrupt = [this] { interrupt(); },
          .rawControlBytes = keys.rawControlBytes,
          .shellEchoesLines = keys.shellEchoesLines};
}

void TermSession::queueInput(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(inMu_);
    if (inputEnded_) return;
    inQueue_.emplace_back(bytes);
    inBytes_ += bytes.size();
  }
  inCv_.notify_one();
}

void TermSession::interrupt() {
  {
    // As a terminal flushes its input on an interrupt: the lines pasted
    // ahead of the key are not run once the program has ended.
    std::lock_guard lock(inMu_);
    inQueue_.clear();
    inBytes_ = 0;
  }
  if (rawControlBytes_) return queueInput(std::string_view("\x03", 1));
  std::lock_guard lock(mu_);
  // As in shutdown: once ended, the shell's pid may be someone else's.
  if (closed_) return;
  platform::interruptTerminalCommand(proc_.pid());
}

void TermSession::feedShell() {
  // Small pieces, each written whole or not at all: a write under way when
  // Ctrl+C drops the queue can carry little past it.
  constexpr std::size_t kPiece = 1024;
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(inMu_);
      inCv_.wait(lock, [&] { return inputEnded_ || !inQueue_.empty(); });
      if (inputEnded_) break;
      std::string& front = inQueue_.front();
      if (front.size() <= kPiece) {
        piece = std::move(front);
        inQueue_.pop_front();
      } else {
        piece = front.substr(0, kPiece);
        front.erase(0, kPiece);
      }
      inBytes_ -= piece.size();
    }
    // Blocks while the program in the shell does not read; it fails once
    // every reader of the pipe has ended.
    if (!input_.write(piece)) break;
  }
  {
    std::lock_guard lock(inMu_);
    inputEnded_ = true;
    inQueue_.clear();
    inBytes_ = 0;
  }
  input_.close();
}

void TermSession::broadcast(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  lastUsed_ = Clock::now();
  tail_.append(text);
  // Cut back only once it holds twice the backlog: a paste echoed one
  // character at a time would otherwise move the whole backlog each time.
  if (tail_.size() > 2 * kBacklogBytes) tail_.erase(0, backlogStartLocked());
  if (subs_.empty()) return;
  offerLocked(termEvent(text, false));
}

std::size_t TermSession::backlogStartLocked() const {
  if (tail_.size() <= kBacklogBytes) return 0;
  std::size_t from = tail_.size() - kBacklogBytes;
  // A new page must not start inside a character.
  while (from < tail_.size() && continuation(tail_[from])) ++from;
  return from;
}

void TermSession::offerLocked(const std::string& event) {
  for (auto& [sub, lost] : subs_) {
    if (lost && sub->offer(termEvent(kDroppedNotice, false))) lost = false;
    if (lost || !sub->offer(event)) lost = true;
  }
}

bool TermSession::subscribe(const std::shared_ptr<OutputSink>& sink) {
  std::lock_guard lock(mu_);
  lastUsed_ = Clock::now();
  // Offered under the lock, so that no newer chunk can overtake it.
  const std::size_t from = backlogStartLocked();
  if (from < tail_.size())
    (void)sink->offer(termEvent(std::string_view(tail_).substr(from), false));
  if (closed_) {
    sink->end(termEvent("", true));
    return false;
  }
  subs_.emplace(sink, false);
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
      if (it->first->login() == login) {
        ended.push_back(it->first);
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
  if (data.find('\x03') == std::string_view::npos) {
    std::lock_guard lock(inMu_);
    if (inBytes_ >= kInputQueueBytes)
      return fail("终端中的程序尚未读取之前的输入，请稍后再试或按 Ctrl+C");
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

std::optional<TermSession::Clock::time_point> TermSession::endedAt() {
  std::lock_guard lock(mu_);
  return endedAt_;
}

void TermSession::waitForSubscribers() {
  std::vector<std::shared_ptr<OutputSink>> subs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sub, _] : subs_) subs.push_back(sub);
  }
  // Outside the lock. The shell runs at the pace of the fastest page: when
  // pages are behind (their queues full), the shell waits (its pipe fills)
  // for the first of them to take chunks again, so that fast output
  // reaches a reading page whole, and for the others only a moment more.
  // A page that was not ready by then lags: it is not waited for for a
  // while and loses chunks (and is told so) while it is behind.
  auto now = Clock::now();
  std::erase_if(lagging_, [&](const auto& entry) {
    return entry.second <= now || std::none_of(subs.begin(), subs.end(), [&](const auto& sub) {
             return sub.get() == entry.first;
           });
  });
  std::vector<OutputSink*> behind;
  std::optional<Clock::time_point> firstReady;
  for (const auto& sub : subs) {
    if (lagging_.contains(sub.get())) continue;
    if (sub->waitForRoom(std::chrono::milliseconds(0))) {
      firstReady = now;
    } else {
      behind.push_back(sub.get());
    }
  }
  const auto until = now + kCatchUpWait;
  while (!behind.empty() && now < until && !(firstReady && now - *firstReady >= kLagGrace)) {
    const auto slice = behind.size() == 1 && !firstReady
                           ? std::chrono::ceil<std::chrono::milliseconds>(until - now)
                           : std::chrono::milliseconds(1);
    std::erase_if(behind, [&](OutputSink* sub) {
      if (!sub->waitForRoom(slice)) return false;
      if (!firstReady) firstReady = Clock::now();
      return true;
    });
    now = Clock::now();
  }
  for (OutputSink* sub : behind) lagging_[sub] = now + kLagFor;
}

void TermSession::pump() {
  platform::Pipe& out = proc_.output();
  std::string buf(kReadBytes, '\0');
  std::string carry;
  bool afterCR = false;
  auto send = [&](std::string_view text) {
    if (bareLineFeeds_) {
      broadcast(returnBeforeLineFeeds(text, afterCR));
    } else {
      broadcast(text);
    }
  };
  for (;;) {
    auto n = out.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    carry.append(buf.data(), *n);
    // A character split between two reads is sent whole with the next one.
    const std::size_t hold = unfinishedTail(carry);
    if (hold == carry.size()) continue;
    send(std::string_view(carry).substr(0, carry.size() - hold));
    carry.erase(0, carry.size() - hold);
    waitForSubscribers();
  }
  if (!carry.empty()) send(carry);

  std::map<std::shared_ptr<OutputSink>, bool> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    endedAt_ = Clock::now();
    subs.swap(subs_);
  }
  for (const auto& [sub, _] : subs) sub->end(termEvent("", true));
  out.close();
  // The output ends when the shell has; a shell that closed its output and
  // runs on is ended, so it cannot stay behind unreaped.
  auto st = proc_.waitFor(std::chrono::milliseconds(500));
  if (st && !*st) (void)platform::killProcessTree(proc_.pid());
  (void)proc_.wait();
  endInput();
}

void TermSession::endInput() {
  {
    std::lock_guard lock(inMu_);
    inputEnded_ = true;
  }
  inCv_.notify_one();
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

Result<std::shared_ptr<TermSession>> TermManager::open(const std::filesystem::path& dir,
                                                       std::string owner) {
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
  auto session =
      std::make_shared<TermSession>(vq::config::newId(), std::move(owner), dir, std::move(*proc));
  list_[session->id()] = session;
  if (!tasks_.start("terminal writer", [session](std::stop_token) { session->feedShell(); })) {
    list_.erase(session->id());
    // No reader will reap it: ended and waited for here.
    session->shutdown();
    return fail("终端已关闭");
  }
  if (!tasks_.start("terminal reader", [session](std::stop_token) { session->pump(); })) {
    list_.erase(session->id());
    session->shutdown();
    session->endInput();
    return fail("终端已关闭");
  }
  return session;
}

std::shared_ptr<TermSession> TermManager::get(const std::string& id, const std::string& login) {
  auto session = lookUp(mu_, list_, id);
  if (!session || login.empty() || session->owner() != login) return nullptr;
  return session;
}

void TermManager::remove(const std::string& id) {
  auto session = takeOut(mu_, list_, id);
  if (session) session->shutdown();
}

void TermManager::closeAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : list_) ids.push_back(id);
  }
  for (const auto& id : ids) remove(id);
}

void TermManager::closeOf(const std::string& login) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : list_)
      if (session->owner() == login) ids.push_back(id);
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
  std::vector<std::pair<TermSession::Clock::time_point, std::string>> ended;
  for (const auto& [id, session] : list_) {
    if (auto at = session->endedAt()) ended.emplace_back(*at, id);
  }
  if (ended.size() > kMaxSessions) {
    std::sort(ended.begin(), ended.end());
    for (std::size_t i = 0; i + kMaxSessions < ended.size(); ++i) list_.erase(ended[i].second);
  }
  return list_.size() - std::min(ended.size(), kMaxSessions);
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

}  // namespace vq::features::terminal
