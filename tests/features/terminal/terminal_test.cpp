// Terminal sessions through the real HTTP API and a real shell: open,
// type, read the stream, exit, reopen, the limit of sessions, the sweeper,
// the backlog, whole characters in every event, and the closing before a
// panel restart.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/terminal/term_channel.h"
#include "features/terminal/terminal.h"
#include "server/restart.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "util/text.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

struct Event {
  std::string data;
  bool exit = false;
  bool keepAlive = false;
  std::string id;       // the session's, on a channel
  std::string channel;  // a channel's first event
};

// An event stream read off a plain socket (polled, so that a look that
// finds nothing new leaves the connection as it is): the chunked framing
// taken apart, then the events.
class StreamReader {
 public:
  StreamReader(uint16_t port, const std::string& sid, const std::string& id)
      : StreamReader(port, sid, "/api/terminal/stream/" + id, 0) {}
  // A stream at that path; receiveBuffer (when not 0) makes the socket's
  // receive buffer that small, for a page that reads slowly.
  StreamReader(uint16_t port, const std::string& sid, const std::string& path, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nCookie: vq_sid=" + sid + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  ~StreamReader() { ::close(fd_); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // Reads until an event satisfies pred; all events so far are in events().
  template <class F>
  bool waitFor(F pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      parse();
      for (const auto& e : events_)
        if (pred(e)) return true;
      if (std::chrono::steady_clock::now() >= end || ended_ || peerClosed_) return false;
      readSome(100ms);
    }
  }
  bool waitOutput(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Only the new output is searched, so a long stream is read in linear
    // time and this reader keeps up with the panel on a busy machine.
    std::size_t from = 0;
    for (;;) {
      parse();
      if (output_.find(text, from) != std::string::npos) return true;
      if (output_.size() >= text.size()) from = output_.size() - text.size() + 1;
      if (std::chrono::steady_clock::now() >= end || ended_ || peerClosed_) return false;
      readSome(100ms);
    }
  }
  // A page that reads one piece at a time with a pause after each, until
  // stop is set.
  void readSlowly(const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
    while (!stop && !peerClosed_) {
      readSome(100ms);
      std::this_thread::sleep_for(pause);
    }
  }
  bool waitExit() {
    return waitFor([](const Event& e) { return e.exit; });
  }
  const std::string& output() const { return output_; }
  const std::vector<Event>& events() {
    parse();
    return events_;
  }
  std::string head() {
    parse();
    return head_;
  }
  bool ended() {
    readSome(20ms);
    parse();
    return ended_;
  }

 private:
  void readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peerClosed_ = true;
      return;
    }
    raw_.append(buf, std::size_t(n));
  }

  void parse() {
    const std::string& raw = raw_;
    if (head_.empty()) {
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw.substr(0, end + 4);
      pos_ = end + 4;
    }
    for (;;) {
      auto line = raw.find("\r\n", pos_);
      if (line == std::string::npos) break;
      std::size_t size = std::stoul(raw.substr(pos_, line - pos_), nullptr, 16);
      if (raw.size() < line + 2 + size + 2) break;
      if (size == 0) {
        ended_ = true;
        pos_ = line + 4;
        break;
      }
      body_ += raw.substr(line + 2, size);
      pos_ = line + 2 + size + 2;
    }
    for (;;) {
      auto end = body_.find("\n\n");
      if (end == std::string::npos) break;
      std::string ev = body_.substr(0, end);
      body_.erase(0, end + 2);
      Event e;
      if (ev == ": keep-alive") {
        e.keepAlive = true;
      } else {
        EXPECT_TRUE(ev.starts_with("data: ")) << ev;
        auto j = json::parse(ev.substr(6));
        EXPECT_TRUE(j.has_value()) << ev;
        if (!j) continue;
        if (j->contains("channel")) {
          e.channel = (*j)["channel"];
          EXPECT_EQ(j->size(), 1u) << ev;
          events_.push_back(std::move(e));
          continue;
        }
        EXPECT_TRUE((*j)["data"].is_string()) << ev;
        e.data = (*j)["data"];
        e.exit = j->contains("exit") && (*j)["exit"] == true;
        if (j->contains("id")) {
          e.id = (*j)["id"];
          EXPECT_EQ(j->begin().key(), "id") << ev;
        }
        // Nothing but data and, at the end, exit (and a channel's id).
        EXPECT_EQ(j->size(), (e.exit ? 2u : 1u) + (e.id.empty() ? 0u : 1u)) << ev;
      }
      output_ += e.data;
      events_.push_back(std::move(e));
    }
  }

  int fd_ = -1;
  std::string raw_;
  bool peerClosed_ = false;
  std::string head_;
  std::size_t pos_ = 0;
  std::string body_;
  std::vector<Event> events_;
  std::string output_;
  bool ended_ = false;
};

class Terminal : public ::testing::Test {
 protected:
  std::string open(const json::Value& body = json::Value::object()) {
    auto res = c.post("/api/terminal/open", json::write(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json().value("id", "");
  }
  HttpResponse type(const std::string& id, const std::string& data) {
    return c.post("/api/terminal/input", json::write({{"id", id}, {"data", data}}));
  }
  HttpResponse close(const std::string& id) {
    return c.post("/api/terminal/close", json::write({{"id", id}}));
  }
  std::unique_ptr<StreamReader> stream(const std::string& id) {
    return std::make_unique<StreamReader>(ts.port(), c.sid(), id);
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(Terminal, OpenTypeReadExitReopen) {
  auto res = c.post("/api/terminal/open", R"({"cwd":"","cols":80,"rows":24})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["cwd"], ts.root().string());
  const std::string id = res.json()["id"];
  EXPECT_EQ(id.size(), 12u);

  auto s = stream(id);
  ASSERT_TRUE(s->waitFor([](const Event&) { return true; }) || !s->head().empty());
  const std::string head = s->head();
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);

  // Keys come in pieces; the echo and the shell's answer take the stream.
  EXPECT_EQ(type(id, "echo 'hel").status, 200);
  EXPECT_EQ(type(id, "lo <&>'\r").status, 200);
  ASSERT_TRUE(s->waitOutput("hello <&>\r\n")) << s->output();
  EXPECT_NE(s->output().find("echo 'hello <&>'"), std::string::npos) << "echo of the keys";

  EXPECT_EQ(
      c.post("/api/terminal/resize", json::write({{"id", id}, {"cols", 100}, {"rows", 30}})).status,
      200);
  EXPECT_EQ(type(id, "exit\r").status, 200);
  ASSERT_TRUE(s->waitExit()) << s->output();
  EXPECT_EQ(s->events().back().data, "");
  EXPECT_TRUE(test::eventually([&] { return s->ended(); }));

  // An ended session stays until it is closed: input is refused, a new
  // stream gets the backlog and the end at once.
  auto late = type(id, "x");
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.json()["error"], "写入终端失败：终端会话已结束");
  auto again = stream(id);
  ASSERT_TRUE(again->waitExit());
  ASSERT_EQ(again->events().size(), 2u);
  EXPECT_NE(again->events()[0].data.find("hello <&>"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return again->ended(); }));

  EXPECT_EQ(close(id).status, 200);
  EXPECT_EQ(type(id, "x").status, 404);
  auto gone = c.get("/api/terminal/stream/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["error"], "终端会话不存在或已关闭");

  // A fresh session works as the first did.
  const std::string next = open();
  auto s2 = stream(next);
  EXPECT_EQ(type(next, "echo again-$((1+1))\r").status, 200);
  EXPECT_TRUE(s2->waitOutput("again-2\r\n")) << s2->output();
}

// The children of pid that run the program named comm, from /proc.
std::vector<int> childrenRunning(int pid, std::string_view comm) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = readAll(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == pid && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm)
      found.push_back(std::stoi(e.path().filename().string()));
  }
  return found;
}

TEST_F(Terminal, CtrlCInterruptsTheCommandAndTheShellGoesOn) {
  const std::string id = open();
  auto s = stream(id);
  EXPECT_EQ(type(id, "echo shell-$$-$((2*3))-pid\r").status, 200);
  ASSERT_TRUE(s->waitOutput("-6-pid\r\n")) << s->output();
  const std::string& out = s->output();
  const auto at = out.rfind("shell-");
  const int shell = std::stoi(out.substr(at + 6));

  EXPECT_EQ(type(id, "sleep 30\r").status, 200);
  ASSERT_TRUE(test::eventually([&] { return !childrenRunning(shell, "sleep").empty(); }));
  // Typed half a line first: Ctrl+C drops it along with the command. Its
  // echo stays on the screen, and the shell may end that screen line when
  // the command dies, so only the line's output ("lost") tells it ran.
  EXPECT_EQ(type(id, "echo lo''st\x03").status, 200);
  // The next line runs long before the sleep would have ended, and starts
  // with no stray byte.
  EXPECT_EQ(type(id, "echo next-$((20+1))\r").status, 200);
  ASSERT_TRUE(s->waitOutput("next-21\r\n")) << s->output();
  EXPECT_TRUE(childrenRunning(shell, "sleep").empty());
  // The shell's next prompt first, so that what Ctrl+C prints below is
  // told apart from it.
  ASSERT_TRUE(s->waitFor([&](const Event&) {
    const std::string& o = s->output();
    const auto at = o.rfind("next-21\r\n");
    return at != std::string::npos && o.size() > at + 9;
  }));

  // Ctrl+C at an idle prompt and Ctrl+D leave the shell as it was. As on a
  // terminal, the interrupted shell drops what it had read ahead, so the
  // next line goes once it shows its fresh prompt.
  const std::size_t before = s->output().size();
  EXPECT_EQ(type(id, "\x03").status, 200);
  ASSERT_TRUE(s->waitFor([&](const Event&) { return s->output().size() > before; }));
  EXPECT_EQ(type(id,
                 "\x04"
                 "echo after-$((1+2))\r")
                .status,
            200);
  ASSERT_TRUE(s->waitOutput("after-3\r\n")) << s->output();
  EXPECT_EQ(s->output().find("not found"), std::string::npos) << s->output();
  EXPECT_EQ(s->output().find("lost"), std::string::npos) << "the dropped line ran";
  EXPECT_FALSE(s->ended());
}

TEST_F(Terminal, RequestsThatFail) {
  fs::create_directories(ts.root() / "www");
  const struct {
    std::string route, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/terminal/open", "nope", 400, "请求格式错误"},
      {"/api/terminal/open", R"({"cwd":"../.."})", 400, "工作目录不合法"},
      {"/api/terminal/input", "nope", 400, "请求格式错误"},
      {"/api/terminal/input", R"({"id":"000000000000","data":"x"})", 404, "终端会话不存在或已关闭"},
      {"/api/terminal/resize", "nope", 400, "请求格式错误"},
      {"/api/terminal/resize", R"({"id":"000000000000"})", 200, ""},
      {"/api/terminal/close", "nope", 400, "请求格式错误"},
      {"/api/terminal/close", R"({"id":"000000000000"})", 200, ""},
      {"/api/terminal/close", R"({"id":""})", 200, ""},
  };
  for (const auto& k : cases) {
    auto res = c.post(k.route, k.body);
    EXPECT_EQ(res.status, k.status) << k.route << " " << k.body;
    if (!k.error.empty()) {
      EXPECT_EQ(res.json()["error"], k.error) << k.route << " " << k.body;
    }
  }
  auto missing = c.post("/api/terminal/open", R"({"cwd":"www/missing"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(std::string(missing.json()["error"]).starts_with("打开终端失败：")) << missing.body;
  auto sub = c.post("/api/terminal/open", R"({"cwd":"\\www\\"})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(sub.json()["cwd"], (ts.root() / "www").string());
}

TEST_F(Terminal, AtMostEightRunningSessionsAnEndedOneHoldsNoSlot) {
  const std::string limit = "打开终端失败：终端会话过多（最多 8 个），请先关闭不用的标签页";
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(open());
  auto ninth = c.post("/api/terminal/open", "{}");
  EXPECT_EQ(ninth.status, 500);
  EXPECT_EQ(ninth.json()["error"], limit);

  // A shell that ends with no page watching gives its slot up at once; the
  // session stays to answer a late page with its end.
  EXPECT_EQ(type(ids[0], "exit\r").status, 200);
  ASSERT_TRUE(test::eventually([&] { return type(ids[0], "").status == 500; }));
  const std::string freed = open();
  EXPECT_FALSE(freed.empty());
  EXPECT_EQ(c.post("/api/terminal/open", "{}").json()["error"], limit);
  ASSERT_TRUE(stream(ids[0])->waitExit());
  EXPECT_EQ(close(ids[1]).status, 200);
  EXPECT_FALSE(open().empty());
}

TEST_F(Terminal, EightExitsThenANinthSession) {
  // As a page that reconnects after each end without closing the old
  // session: the ended ones free their slots once their end went out.
  for (int i = 0; i < 8; ++i) {
    const std::string id = open();
    ASSERT_FALSE(id.empty()) << i;
    auto s = stream(id);
    EXPECT_EQ(type(id, "exit\r").status, 200);
    ASSERT_TRUE(s->waitExit()) << i;
  }
  const std::string ninth = open();
  ASSERT_FALSE(ninth.empty());
  auto s = stream(ninth);
  EXPECT_EQ(type(ninth, "echo ninth-$((3*3))\r").status, 200);
  EXPECT_TRUE(s->waitOutput("ninth-9\r\n")) << s->output();
  // Eight running sessions still fill the table.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(open().empty()) << i;
  EXPECT_EQ(c.post("/api/terminal/open", "{}").status, 500);
}

TEST_F(Terminal, OutputKeepsWholeCharactersAndTheBacklogKeepsTheEnd) {
  const std::string id = open();
  auto s = stream(id);
  // About 120 KB of three-byte characters: reads of 4096 bytes split them,
  // and the backlog is cut inside one.
  EXPECT_EQ(type(id,
                 "i=0; while [ $i -lt 10000 ]; do printf '中文字符'; i=$((i+1)); done; "
                 "echo; echo done-$((6*7))\r")
                .status,
            200);
  ASSERT_TRUE(s->waitOutput("done-42")) << s->output().size();
  for (const auto& e : s->events()) {
    EXPECT_TRUE(validUTF8(e.data));
    EXPECT_EQ(e.data.find("\xEF\xBF\xBD"), std::string::npos) << "a split character";
  }
  auto late = stream(id);
  ASSERT_TRUE(late->waitOutput("done-42"));
  const std::string backlog = late->events()[0].data;
  EXPECT_LE(backlog.size(), features::terminal::kBacklogBytes);
  EXPECT_GE(backlog.size(), features::terminal::kBacklogBytes - 3);
  EXPECT_TRUE(validUTF8(backlog));
  // The backlog ends where the late stream's live output begins, and the
  // two read on as the first stream does. The shell's prompt may still be
  // on its way to the first stream when the late one joins, so it is
  // awaited rather than compared with what the first stream has so far.
  const std::string seen = late->output();
  EXPECT_TRUE(s->waitOutput(seen)) << seen.size() << " of " << s->output().size();
}

TEST_F(Terminal, TwoPagesShareASessionAndOneLeaving) {
  const std::string id = open();
  auto a = stream(id);
  auto b = stream(id);
  EXPECT_EQ(type(id, "echo one-$((0+1))\r").status, 200);
  ASSERT_TRUE(a->waitOutput("one-1\r\n"));
  ASSERT_TRUE(b->waitOutput("one-1\r\n"));
  a.reset();  // the page goes away without closing
  EXPECT_EQ(type(id, "echo two-$((1+1))\r").status, 200);
  EXPECT_TRUE(b->waitOutput("two-2\r\n"));
}

TEST_F(Terminal, APageThatStopsReadingHoldsUpNoOther) {
  const std::string id = open();
  auto stuck = stream(id);
  auto reader = stream(id);
  // Both pages are subscribed before the flood: one that came later would
  // only get the backlog of what it missed.
  EXPECT_EQ(type(id, "echo ready-$((1+1))\r").status, 200);
  ASSERT_TRUE(stuck->waitOutput("ready-2"));  // never read from here on
  ASSERT_TRUE(reader->waitOutput("ready-2"));
  // The reading page reads from before the command starts, as a browser
  // does: a reader that began only after the typing answered could be
  // behind by more than the panel waits for on a busy machine.
  bool finished = false;
  std::thread reading([&] { finished = reader->waitOutput("fin-5"); });
  EXPECT_EQ(type(id, "head -c 20000000 /dev/zero | tr '\\0' b; echo; echo fin-$((2+3))\r").status,
            200);
  reading.join();
  ASSERT_TRUE(finished) << reader->output().size();
  std::size_t bs = 0;
  for (char ch : reader->output()) bs += ch == 'b';
  EXPECT_GE(bs, 20000000u) << "the reading page lost output";
}

// A shell belongs to the login that opened it: no other login reads it,
// types into it, attaches or closes it, and its logout ends it.
TEST_F(Terminal, ASessionBelongsToItsLoginAndEndsWithIt) {
  HttpClient other = ts.loggedInClient();
  const std::string id = open();
  auto mine = stream(id);
  EXPECT_EQ(type(id, "echo pid-$$-$((1+1))\r").status, 200);
  ASSERT_TRUE(mine->waitOutput("-2\r\n"));
  const std::string out = mine->output();
  const auto at = out.rfind("pid-");
  ASSERT_NE(at, std::string::npos) << out;
  const int shell = std::atoi(out.c_str() + at + 4);
  ASSERT_GT(shell, 0) << out;

  StreamReader channel(ts.port(), other.sid(), "/api/terminal/channel", 0);
  ASSERT_TRUE(channel.waitFor([](const Event& e) { return !e.channel.empty(); }));
  const std::string theirChannel = channel.events()[0].channel;
  const struct {
    std::string what;
    HttpResponse res;
    int status;
  } refused[] = {
      {"input", other.post("/api/terminal/input", json::write({{"id", id}, {"data", "id\r"}})),
       404},
      {"attach",
       other.post("/api/terminal/attach", json::write({{"id", id}, {"channel", theirChannel}})),
       404},
      {"stream", other.get("/api/terminal/stream/" + id), 404},
      {"close", other.post("/api/terminal/close", json::write({{"id", id}})), 200},
  };
  for (const auto& k : refused) {
    EXPECT_EQ(k.res.status, k.status) << k.what << ": " << k.res.body;
    if (k.status == 404) {
      EXPECT_EQ(k.res.json()["error"], "终端会话不存在或已关闭") << k.what;
    }
  }
  // Nor may its own session go to another login's channel.
  auto attach =
      c.post("/api/terminal/attach", json::write({{"id", id}, {"channel", theirChannel}}));
  EXPECT_EQ(attach.status, 404);
  EXPECT_EQ(attach.json()["error"], "终端输出通道不存在或已关闭");
  // The close of the other login left it running.
  EXPECT_EQ(type(id, "echo still-$((1+1))\r").status, 200);
  ASSERT_TRUE(mine->waitOutput("still-2\r\n"));

  EXPECT_EQ(c.post("/api/logout", "{}").status, 200);
  EXPECT_TRUE(test::eventually([&] { return mine->ended(); }));
  for (const auto& e : mine->events()) EXPECT_FALSE(e.exit) << "no end event to a page logged out";
  EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(shell); }))
      << "the shell outlived its login";
  // A new login finds nothing of it.
  HttpClient again = ts.loggedInClient();
  EXPECT_EQ(again.post("/api/terminal/input", json::write({{"id", id}, {"data", "id\r"}})).status,
            404);
  EXPECT_FALSE(channel.ended()) << "the other login's channel goes on";
}

TEST_F(Terminal, RestartClosesEverySession) {
  const std::string id = open();
  auto s = stream(id);
  server::setRestartActionForTest([](server::Server&) {});
  EXPECT_EQ(c.post("/api/panel/restart", "{}").status, 200);
  server::waitPendingRestartsForTest();
  server::setRestartActionForTest(nullptr);
  EXPECT_TRUE(s->waitExit());
  EXPECT_EQ(type(id, "x").status, 404);
}

TEST_F(Terminal, LinesStartAtTheFirstColumnAndTheCommandStaysOnScreen) {
  const std::string id = open();
  auto s = stream(id);
  // The shell's first prompt, so that it does not land inside what follows.
  ASSERT_TRUE(s->waitFor(
      [&](const Event&) { return s->output().ends_with("# ") || s->output().ends_with("$ "); }));
  EXPECT_EQ(type(id, "echo a; echo b\r").status, 200);
  ASSERT_TRUE(s->waitOutput("a\r\nb\r\n")) << s->output();
  const std::string out = s->output();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "a bare line feed at " << i;
    }
  }
  // The shell does not echo a pipe: the typed line stays, ended by the
  // editor, and no warning about the terminal the shell lacks comes first.
  EXPECT_NE(out.find("echo a; echo b\r\na\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("tty"), std::string::npos) << out;
  EXPECT_EQ(out.find("job control"), std::string::npos) << out;
}

TEST_F(Terminal, CtrlCAfterALargePasteIntoAProgramThatDoesNotRead) {
  const std::string id = open();
  auto s = stream(id);
  EXPECT_EQ(type(id, "echo shell-$$-$((2*3))-pid\r").status, 200);
  ASSERT_TRUE(s->waitOutput("-6-pid\r\n")) << s->output();
  const auto at = s->output().rfind("shell-");
  const int shell = std::stoi(s->output().substr(at + 6));
  EXPECT_EQ(type(id, "tail -f /dev/null\r").status, 200);
  ASSERT_TRUE(test::eventually([&] { return !childrenRunning(shell, "tail").empty(); }));
  // The page goes while the paste is echoed, one event a character, and a
  // new one comes after it.
  s.reset();

  // 220 kB of lines, more than the shell's input pipe holds: the request
  // is answered (the rest waits in the panel), and so is Ctrl+C after it.
  std::string paste;
  for (int i = 0; paste.size() < 220 * 1000; ++i)
    paste += fmt::format(": pasted line {:06} ..........\r", i);
  EXPECT_EQ(type(id, paste).status, 200);
  // More than the panel keeps waiting is refused, in so many words.
  std::optional<HttpResponse> refused;
  for (int i = 0; i < 8 && !refused; ++i) {
    auto res = type(id, paste);
    if (res.status != 200) refused = res;
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->json()["error"],
            "写入终端失败：终端中的程序尚未读取之前的输入，请稍后再试或按 Ctrl+C");

  EXPECT_EQ(type(id, "\x03").status, 200);
  EXPECT_TRUE(test::eventually([&] { return childrenRunning(shell, "tail").empty(); }));
  // As on a terminal, the interrupted shell drops what it had read ahead:
  // the next line goes once it shows its fresh prompt.
  s = stream(id);
  ASSERT_TRUE(s->waitFor([&](const Event&) {
    const std::string& o = s->output();
    return o.ends_with("# ") || o.ends_with("$ ");
  })) << s->output().substr(s->output().size() - std::min<std::size_t>(s->output().size(), 300));
  EXPECT_EQ(type(id, "echo after-$((2+2))\r").status, 200);
  EXPECT_TRUE(s->waitOutput("after-4\r\n")) << s->output().size();
  EXPECT_FALSE(s->ended());
}

TEST_F(Terminal, ASlowPageLosesOutputAndIsToldWhileTheFastOneGetsAll) {
  const std::string id = open();
  auto fast = stream(id);
  // A page that reads 64 KiB every 50 ms through a small receive buffer.
  StreamReader slow(ts.port(), c.sid(), "/api/terminal/stream/" + id, 64 * 1024);
  EXPECT_EQ(type(id, "echo ready-$((1+1))\r").status, 200);
  ASSERT_TRUE(fast->waitOutput("ready-2"));
  ASSERT_TRUE(slow.waitOutput("ready-2"));

  constexpr std::size_t kBytes = 60'000'000;
  bool fastDone = false;
  std::thread reading([&] { fastDone = fast->waitOutput("fin-5\r\n"); });
  std::atomic<bool> stop = false;
  std::thread slowReading([&] { slow.readSlowly(stop, 50ms); });
  EXPECT_EQ(
      type(id, fmt::format("head -c {} /dev/zero | tr '\\0' b; echo; echo fin-$((2+3))\r", kBytes))
          .status,
      200);
  reading.join();
  stop = true;
  slowReading.join();
  ASSERT_TRUE(fastDone) << fast->output().size();
  std::size_t bs = 0;
  for (char ch : fast->output()) bs += ch == 'b';
  EXPECT_GE(bs, kBytes) << "the fast page lost output";
  EXPECT_EQ(fast->output().find(features::terminal::kDroppedNotice), std::string::npos);

  // The slow page, reading at its own pace, did not hold the shell back:
  // it lost output and is told so before what comes next. Reading on at
  // full speed it takes its queue in; what comes while the queue is still
  // full is lost too, so the line is typed until it arrives.
  ASSERT_TRUE(test::eventually(
      [&] {
        EXPECT_EQ(type(id, "echo later-$((3+4))\r").status, 200);
        return slow.waitOutput("later-7\r\n");
      },
      60s, 0ms))
      << slow.output().size();
  EXPECT_NE(slow.output().find(features::terminal::kDroppedNotice), std::string::npos);
  std::size_t slowBs = 0;
  for (char ch : slow.output()) slowBs += ch == 'b';
  EXPECT_LT(slowBs, kBytes);
}

TEST_F(Terminal, TabsShareOneChannel) {
  StreamReader channel(ts.port(), c.sid(), "/api/terminal/channel", 0);
  ASSERT_TRUE(channel.waitFor([](const Event& e) { return !e.channel.empty(); }));
  const std::string name = channel.events()[0].channel;
  const std::string a = open(), b = open();
  EXPECT_EQ(type(a, "echo from-a-$((1+1))\r").status, 200);
  auto attach = [&](const std::string& id, const std::string& ch) {
    return c.post("/api/terminal/attach", json::write({{"id", id}, {"channel", ch}}));
  };
  EXPECT_EQ(attach(a, name).status, 200);
  EXPECT_EQ(attach(b, name).status, 200);
  EXPECT_EQ(type(b, "echo from-b-$((2+2))\r").status, 200);
  EXPECT_EQ(type(a, "echo again-a-$((3+3))\r").status, 200);
  auto outputOf = [&](const std::string& id) {
    std::string out;
    for (const auto& e : channel.events())
      if (e.id == id) out += e.data;
    return out;
  };
  // Each session's backlog, then its live output, under its own id.
  ASSERT_TRUE(channel.waitFor([&](const Event&) {
    return outputOf(a).find("again-a-6\r\n") != std::string::npos &&
           outputOf(b).find("from-b-4\r\n") != std::string::npos;
  }));
  EXPECT_NE(outputOf(a).find("from-a-2\r\n"), std::string::npos) << outputOf(a);
  EXPECT_EQ(outputOf(b).find("from-a"), std::string::npos) << outputOf(b);

  // A session's end ends it there; the channel goes on for the other.
  EXPECT_EQ(type(b, "exit\r").status, 200);
  ASSERT_TRUE(channel.waitFor([&](const Event& e) { return e.exit && e.id == b; }));
  EXPECT_EQ(type(a, "echo still-$((4+4))\r").status, 200);
  EXPECT_TRUE(channel.waitFor(
      [&](const Event&) { return outputOf(a).find("still-8\r\n") != std::string::npos; }));
  EXPECT_FALSE(channel.ended());

  const struct {
    std::string id, channel;
    int status;
    std::string error;
  } refused[] = {
      {"000000000000", name, 404, "终端会话不存在或已关闭"},
      {a, "000000000000", 404, "终端输出通道不存在或已关闭"},
  };
  for (const auto& k : refused) {
    auto res = attach(k.id, k.channel);
    EXPECT_EQ(res.status, k.status) << k.id << " " << k.channel;
    EXPECT_EQ(res.json()["error"], k.error);
  }
  EXPECT_EQ(c.post("/api/terminal/attach", "nope").status, 400);
}

TEST(TerminalText, CarriageReturnsBeforeBareLineFeeds) {
  const struct {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"a\nb\n"}, "a\r\nb\r\n"}, {{"a\r\nb"}, "a\r\nb"},   {{"a\r", "\nb"}, "a\r\nb"},
      {{"\n\n"}, "\r\n\r\n"},     {{"x\r\r\n"}, "x\r\r\n"}, {{""}, ""},
  };
  for (const auto& k : cases) {
    bool afterCR = false;
    std::string got;
    for (const auto& p : k.pieces) got += features::terminal::returnBeforeLineFeeds(p, afterCR);
    EXPECT_EQ(got, k.want) << k.pieces[0];
  }
  EXPECT_EQ(features::terminal::tagEvent(features::terminal::termEvent("x", false), "abc"),
            "data: {\"id\":\"abc\",\"data\":\"x\"}\n\n");
  EXPECT_EQ(features::terminal::tagEvent(features::terminal::termEvent("", true), "abc"),
            "data: {\"id\":\"abc\",\"data\":\"\",\"exit\":true}\n\n");
}

TEST(TerminalSweeper, SweepsIdleSessionsWithoutSubscribers) {
  features::terminal::setTimingForTest(
      features::terminal::Timing{.sweepEvery = 50ms, .idleAfter = 300ms});
  TestServer ts;
  features::terminal::setTimingForTest(std::nullopt);
  auto c = ts.loggedInClient();
  auto openOne = [&] { return std::string(c.post("/api/terminal/open", "{}").json()["id"]); };
  const std::string watched = openOne(), idle = openOne();
  StreamReader s(ts.port(), c.sid(), watched);
  auto input = [&](const std::string& id) {
    return c.post("/api/terminal/input", json::write({{"id", id}, {"data", ""}})).status;
  };
  // Each look is a keystroke, which counts as use: they come seldom enough
  // for the session to fall idle between them.
  EXPECT_TRUE(test::eventually([&] { return input(idle) == 404; }, 20s, 1000ms));
  EXPECT_EQ(input(watched), 200);
}

}  // namespace
}  // namespace vq::test
