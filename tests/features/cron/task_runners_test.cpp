// The two runners: real scripts through the system's shell, and HTTP tasks
// against servers on loopback.
#include "features/cron/task_runners.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fetch/http_request.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/wincmd.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vq::features::cron {
namespace {

using namespace std::chrono;

// A deadline is a fixed point on the steady clock, not a duration: time starts to count when `in`
// is called, and a change of the wall clock doesn't move it.
features::cron::Deadline in(milliseconds d) {
  return steady_clock::now() + d;
}

// Each test gets a fresh temporary folder, which holds its script and in most runs is the working
// folder too.
class ScriptRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The file name is the same at each call, so a second script in one test replaces the first. The
  // mode 0644 has no execute bit: the script can only run by being handed to an interpreter.
  std::filesystem::path script(std::string_view body) {
    const std::filesystem::path p =
        dir.path() / (std::string("s") + std::string(features::cron::scriptExtension()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this helper has to return
    // the path.
    EXPECT_TRUE(
        platform::writeFileAtomic(p, std::string(features::cron::scriptMark()) + std::string(body),
                                  std::filesystem::perms(0644)));
    return p;
  }
};

TEST_F(ScriptRun, OutputAndExitCodes) {
  struct Case {
    std::string body;
    std::string output;
    std::int64_t code;
  };
  // Standard error lands in the same output, in order of writing. Line feeds at the end are cut, a
  // carriage return is not: `x\r\n\n\n` comes out as `x\r`, and `three\n\n` as `three`. With
  // `cat`, an input left open would hold the run until its deadline; it has to see the end of
  // input at once and exit 0.
  const Case cases[] = {
      {"echo one\necho two >&2\necho three\n\n", "one\ntwo\nthree", 0},
      {"printf 'x\\r\\n\\n\\n'", "x\r", 0},
      {"echo bad; exit 3", "bad", 3},
      {"pwd", "", 0},  // output checked below: the working folder
      {"cat", "", 0},  // no standard input
  };
  for (const auto& c : cases) {
    auto out = features::cron::runScriptFile(script(c.body), dir.path(), in(seconds(20)));
    EXPECT_EQ(out.exitCode, c.code) << c.body << ": " << out.output;
    // A non-zero exit code counts as an error as well, although the script did run and its output
    // is kept.
    EXPECT_EQ(out.error.has_value(), c.code != 0) << c.body;
    // The expected folder has its symbolic links resolved, since the temporary path may lead
    // through one while the shell prints the real folder.
    if (c.body == "pwd") {
      EXPECT_EQ(std::filesystem::path(out.output), std::filesystem::canonical(dir.path()));
    } else {
      EXPECT_EQ(out.output, c.output) << c.body;
    }
  }
}

TEST_F(ScriptRun, DeadlineEndsTheRunAndKeepsOutput) {
  // The background sleep keeps the output pipe open: the run must not wait for
  // it.
  const auto p = script("echo started\nsleep 30 &\nwhile true; do sleep 1; done\n");
  // The elapsed time is what shows that the run didn't wait for the pipe to close: that would take
  // the 30 s of the background sleep, while the limit checked is 15 s and the deadline is 4 s.
  const auto began = steady_clock::now();
  // Long enough for a loaded machine to start the shell and see its first
  // line, well short of the background sleep.
  auto out = features::cron::runScriptFile(p, dir.path(), in(seconds(4)));
  EXPECT_LT(steady_clock::now() - began, seconds(15));
  // The loop can't end by itself, so the 1 is the runner's code for a run past its deadline, not a
  // status chosen by the script.
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_TRUE(out.error.has_value());
  EXPECT_EQ(out.output, "started\n" + std::string(features::cron::kTimedOutLine));
}

// Past its time limit a script is asked to end first (SIGTERM): its trap
// can remove what it left half-written, and says so in the run's log.
TEST_F(ScriptRun, DeadlineLetsTheScriptsTrapRun) {
  // A shell runs a trap once its foreground command has returned, so sleeps of one second keep the
  // wait for it short. `half` is a relative name and is created in the working folder, where the
  // last check looks for it.
  const auto p = script(
      "trap 'rm -f half; echo cleaned; exit 5' TERM\n: > half\necho started\n"
      "while true; do sleep 1; done\n");
  auto out = features::cron::runScriptFile(p, dir.path(), in(seconds(4)));
  // The trap exits with 5, yet the run reports 1: passing the deadline outweighs whatever status
  // the script ends with.
  EXPECT_EQ(out.exitCode, 1);
  // The shell may report its sleep ended ("Terminated") before the trap.
  EXPECT_TRUE(out.output.starts_with("started\n")) << out.output;
  // The trap's line has to come before the time-out line, so output is still collected after the
  // first signal has been sent.
  EXPECT_TRUE(out.output.ends_with("cleaned\n" + std::string(features::cron::kTimedOutLine)))
      << out.output;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "half"));
}

// A process the script started in a session of its own is ended with the
// rest, also once the leader ended at the first signal.
TEST_F(ScriptRun, DeadlineEndsWhatLeftTheGroup) {
  const auto pidFile = dir.path() / "away.pid";
  // `setsid` puts the inner shell into a new session and thus a new process group, where a signal
  // to the script's group doesn't reach it. It writes its own pid and then becomes the sleep
  // through `exec`, which keeps the pid, so the file names the sleeping process itself. The outer
  // script waits for a non-empty file before it enters its endless loop.
  const auto p = script("setsid sh -c 'echo $$ > \"" + pidFile.string() +
                        "\"; exec sleep 300' &\nwhile [ ! -s \"" + pidFile.string() +
                        "\" ]; do sleep 0.1; done\nwhile true; do sleep 1; done\n");
  auto out = features::cron::runScriptFile(p, dir.path(), in(seconds(4)));
  EXPECT_EQ(out.exitCode, 1);
  const std::string text = test::readAll(pidFile);
  // This must stop the test, because `std::stoi` throws on an empty text.
  ASSERT_FALSE(text.empty()) << out.output;
  const int away = std::stoi(text);
  // Polled rather than checked once: a killed process may still be listed for a moment after the
  // run has returned.
  EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(away); }))
      << "the process that left the group still runs";
}

TEST_F(ScriptRun, EndlessOutputIsCutAndTheRunEnds) {
  // 20,000,000 bytes go through the pipe, and the pipeline's status is that of `tr`. A 0 therefore
  // means the runner went on reading after the limit and dropped the rest; had it stopped, `tr`
  // would have blocked on a full pipe or died from a closed one.
  auto out = features::cron::runScriptFile(script("head -c 20000000 /dev/zero | tr '\\0' x"),
                                           dir.path(), in(seconds(20)));
  EXPECT_EQ(out.exitCode, 0) << (out.error ? out.error->message : "");
  ASSERT_EQ(out.output.size(),
            features::cron::kScriptOutputLimit + features::cron::kScriptTruncatedMarker.size());
  EXPECT_TRUE(out.output.ends_with(features::cron::kScriptTruncatedMarker));
  // The first byte that isn't an `x` sits exactly at the limit, so the kept part is neither
  // shortened to make room for the marker nor mixed with it.
  EXPECT_EQ(out.output.find_first_not_of('x'), features::cron::kScriptOutputLimit);
}

TEST_F(ScriptRun, NotStartedRunsSayWhy) {
  // The run log is all the administrator sees of a run: a run whose
  // interpreter never started says so, and why; a missing working folder
  // is named as such.
  const std::filesystem::path missing = dir.path() / "no-such-shell";
  struct Case {
    std::string what;
    platform::ScriptInvocation inv;
    std::filesystem::path workDir;
    std::string_view prefix;
    std::string reason;
    std::string_view cause;
  };
  // Each row breaks one thing: the first has a working interpreter and a missing folder, the
  // second a real folder and a missing interpreter. The message can thus be tied to a single
  // cause.
  const Case cases[] = {
      {"working folder", platform::scriptInvocation(script("echo x")), dir.path() / "nowhere",
       features::cron::kWorkDirMissing, (dir.path() / "nowhere").string(), ""},
      {"interpreter",
       {missing, {script("echo x").string()}},
       dir.path(),
       features::cron::kInterpreterFailed,
       missing.string(),
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    // `runScript` takes a ready invocation, which lets a row name an interpreter that doesn't
    // exist; `runScriptFile` is given just the script's path.
    auto out = features::cron::runScript(c.inv, c.workDir, in(seconds(20)));
    // -2 stands for a run that never started and can't be mistaken for a script's exit status,
    // which isn't negative.
    EXPECT_EQ(out.exitCode, -2) << c.what;
    EXPECT_TRUE(out.output.starts_with(c.prefix)) << c.what << ": " << out.output;
    EXPECT_NE(out.output.find(c.reason), std::string::npos) << c.what << ": " << out.output;
    // The folder row has an empty cause, which `find` reports at position 0, so this check has an
    // effect for the interpreter row alone.
    EXPECT_NE(out.output.find(c.cause), std::string::npos) << out.output;
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message, out.output);
  }
}

TEST_F(ScriptRun, NeedsNothingOnThePathButTheScriptsOwnCommands) {
  // The shell is started by its full path and reads the file itself.
  const char* old = ::getenv("PATH");
  // Copied before the change, because `setenv` may invalidate the pointer that `getenv` returned.
  // The variable belongs to the whole process, so it is put back before the results are checked.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() / "empty-bin").c_str(), 1);
  auto out = features::cron::runScriptFile(script("echo one; printf '%s\\n' two; exit 4"),
                                           dir.path(), in(seconds(20)));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out.exitCode, 4) << out.output;
  EXPECT_EQ(out.output, "one\ntwo");
}

TEST(PowerShellArgs, OneByOne) {
  // The path stands inside a single-quoted PowerShell string, where a quote is written twice and a
  // backslash is an ordinary character: `Root's` becomes `Root''s`. The whole command after
  // `-Command` is one argument. The function just builds strings, so the test runs on any system.
  const auto args = platform::wincmd::powershellScriptArgs(R"(C:\Root's\panel\scripts\cron\a.ps1)");
  const std::vector<std::string> want = {"-NoProfile",
                                         "-NonInteractive",
                                         "-ExecutionPolicy",
                                         "Bypass",
                                         "-Command",
                                         "chcp 65001 | Out-Null; [Console]::OutputEncoding = "
                                         "[System.Text.Encoding]::UTF8; & "
                                         "'C:\\Root''s\\panel\\scripts\\cron\\a.ps1'"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(platform::wincmd::kPowerShell, "powershell.exe");
}

TEST(HeaderKeys, Canonical) {
  // The first letter and each letter after a hyphen become upper case, the others lower case:
  // `X-API-KEY` gives `X-Api-Key`. The empty part in `x--y` does no harm. A blank isn't allowed in
  // a header name, and such a name comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {{"content-type", "Content-Type"},
                                                       {"X-API-KEY", "X-Api-Key"},
                                                       {"accept", "Accept"},
                                                       {"a b", "a b"},
                                                       {"x--y", "X--Y"}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(features::cron::canonicalHeaderKey(in), want) << in;
}

// A local server that records the requests it gets.
class Peer {
 public:
  explicit Peer(const std::string& host = "127.0.0.1") {
    // Bound and listening once this returns: connections wait in the backlog.
    port_ = server_.bind_to_any_port(host);
    // `server_` is declared before `thread_`, so it is fully built by the time the thread uses it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the join would wait
    // forever.
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  // The order matters: `listen_after_bind` returns after the stop, and only then can the join
  // finish. Destroying a thread that hasn't been joined would end the whole process.
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Guards `seen`: handlers append to it on the server's threads while the test reads it on its
  // own. The tests take the lock before they look.
  std::mutex mu;
  std::vector<httplib::Request> seen;
  void record(const httplib::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A minimal task: the method is left empty, which the runner treats as GET, and there are no
// headers and no body.
features::cron::Task httpTask(std::string url) {
  features::cron::Task t;
  t.type = "http";
  t.url = std::move(url);
  return t;
}

TEST(HTTPRun, StatusesBodiesAndRedirects) {
  Peer peer;
  auto& s = peer.server();
  s.Get("/ok", [&](const httplib::Request& r, httplib::Response& res) {
    peer.record(r);
    res.set_content("fine", "text/plain");
  });
  s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such page", "text/plain");
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'b'), "text/plain");
  });
  s.Get("/loop",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  struct Case {
    std::string path;
    std::int64_t code;
    bool failed;
    std::string output;
  };
  // The served body has 300000 bytes, more than the limit, so the output is cut to the limit and
  // the marker follows it.
  const std::string big = std::string(features::cron::kHTTPBodyLimit, 'b') +
                          std::string(features::cron::kTruncatedMarker);
  // The exit code is the HTTP status of the last answer, so a 404 is a failure that still shows
  // the page's text. A redirect loop yields no final answer: the code is -1 and the output is the
  // runner's own message.
  const Case cases[] = {
      {"/ok", 200, false, "fine"},
      {"/moved", 200, false, "fine"},
      {"/missing", 404, true, "no such page"},
      {"/big", 200, false, big},
      {"/loop", -1, true, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto out = features::cron::runHTTP(httpTask(peer.url("127.0.0.1", c.path)), in(seconds(20)));
    EXPECT_EQ(out.exitCode, c.code) << c.path;
    EXPECT_EQ(out.error.has_value(), c.failed) << c.path;
    EXPECT_EQ(out.output, c.output) << c.path;
  }
  std::lock_guard lock(peer.mu);
  // Stops the test before `seen[0]` is read from an empty list. The first entry belongs to the
  // `/ok` row, as the cases run one after the other; `/moved` adds a second one when it lands
  // there.
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ(peer.seen[0].get_header_value("User-Agent"), features::cron::kUserAgent);
  EXPECT_EQ(peer.seen[0].get_header_value("Accept"), "*/*");
}

TEST(HTTPRun, MethodsHeadersAndBody) {
  Peer peer;
  auto& s = peer.server();
  auto echo = [&](const httplib::Request& r, httplib::Response& res) {
    peer.record(r);
    // Method, type and body are joined by blanks, so a GET with neither type nor body reads `GET`
    // followed by two blanks.
    res.set_content(r.method + " " + r.get_header_value("Content-Type") + " " + r.body,
                    "text/plain");
  };
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Get("/echo", echo);
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string output;
  };
  // The method is trimmed and put in upper case, and an empty one becomes GET. A body without a
  // type is sent as UTF-8 plain text, but a type set by the task wins, however its name is
  // spelled. A blank header name is skipped without failing the run.
  const Case cases[] = {
      {" post ", {}, "hello", "POST text/plain; charset=utf-8 hello"},
      {"PUT", {{"content-type", "application/json"}}, "{}", "PUT application/json {}"},
      {"", {}, "", "GET  "},
      {"get", {{"user-agent", "mine"}, {" ", "blank key skipped"}}, "", "GET  "},
  };
  for (const auto& c : cases) {
    features::cron::Task t = httpTask(peer.url("127.0.0.1", "/echo"));
    t.method = c.method;
    t.headers = c.headers;
    t.body = c.body;
    auto out = features::cron::runHTTP(t, in(seconds(20)));
    EXPECT_EQ(out.exitCode, 200) << c.method << out.output;
    EXPECT_EQ(out.output, c.output) << c.method;
  }
  std::lock_guard lock(peer.mu);
  // One request per row, in the order of the rows, so index 3 is the row with its own user agent.
  ASSERT_EQ(peer.seen.size(), 4u);
  EXPECT_EQ(peer.seen[3].get_header_value("User-Agent"), "mine");
}

// 301, 302 and 303 turn a POST into a GET without its body; 307 and 308
// repeat it whole.
TEST(HTTPRun, RedirectedPosts) {
  Peer peer;
  auto& s = peer.server();
  auto land = [&](const httplib::Request& r, httplib::Response& res) {
    // `GET::` shows that the content type is dropped together with the body; a GET that still
    // announced a type would show it after the second colon.
    res.set_content(r.method + ":" + r.body + ":" + r.get_header_value("Content-Type"),
                    "text/plain");
  };
  s.Get("/land", land);
  s.Post("/land", land);
  for (int code : {301, 302, 303, 307, 308}) {
    // `code` is captured by value, because the handler runs long after this pass of the loop has
    // ended.
    s.Post("/r" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "/land");
    });
  }
  const std::pair<int, std::string> cases[] = {{301, "GET::"},
                                               {302, "GET::"},
                                               {303, "GET::"},
                                               {307, "POST:data:text/plain; charset=utf-8"},
                                               {308, "POST:data:text/plain; charset=utf-8"}};
  for (const auto& [code, want] : cases) {
    features::cron::Task t = httpTask(peer.url("127.0.0.1", "/r" + std::to_string(code)));
    t.method = "POST";
    t.body = "data";
    auto out = features::cron::runHTTP(t, in(seconds(20)));
    EXPECT_EQ(out.exitCode, 200) << code;
    EXPECT_EQ(out.output, want) << code;
  }
}

TEST(HTTPRun, RefusedRequests) {
  Peer peer;
  peer.server().Get("/h", [&](const httplib::Request& r, httplib::Response& res) {
    peer.record(r);
    res.set_content("x", "text/plain");
  });
  struct Case {
    std::string what;
    features::cron::Task task;
    std::int64_t code;
  };
  // The blank inside the method is what makes it invalid; blanks around a method are trimmed and
  // would be accepted.
  features::cron::Task badMethod = httpTask(peer.url("127.0.0.1", "/h"));
  badMethod.method = "GE T";
  features::cron::Task badUrl = httpTask("http://");
  features::cron::Task injected = httpTask(peer.url("127.0.0.1", "/h"));
  // Sent as it stands, the line end inside the value would begin a second header line, so the
  // request has to be refused as a whole.
  injected.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  features::cron::Task badName = httpTask(peer.url("127.0.0.1", "/h"));
  badName.headers = {{"X A", "1"}};
  // A port nothing listens on: one of this process's own, which no other
  // test is handed (a port the system gave a server that has gone may be
  // given to another test's server at once).
  const std::string closedUrl =
      "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
  // A method or URL from which no request can be made gives -2, the code of a run that never
  // started. Bad headers and a refused connection give -1, the code of a request that failed.
  const Case cases[] = {{"bad method", badMethod, -2},
                        {"bad url", badUrl, -2},
                        {"value with a line end", injected, -1},
                        {"name with a blank", badName, -1},
                        {"connection refused", httpTask(closedUrl), -1}};
  for (const auto& c : cases) {
    auto out = features::cron::runHTTP(c.task, in(seconds(20)));
    EXPECT_EQ(out.exitCode, c.code) << c.what;
    EXPECT_TRUE(out.error.has_value()) << c.what;
    // Each refusal must leave a text, as the output is what the run's log will show.
    EXPECT_FALSE(out.output.empty()) << c.what;
  }
  std::lock_guard lock(peer.mu);
  // The peer was up and had a handler for `/h`, so an empty list means that the bad tasks were
  // refused before anything was sent to it.
  EXPECT_TRUE(peer.seen.empty());
}

TEST(HTTPRun, TimeOutEndsTheRequest) {
  Peer peer;
  peer.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // The answer takes 3 s and the deadline is 500 ms away, so the run can't end with this reply,
    // and -1 comes from the time-out.
    std::this_thread::sleep_for(seconds(3));
    res.set_content("late", "text/plain");
  });
  auto out =
      features::cron::runHTTP(httpTask(peer.url("127.0.0.1", "/slow")), in(milliseconds(500)));
  EXPECT_EQ(out.exitCode, -1);
  EXPECT_TRUE(out.error.has_value());
}

// A server that answers every connection with the bytes given and then
// sends nothing more until the client goes.
class StallingPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread accepts one connection, and the test below builds a new peer
  // for each row.
  explicit StallingPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at `bind`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Overwrites `a` with the address really bound; the port in it is in network byte order and is
    // converted on the next line.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Taken when the destructor shuts the socket down before a client has come.
      if (c < 0) return;
      char buf[4096];
      // The request's head, then the reply, then wait for the close.
      std::string got;
      // The request's head may arrive in several pieces, so they are gathered until the blank line
      // that ends it shows up.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      // Blocks as long as the client holds the connection. Closing it here instead would show the
      // client an end of data rather than the silence under test.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still waiting in `accept`, without which the join could
  // hang. The descriptor is closed after the join, so its number can't be given to something else
  // while the thread uses it.
  ~StallingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A time-out before the head has ended is a failed run (-1), whatever the
// status line said; one inside the body keeps the answer and what came.
TEST(HTTPRun, StallInsideTheHeadFails) {
  // In the last row 4 of the 100 announced bytes arrive; the head is complete, so the run keeps
  // the 200 and isn't an error. An interim 100 doesn't count as the answer, although its own head
  // is complete.
  const struct {
    const char* what;
    std::string reply;
    std::int64_t code;
    bool failed;
  } cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", -1, true},
      {"some header lines", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: b\r\n", -1, true},
      {"an interim answer, then nothing", "HTTP/1.1 100 Continue\r\n\r\n", -1, true},
      {"the whole head, part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart",
       200, false},
  };
  for (const auto& c : cases) {
    StallingPeer peer(c.reply);
    // 700 ms is the whole time limit of the run; the peer sends its reply at once and then stays
    // silent, so the limit is what ends each row.
    auto out = features::cron::runHTTP(httpTask(peer.url()), in(milliseconds(700)));
    EXPECT_EQ(out.exitCode, c.code) << c.what << ": " << out.output;
    EXPECT_EQ(out.error.has_value(), c.failed) << c.what;
  }
}

// Credentials stay with the host they were meant for: a redirect to another
// host (127.0.0.2, also loopback) arrives without them, one on the same
// host keeps them.
TEST(HTTPRun, CredentialsNotForwardedToAnotherHost) {
  // Declared before `first`, whose handler refers to it, and therefore destroyed after it.
  Peer other("127.0.0.2");
  other.server().Post("/land", [&](const httplib::Request& r, httplib::Response& res) {
    other.record(r);
    res.set_content("landed", "text/plain");
  });
  other.server().Get("/land", [&](const httplib::Request& r, httplib::Response& res) {
    other.record(r);
    res.set_content("landed", "text/plain");
  });
  Peer first;
  // Recorded before redirecting, so the test can show that the credentials were sent at all. A 307
  // makes the client repeat method and body at the new address.
  first.server().Post("/go", [&](const httplib::Request& r, httplib::Response& res) {
    first.record(r);
    res.status = 307;
    res.set_header("Location", other.url("127.0.0.2", "/land"));
  });
  first.server().Get(
      "/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
  first.server().Get("/here", [&](const httplib::Request& r, httplib::Response& res) {
    first.record(r);
    res.set_content("here", "text/plain");
  });
  // The names are deliberately in mixed case, so dropping them has to work whatever their
  // spelling. `X-Keep` is no credential and has to arrive at either host.
  const std::map<std::string, std::string> secrets = {{"authorization", "Bearer s3cret"},
                                                      {"Cookie", "sid=1"},
                                                      {"proxy-authorization", "Basic eA=="},
                                                      {"X-Keep", "yes"}};
  features::cron::Task cross = httpTask(first.url("127.0.0.1", "/go"));
  cross.method = "POST";
  cross.body = "payload";
  cross.headers = secrets;
  auto out = features::cron::runHTTP(cross, in(seconds(20)));
  EXPECT_EQ(out.exitCode, 200) << out.output;
  features::cron::Task same = httpTask(first.url("127.0.0.1", "/same"));
  same.headers = secrets;
  EXPECT_EQ(features::cron::runHTTP(same, in(seconds(20))).exitCode, 200);

  {
    std::lock_guard lock(first.mu);
    // `/go` and `/here` are recorded, `/same` is not. Entry 0 is the cross-host run before its
    // redirect; entry 1 is the same-host run after its redirect.
    ASSERT_EQ(first.seen.size(), 2u);
    EXPECT_EQ(first.seen[0].get_header_value("Authorization"), "Bearer s3cret");
    EXPECT_EQ(first.seen[1].get_header_value("Authorization"), "Bearer s3cret");
    EXPECT_EQ(first.seen[1].get_header_value("Cookie"), "sid=1");
  }
  std::lock_guard lock(other.mu);
  // Exactly one request reached the other host, so `landed` is the redirected one and no second
  // attempt went there with other headers.
  ASSERT_EQ(other.seen.size(), 1u);
  const auto& landed = other.seen[0];
  EXPECT_EQ(landed.method, "POST");  // 307 repeats the request
  EXPECT_EQ(landed.body, "payload");
  EXPECT_FALSE(landed.has_header("Authorization"));
  EXPECT_FALSE(landed.has_header("Cookie"));
  EXPECT_FALSE(landed.has_header("Proxy-Authorization"));
  // Shows that the credentials were picked out, not that all of the task's headers were lost on
  // the way.
  EXPECT_EQ(landed.get_header_value("X-Keep"), "yes");
}

TEST(HTTPRun, SameOrigin) {
  struct Case {
    std::string from, to;
    bool same;
  };
  // Scheme, host and port must agree, the path doesn't matter. Host names compare without regard
  // to case, and a missing port counts as the scheme's default, so `a.test` equals `a.test:80`
  // under http.
  const Case cases[] = {{"http://a.test/x", "http://A.TEST/y", true},
                        {"http://a.test/x", "http://a.test:80/y", true},
                        {"http://a.test/x", "https://a.test/y", false},
                        {"http://a.test/x", "http://b.test/x", false},
                        {"http://a.test:81/", "http://a.test:82/", false}};
  for (const auto& c : cases) EXPECT_EQ(fetch::sameOrigin(c.from, c.to), c.same) << c.to;
}

}  // namespace
}  // namespace vq::features::cron
