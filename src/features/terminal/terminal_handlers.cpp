// The terminal's routes: open, the output stream, keystrokes, resize and
// close, and the output channels that the tabs of one browser share. Every
// session lives in the manager the registrar makes.

#include <memory>

#include "features/terminal/term_channel.h"
#include "features/terminal/terminal.h"
#include "fileops/files_paths.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "server/server.h"
#include "util/text.h"

namespace vq::features::terminal {

namespace {

using vq::features::terminal::TermChannels;
using vq::features::terminal::TermManager;
using namespace std::chrono_literals;

constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kNoSession = "终端会话不存在或已关闭";
constexpr std::string_view kNoChannel = "终端输出通道不存在或已关闭";

struct OpenBody {
  std::string cwd;
  int64_t cols = 0, rows = 0;  // accepted; the shell has no terminal to size
};
void fields(json::Fields& f, OpenBody& b) {
  f("cwd", b.cwd)("cols", b.cols)("rows", b.rows);
}

struct IdBody {
  std::string id;
  std::string data;
  int64_t cols = 0, rows = 0;
};
void fields(json::Fields& f, IdBody& b) {
  f("id", b.id)("data", b.data)("cols", b.cols)("rows", b.rows);
}

struct AttachBody {
  std::string id, channel;
};
void fields(json::Fields& f, AttachBody& b) {
  f("id", b.id)("channel", b.channel);
}

// A page's output stream as a subscriber of the session.
class StreamSink final : public features::terminal::OutputSink {
 public:
  StreamSink(std::shared_ptr<http::AsyncStream> s, std::string login)
      : stream_(std::move(s)), login_(std::move(login)) {}
  bool offer(std::string event) override { return stream_->offer(std::move(event)); }
  void end(std::string lastEvent) override { stream_->end(std::move(lastEvent)); }
  bool waitForRoom(std::chrono::milliseconds limit) override { return stream_->waitForRoom(limit); }
  const std::string& login() const override { return login_; }

 private:
  std::shared_ptr<http::AsyncStream> stream_;
  const std::string login_;
};

// The login session a request came under: the owner of what it opens, and
// the only one that reaches it afterwards.
std::string loginOf(server::Server& s, const http::Request& r) {
  auto login = s.sessionFromRequest(r);
  return login ? login->ID : std::string();
}

void handleTermOpen(TermManager& m, server::Server& s, http::Request& r, http::ResponseWriter& w) {
  OpenBody b;
  if (!decodeBody(r, b)) return http::writeErr(w, 400, kBadBody);
  std::filesystem::path dir = s.root;
  if (!trimSpace(b.cwd).empty()) {
    auto p = fileops::fsPath(s.root, b.cwd);
    if (!p) return http::writeErr(w, 400, "工作目录不合法");
    dir = *p;
  }
  auto session = m.open(dir, loginOf(s, r));
  if (!session) return http::writeErr(w, 500, "打开终端失败：" + session.error().message);
  // A logout while the shell was starting has closed the sessions of the
  // moment only: no login owns this one any more.
  if (!s.sessionFromRequest(r)) {
    m.remove((*session)->id());
    return http::writeErr(w, 401, "未登录或会话已过期");
  }
  http::writeOK(w, {{"id", (*session)->id()}, {"cwd", platform::pathToUtf8(dir)}});
}

// The answer turned into an event stream; null once the error is answered.
std::shared_ptr<StreamSink> detachEventStream(server::Server& s, http::Request& r,
                                              http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  auto stream = w.detach({.queueLimit = 256,
                          .joinBelow = 64 * 1024,
                          .heartbeat = 15s,
                          .heartbeatBytes = std::string(": keep-alive\n\n")});
  if (!stream) {
    w.header().del("X-Accel-Buffering");
    http::writeErr(w, 500, "当前服务不支持流式输出");
    return nullptr;
  }
  return std::make_shared<StreamSink>(stream, loginOf(s, r));
}

void handleTermStream(TermManager& m, server::Server& s, http::Request& r,
                      http::ResponseWriter& w) {
  auto session = m.get(r.pathValue("id"), loginOf(s, r));
  if (!session) return http::writeErr(w, 404, kNoSession);
  auto sink = detachEventStream(s, r, w);
  if (!sink || !session->subscribe(sink)) return;
  // A logout between the session check and the subscription has told the
  // subscribers of the moment only.
  if (!s.sessionFromRequest(r)) session->endStreamsOf(sink->login());
  // The page going away (or the server stopping) ends the subscription.
  r.context->onCancel([weak = std::weak_ptr(session), sink] {
    if (auto live = weak.lock()) live->unsubscribe(sink);
  });
}

void handleTermChannel(const std::shared_ptr<TermChannels>& channels, server::Server& s,
                       http::Request& r, http::ResponseWriter& w) {
  auto sink = detachEventStream(s, r, w);
  if (!sink) return;
  auto channel = channels->open(sink);
  (void)sink->offer(features::terminal::channelEvent(channel->id()));
  // As for a session's stream: a logout in between told only the channels
  // of the moment.
  if (!s.sessionFromRequest(r)) channel->end();
  r.context->onCancel([weak = std::weak_ptr(channels), id = channel->id()] {
    if (auto live = weak.lock()) live->close(id);
  });
}

void handleTermAttach(TermManager& m, TermChannels& channels, server::Server& s, http::Request& r,
                      http::ResponseWriter& w) {
  AttachBody b;
  if (!decodeBody(r, b)) return http::writeErr(w, 400, kBadBody);
  const std::string login = loginOf(s, r);
  auto session = m.get(b.id, login);
  if (!session) return http::writeErr(w, 404, kNoSession);
  // Another login's channel would carry this shell's output to its page.
  auto channel = channels.get(b.channel);
  if (!channel || channel->login() != login) return http::writeErr(w, 404, kNoChannel);
  channel->attach(session);
  http::writeOK(w);
}

void handleTermInput(TermManager& m, server::Server& s, http::Request& r, http::ResponseWriter& w) {
  IdBody b;
  if (!decodeBody(r, b)) return http::writeErr(w, 400, kBadBody);
  auto session = m.get(b.id, loginOf(s, r));
  if (!session) return http::writeErr(w, 404, kNoSession);
  if (auto st = session->write(b.data); !st)
    return http::writeErr(w, 500, "写入终端失败：" + st.error().message);
  http::writeOK(w);
}

void handleTermResize(TermManager& m, server::Server& s, http::Request& r,
                      http::ResponseWriter& w) {
  IdBody b;
  if (!decodeBody(r, b)) return http::writeErr(w, 400, kBadBody);
  if (auto session = m.get(b.id, loginOf(s, r))) session->touch();
  http::writeOK(w);
}

void handleTermClose(TermManager& m, server::Server& s, http::Request& r, http::ResponseWriter& w) {
  IdBody b;
  if (!decodeBody(r, b)) return http::writeErr(w, 400, kBadBody);
  // Another login's session is closed as one that does not exist: not at all.
  if (m.get(b.id, loginOf(s, r))) m.remove(b.id);
  http::writeOK(w);
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  auto m = std::make_shared<features::terminal::TermManager>(features::terminal::currentTiming());
  auto channels = std::make_shared<features::terminal::TermChannels>();
  s.addBeforeRestart([weak = std::weak_ptr(m)] {
    if (auto live = weak.lock()) live->closeAll();
  });
  // A login that ends takes its shells with it: no later login may find
  // them running. Its streams end first, without the end event, so that a
  // page of that login shows nothing more.
  s.store->onEnd(
      [weak = std::weak_ptr(m), weakChannels = std::weak_ptr(channels)](const std::string& login) {
        if (auto live = weakChannels.lock()) live->endStreamsOf(login);
        if (auto live = weak.lock()) {
          live->endStreamsOf(login);
          live->closeOf(login);
        }
      });
  r.handle("POST", "/api/terminal/open",
           [m](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermOpen(*m, s, r, w);
           });
  r.handle("GET", "/api/terminal/stream/{id}",
           [m](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermStream(*m, s, r, w);
           });
  r.handle("GET", "/api/terminal/channel",
           [channels](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermChannel(channels, s, r, w);
           });
  r.handle("POST", "/api/terminal/attach",
           [m, channels](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermAttach(*m, *channels, s, r, w);
           });
  r.handle("POST", "/api/terminal/input",
           [m](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermInput(*m, s, r, w);
           });
  r.handle("POST", "/api/terminal/resize",
           [m](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermResize(*m, s, r, w);
           });
  r.handle("POST", "/api/terminal/close",
           [m](server::Server& s, http::Request& r, http::ResponseWriter& w) {
             handleTermClose(*m, s, r, w);
           });
}

}  // namespace vq::features::terminal
