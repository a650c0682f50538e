#pragma once
// Output channels: one output stream that carries the output of several
// terminal sessions, each event tagged with its session's identifier. A
// browser opens only six connections to one host, and every open stream
// holds one; the tabs of one browser share a channel (through a shared
// worker of the page), so that a browser with many terminal tabs keeps its
// connections for everything else.
//
// The channel's stream answers a first event {"channel": id}; a session is
// then attached to it by id, and gets its backlog and its live output there
// as a stream of its own would, "id" added to every event.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/terminal/terminal.h"

namespace vq::features::terminal {

// event (as termEvent writes it) with "id": sessionId first in its record.
std::string tagEvent(std::string_view event, std::string_view sessionId);

// The first event of a channel's stream.
std::string channelEvent(std::string_view channelId);

class TermChannel {
 public:
  TermChannel(std::string id, std::shared_ptr<OutputSink> stream)
      : id_(std::move(id)), stream_(std::move(stream)) {}

  const std::string& id() const { return id_; }
  const std::string& login() const { return stream_->login(); }

  // The session's output from now on, its backlog first; an ended session
  // gets its backlog and the end event.
  void attach(const std::shared_ptr<TermSession>& session);
  // The stream has gone: no session sends to it any more.
  void detachAll();
  // Ends the stream without an end event (its login is over).
  void end();

 private:
  const std::string id_;
  const std::shared_ptr<OutputSink> stream_;
  std::mutex mu_;  // guards attached_ and detached_; taken before a session's lock
  std::vector<std::pair<std::weak_ptr<TermSession>, std::shared_ptr<OutputSink>>> attached_;
  bool detached_ = false;
};

// The open channels, by identifier.
class TermChannels {
 public:
  std::shared_ptr<TermChannel> open(std::shared_ptr<OutputSink> stream);
  std::shared_ptr<TermChannel> get(const std::string& id);
  // Forgets the channel and detaches its sessions.
  void close(const std::string& id);
  // Ends the channels of that login (see TermSession::endStreamsOf).
  void endStreamsOf(const std::string& login);

 private:
  std::mutex mu_;  // guards list_; a leaf lock
  std::map<std::string, std::shared_ptr<TermChannel>> list_;
};

}  // namespace vq::features::terminal
