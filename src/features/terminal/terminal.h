#pragma once
// Terminal sessions: a shell behind pipes per session (at most 8), its
// output kept in a 64 KiB backlog and fanned out to the pages that stream
// it, keystrokes through the session's line editor, an idle sweeper, and
// the closing of every session before a panel restart.
//
// Output flows from one reader task per session through broadcast() into
// the backlog and every subscriber's queue; a subscriber is an output
// stream of the transport that no thread waits on, so an idle page costs
// no thread. The editor's echo takes the same way.
//
// Input flows from the editor into a bounded queue that one writer task
// per session hands to the shell's input pipe, so that a program that does
// not read holds no request and Ctrl+C is taken at once.
//
// Locks: the table lock (TermManager::mu_) before a session's lock
// (TermSession::mu_); a session's editor lock (editMu_) before its session
// lock and before its input lock (inMu_), a leaf. Offers to subscriber
// queues never wait, so no lock is held long.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "features/terminal/line_editor.h"
#include "platform/process.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::features::terminal {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::size_t kBacklogBytes = 65536;
inline constexpr std::size_t kReadBytes = 4096;
// How long the reader waits for subscribers whose queues are full: for the
// first of them to take chunks again before they all lose chunks (a page
// that reads takes some in far less, even on a busy machine); for the
// others after the first; and how long those that were not ready then are
// not waited for.
inline constexpr std::chrono::milliseconds kCatchUpWait{5000};
inline constexpr std::chrono::milliseconds kLagGrace{10};
inline constexpr std::chrono::milliseconds kLagFor{1000};
// Input waiting for a shell whose program does not read, at most; more is
// refused until it reads or Ctrl+C drops it.
inline constexpr std::size_t kInputQueueBytes = 1024 * 1024;
// What a page that lost chunks is shown before the output it gets next.
inline constexpr std::string_view kDroppedNotice = "\r\n[页面读取过慢，部分输出已丢弃]\r\n";

// The stream side of a subscriber, as the transport gives it: offers never
// wait and fail when the queue is full; end() queues the last event and
// ends the stream.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual bool offer(std::string event) = 0;
  virtual void end(std::string lastEvent) = 0;
  // Waits up to limit for a full queue to take offers again; false when it
  // is still full.
  virtual bool waitForRoom(std::chrono::milliseconds limit) = 0;
  // The login session the stream was opened under; its end ends the stream.
  virtual const std::string& login() const = 0;
};

// One server-sent event carrying a chunk ("data: {...}\n\n"); the end
// event has empty data and "exit": true.
std::string termEvent(std::string_view data, bool end);

// Bytes at the end of text that begin a UTF-8 sequence more bytes could
// complete: they are held back until the next read.
std::size_t unfinishedTail(std::string_view text);

// text with a CR put before every LF that has none, for a shell that ends
// its lines with a bare LF; afterCR carries whether the last byte of the
// previous piece was a CR.
std::string returnBeforeLineFeeds(std::string_view text, bool& afterCR);

// The entry of a table of shared objects under the table's lock, or null;
// takeOut also removes it. The tables of sessions and of channels.
template <class T>
std::shared_ptr<T> lookUp(std::mutex& mu, std::map<std::string, std::shared_ptr<T>>& list,
                          const std::string& id) {
  std::lock_guard lock(mu);
  auto it = list.find(id);
  return it == list.end() ? nullptr : it->second;
}
template <class T>
std::shared_ptr<T> takeOut(std::mutex& mu, std::map<std::string, std::shared_ptr<T>>& list,
                           const std::string& id) {
  std::lock_guard lock(mu);
  auto it = list.find(id);
  if (it == list.end()) return nullptr;
  std::shared_ptr<T> found = std::move(it->second);
  list.erase(it);
  return found;
}

struct Timing {
  std::chrono::milliseconds sweepEvery = std::chrono::seconds(60);
  std::chrono::milliseconds idleAfter = std::chrono::minutes(30);
};

class TermSession : public std::enable_shared_from_this<TermSession> {
 public:
  using Clock = std::chrono::steady_clock;

  // owner is the login session that opened it: only that login reaches it.
  TermSession(std::string id, std::string owner, fs::path cwd, platform::Process proc);

  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }
  const fs::path& cwd() const { return cwd_; }

  // Output of the shell or the editor's echo: into the backlog and every
  // subscriber's queue (a full queue loses the chunk for that subscriber).
  void broadcast(std::string_view text);

  // Adds sink as a subscriber after offering it the backlog; a session
  // that has ended gets the backlog and the end event instead. Returns
  // whether the sink was added.
  bool subscribe(const std::shared_ptr<OutputSink>& sink);
  void unsubscribe(const std::shared_ptr<OutputSink>& sink);

  // Ends, without the end event, the streams opened under that login: the
  // shell runs on, but no output goes to a page whose login is over.
  void endStreamsOf(const std::string& login);

  // Typed text for the editor; fails with "终端会话已结束" once ended, and
  // while the shell leaves kInputQueueBytes of earlier input unread (unless
  // the text holds Ctrl+C, which drops that input).
  Status write(std::string_view data);
  void touch();

  // Ends the shell and what it started, unless the session has ended.
  void shutdown();

  // The reader task: reads the output pipe until it ends.
  void pump();
  // The writer task: hands queued input to the shell until endInput().
  void feedShell();
  void endInput();
  // Lets the fastest subscriber catch up before the next read when it is
  // behind (see pump).
  void waitForSubscribers();

  bool idle(Clock::time_point now, std::chrono::milliseconds after);
  bool ended();
  // When the shell's output ended; nothing while it runs.
  std::optional<Clock::time_point> endedAt();

 private:
  ShellKeys shellKeys();
  // Ctrl+C: drops the input the shell has not taken, then interrupts.
  void interrupt();
  void queueInput(std::string_view bytes);
  // Offers the chunk to every subscriber; one that has lost chunks is told
  // so first. Under mu_.
  void offerLocked(const std::string& event);
  // Where the backlog (the last kBacklogBytes of tail_, from a character's
  // start) begins in tail_. Under mu_.
  std::size_t backlogStartLocked() const;

  const std::string id_;
  const std::string owner_;
  const fs::path cwd_;
  platform::Process proc_;  // its output pipe is read by pump() alone
  platform::Pipe input_;    // the shell's input, written by feedShell() alone
  const bool rawControlBytes_;
  const bool bareLineFeeds_;

  // Subscribers the reader does not wait for, until when; the reader's own.
  std::map<const OutputSink*, Clock::time_point> lagging_;

  std::mutex inMu_;  // guards the input queue; a leaf lock
  std::condition_variable inCv_;
  std::deque<std::string> inQueue_;
  std::size_t inBytes_ = 0;
  bool inputEnded_ = false;  // the session has ended: feedShell() returns

  std::mutex editMu_;  // serialises write(); taken before mu_
  LineEditor edit_;    // guarded by editMu_

  std::mutex mu_;     // guards everything below
  std::string tail_;  // the backlog and up to as much again before it
  // Each subscriber with whether it has lost chunks since it was last told.
  std::map<std::shared_ptr<OutputSink>, bool> subs_;
  bool closed_ = false;
  std::optional<Clock::time_point> endedAt_;
  Clock::time_point lastUsed_;
};

class TermManager {
 public:
  explicit TermManager(Timing timing = {});
  // Ends every shell and waits for the reader tasks and the sweeper.
  ~TermManager();
  TermManager(const TermManager&) = delete;
  TermManager& operator=(const TermManager&) = delete;

  // Starts a shell in dir for the login session owner; fails with the
  // limit message or the start error. Ended sessions hold no slot; the
  // newest kMaxSessions of them stay to answer late streams and input.
  Result<std::shared_ptr<TermSession>> open(const fs::path& dir, std::string owner);
  // The session under id when the login owns it: to any other login it
  // does not exist, so that none can read or type into another's shell.
  std::shared_ptr<TermSession> get(const std::string& id, const std::string& login);
  void remove(const std::string& id);
  void closeAll();
  // Closes every session of that login, as remove does: its end (logout,
  // expiry, an account change) ends its shells too.
  void closeOf(const std::string& login);
  std::size_t count();
  // See TermSession::endStreamsOf; every session's.
  void endStreamsOf(const std::string& login);

 private:
  void sweep();
  // The sessions that hold a slot (the running ones); drops the oldest
  // ended ones beyond kMaxSessions. Under mu_.
  std::size_t holdersLocked();

  const Timing timing_;
  std::mutex mu_;  // guards list_ and reserved_
  std::map<std::string, std::shared_ptr<TermSession>> list_;
  std::size_t reserved_ = 0;  // opens past the limit check whose shell is starting
  BackgroundTasks tasks_;     // the sweeper, one reader and one writer per session
};

// Tests shorten the sweeper's times; read when a manager is made.
void setTimingForTest(std::optional<Timing> timing);
Timing currentTiming();

}  // namespace vq::features::terminal
