/*
 * Lets several terminal sessions write to one OutputSink. TermChannel::attach subscribes a
 * ChannelMember to each session, and that member tags the session's events before they reach the
 * shared stream. TermChannels finds channels by id; a channel stays listed until close(), which
 * also detaches its sessions, whereas ending a stream does neither.
 */
#include "features/terminal/term_channel.h"

#include "config/config.h"
#include "json/json.h"

namespace vq::features::terminal {

namespace {

constexpr std::string_view kEventHead = "data: {";

// A session's subscription on a channel: its events tagged, its end event
// passed on while the channel goes on for the other sessions.
class ChannelMember final : public OutputSink {
 public:
  ChannelMember(std::shared_ptr<OutputSink> stream, std::string sessionId)
      : stream_(std::move(stream)), sessionId_(std::move(sessionId)) {}
  bool offer(std::string event) override { return stream_->offer(tagEvent(event, sessionId_)); }
  void end(std::string lastEvent) override {
    // Empty: the login is over, and with it the whole channel.
    if (lastEvent.empty()) return stream_->end({});
    (void)stream_->offer(tagEvent(lastEvent, sessionId_));
  }
  bool waitForRoom(std::chrono::milliseconds limit) override { return stream_->waitForRoom(limit); }
  // Lets TermSession::endStreamsOf match this member by its login.
  const std::string& login() const override { return stream_->login(); }

 private:
  const std::shared_ptr<OutputSink> stream_;
  const std::string sessionId_;
};

}  // namespace

std::string tagEvent(std::string_view event, std::string_view sessionId) {
  if (!event.starts_with(kEventHead)) return std::string(event);
  json::Value id = std::string(sessionId);
  std::string out(kEventHead);
  // The comma assumes a record with at least one field, which termEvent provides: {"data":"ls"}
  // becomes {"id":"7","data":"ls"}. Writing the id as JSON escapes it.
  out += "\"id\":" + json::write(id) + ",";
  out += event.substr(kEventHead.size());
  return out;
}

std::string channelEvent(std::string_view channelId) {
  json::Value v = json::Value::object();
  v["channel"] = std::string(channelId);
  return "data: " + json::write(v) + "\n\n";
}

void TermChannel::attach(const std::shared_ptr<TermSession>& session) {
  auto member = std::make_shared<ChannelMember>(stream_, session->id());
  // Held across subscribe, so that detachAll cannot run between subscribing and recording the
  // member, which would leave it subscribed.
  std::lock_guard lock(mu_);
  if (detached_) return;
  // An ended session returns false and has nothing to detach later.
  if (session->subscribe(member)) attached_.emplace_back(session, member);
}

void TermChannel::detachAll() {
  std::vector<std::pair<std::weak_ptr<TermSession>, std::shared_ptr<OutputSink>>> attached;
  {
    std::lock_guard lock(mu_);
    detached_ = true;
    // Taken out under the lock, then unsubscribed without it; detached_ stays set, so later
    // attaches do nothing.
    attached.swap(attached_);
  }
  for (const auto& [weak, member] : attached) {
    // The weak pointer keeps no session alive; one already gone is skipped.
    if (auto session = weak.lock()) session->unsubscribe(member);
  }
}

void TermChannel::end() {
  stream_->end({});
}

std::shared_ptr<TermChannel> TermChannels::open(std::shared_ptr<OutputSink> stream) {
  auto channel = std::make_shared<TermChannel>(vq::config::newId(), std::move(stream));
  std::lock_guard lock(mu_);
  list_[channel->id()] = channel;
  return channel;
}

std::shared_ptr<TermChannel> TermChannels::get(const std::string& id) {
  return lookUp(mu_, list_, id);
}

void TermChannels::close(const std::string& id) {
  auto channel = takeOut(mu_, list_, id);
  if (channel) channel->detachAll();
}

void TermChannels::endStreamsOf(const std::string& login) {
  std::vector<std::shared_ptr<TermChannel>> ended;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, channel] : list_) {
      if (channel->login() == login) ended.push_back(channel);
    }
  }
  // Ended after mu_ is released, so no stream is called under the list's lock.
  for (const auto& channel : ended) channel->end();
}

}  // namespace vq::features::terminal
