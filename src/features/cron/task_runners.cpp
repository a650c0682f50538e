#include "features/cron/task_runners.h"

#include <algorithm>
#include <variant>

#include "fetch/http_request.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/script_shell.h"
#include "util/text.h"

namespace vq::features::cron {

namespace {

// A header value may not end the line it is on.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

RunOutcome failed(std::string message, std::int64_t code) {
  RunOutcome out;
  out.output = message;
  out.exitCode = code;
  out.error = Error(std::move(message));
  return out;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  if (!fetch::isHTTPToken(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

RunOutcome runScriptFile(const std::filesystem::path& script, const std::filesystem::path& dir,
                         Deadline deadline, std::stop_token stop) {
  return runScript(platform::scriptInvocation(script), dir, deadline, std::move(stop));
}

namespace {

bool folderMissing(const std::filesystem::path& dir) {
  std::error_code ec;
  return !dir.empty() && !std::filesystem::is_directory(dir, ec);
}

// Said as it is, rather than as the interpreter's failure to change into it.
RunOutcome folderMissingOutcome(const std::filesystem::path& dir) {
  return failed(std::string(kWorkDirMissing) + platform::pathToUtf8(dir), -2);
}

platform::CommandSpec scriptSpec(const platform::ScriptInvocation& inv,
                                 const std::filesystem::path& dir) {
  platform::CommandSpec spec;
  spec.program = inv.program;
  spec.args = inv.args;
  spec.dir = dir;
  spec.window = platform::WindowMode::kHiddenNoWindow;
  // A script's `kill 0` must not reach the panel.
  spec.ownProcessGroup = true;
  spec.outputLimit = kScriptOutputLimit;
  // Past its time limit a script's trap may still remove what it left
  // half-written (the backup scripts do).
  spec.stopGrace = kScriptStopGrace;
  return spec;
}

std::chrono::milliseconds timeLeft(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

RunOutcome scriptOutcome(Result<platform::CommandOutput> res, Deadline deadline) {
  RunOutcome out;
  if (!res) {
    // Not started: -1 once the deadline has passed, else -2. The run log is
    // the only place the administrator looks, so it says why.
    out.exitCode = std::chrono::steady_clock::now() >= deadline ? -1 : -2;
    out.output = std::string(kInterpreterFailed) + res.error().message;
    out.error = Error(out.output);
    return out;
  }
  out.output = std::move(res->output);
  while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
  if (res->truncated) out.output += kScriptTruncatedMarker;
  if (res->stopped) {
    // The caller says why in the run log.
    out.exitCode = 1;
    out.stopped = true;
    out.error = Error("已中止");
  } else if (res->timedOut) {
    out.exitCode = 1;
    out.error = Error("执行超时");
    // The run log is where the administrator looks for why.
    out.output += std::string(out.output.empty() ? "" : "\n") + std::string(kTimedOutLine);
  } else if (res->status.signal != 0) {
    // Ended by a signal: the shells' way of reporting it.
    out.exitCode = 128 + res->status.signal;
    out.error = Error(res->status.text());
  } else {
    out.exitCode = static_cast<std::uint32_t>(res->status.code);
    if (out.exitCode != 0) out.error = Error(res->status.text());
  }
  return out;
}

}  // namespace

RunOutcome runScript(const platform::ScriptInvocation& inv, const std::filesystem::path& dir,
                     Deadline deadline, std::stop_token stop) {
  if (folderMissing(dir)) return folderMissingOutcome(dir);
  platform::CommandSpec spec = scriptSpec(inv, dir);
  spec.timeout = timeLeft(deadline);
  spec.stop = std::move(stop);
  return scriptOutcome(platform::runCommand(spec), deadline);
}

std::optional<PreparedScript> prepareScriptFile(const std::filesystem::path& script,
                                                const std::filesystem::path& dir) {
  if (folderMissing(dir)) return std::nullopt;
  auto command = platform::prepareCommand(scriptSpec(platform::scriptInvocation(script), dir));
  if (!command) return std::nullopt;
  return PreparedScript{dir, std::move(*command)};
}

RunOutcome runPreparedScript(PreparedScript& prepared, Deadline deadline, std::stop_token stop) {
  // The folder went away while the run waited: the run that starts at its
  // moment would have said so.
  if (folderMissing(prepared.dir)) {
    prepared.command.cancel();
    return folderMissingOutcome(prepared.dir);
  }
  return scriptOutcome(prepared.command.run(timeLeft(deadline), std::move(stop)), deadline);
}

namespace {

// The task's request, or the outcome of a run that cannot send it.
std::variant<fetch::OutboundRequest, RunOutcome> requestOf(const Task& t) {
  fetch::OutboundRequest req;
  const std::string method(trimSpace(t.method));
  req.method = method.empty() ? "GET" : method;
  for (char& c : req.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  req.url = t.url;
  req.maxRedirects = 10;
  req.bodyLimit = kHTTPBodyLimit;
  if (!t.body.empty()) req.body = t.body;

  auto set = [&](const std::string& key, const std::string& value) {
    auto it = std::find_if(req.headers.begin(), req.headers.end(),
                           [&](const auto& kv) { return kv.first == key; });
    if (it != req.headers.end()) {
      it->second = value;
    } else {
      req.headers.emplace_back(key, value);
    }
  };
  set("User-Agent", std::string(kUserAgent));
  set("Accept", "*/*");
  for (const auto& [key, value] : t.headers) {
    if (trimSpace(key).empty()) continue;
    const std::string name = canonicalHeaderKey(key);
    // What the request line could not carry fails the run as the client
    // refusing to send it, instead of smuggling a header of its own.
    if (!fetch::isHTTPToken(name)) {
      return failed("无效的请求头名称: " + key, -1);
    }
    if (!validHeaderValue(value)) return failed("无效的请求头取值: " + name, -1);
    set(name, value);
  }
  if (req.body) {
    const bool hasType = std::any_of(req.headers.begin(), req.headers.end(),
                                     [](const auto& kv) { return kv.first == "Content-Type"; });
    if (!hasType) set("Content-Type", "text/plain; charset=utf-8");
  }
  return req;
}

RunOutcome httpOutcome(Result<fetch::OutboundResponse> res) {
  if (!res) {
    RunOutcome out = failed(res.error().message, res.error().is(fetch::kRequestInvalid) ? -2 : -1);
    out.stopped = res.error().is(fetch::kRequestStopped);
    return out;
  }
  RunOutcome out;
  out.exitCode = res->status;
  out.output = std::move(res->body);
  if (res->truncated) out.output += kTruncatedMarker;
  if (res->status < 200 || res->status > 399) out.error = Error("HTTP " + res->statusLine);
  return out;
}

}  // namespace

RunOutcome runHTTP(const Task& t, Deadline deadline, std::stop_token stop) {
  auto req = requestOf(t);
  if (auto* out = std::get_if<RunOutcome>(&req)) return std::move(*out);
  auto& request = std::get<fetch::OutboundRequest>(req);
  request.deadline = deadline;
  request.stop = std::move(stop);
  return httpOutcome(fetch::sendOutbound(request));
}

std::optional<PreparedRequest> prepareHTTP(const Task& t) {
  auto req = requestOf(t);
  auto* request = std::get_if<fetch::OutboundRequest>(&req);
  if (!request) return std::nullopt;
  PreparedRequest out;
  out.request = std::move(*request);
  out.request.stop = out.stop.get_token();
  return out;
}

void sendPrepared(PreparedRequest& prepared, fetch::OutboundDriver& driver,
                  std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  prepared.request.deadline = now + limit;
  prepared.answer = driver.submit(std::move(prepared.request));
  prepared.sentAt = now;
}

RunOutcome awaitPreparedHTTP(PreparedRequest& prepared, Deadline deadline) {
  // The driver ends the request at its deadline; past that and a grace the
  // run says so itself rather than wait on.
  if (prepared.answer.wait_until(deadline + kHTTPAnswerGrace) != std::future_status::ready) {
    prepared.stop.request_stop();
    return failed("请求超时", -1);
  }
  return httpOutcome(prepared.answer.get());
}

}  // namespace vq::features::cron
