// my.ini and redis.conf brought to the generator's form at a start, with
// the lines an administrator added by hand kept.
//
// A root made by an older build, or copied from another root, holds files
// that name that build's account and that root's folders and ports: each
// key the generator writes takes the generator's value, and every other
// line stays where its group (my.ini) or the file (redis.conf) has it.

#include <algorithm>
#include <optional>
#include <set>

#include "gen/gen.h"
#include "gen/text.h"
#include "platform/file.h"

namespace vq::gen {

namespace {

struct Group {
  std::string header;  // "[mysqld]", empty for the lines before any group
  std::vector<std::string> lines;
};

bool isComment(std::string_view line) {
  return line.starts_with('#') || line.starts_with(';');
}

// An option's name as the server reads it: case and '-' against '_' do not
// matter, and a "loose-" prefix names the same option.
std::string optionName(std::string_view line) {
  const size_t eq = line.find('=');
  std::string name = lowerAscii(trimSpace(line.substr(0, eq)));
  std::replace(name.begin(), name.end(), '_', '-');
  if (name.starts_with("loose-")) name.erase(0, 6);
  return name;
}

std::string groupName(std::string_view header) {
  return lowerAscii(trimSpace(header));
}

std::vector<Group> iniGroups(std::string_view text) {
  std::vector<Group> out(1);
  for (const auto& raw : splitLines(crlfToLf(text))) {
    const std::string line(trimSpace(raw));
    if (line.starts_with('[')) {
      out.push_back(Group{line, {}});
    } else {
      out.back().lines.push_back(raw);
    }
  }
  return out;
}

// Options that name the account or this root's places, which only the
// generator may write: the launch names the account, and a copied root
// must not run on the original's folders.
constexpr std::string_view kIniRootOptions[] = {
    "user",         "basedir",   "datadir",          "socket",  "port",
    "bind-address", "log-error", "secure-file-priv", "pid-file"};

std::vector<std::string> withoutTrailingBlanks(std::vector<std::string> lines) {
  while (!lines.empty() && !hasNonSpace(lines.back())) lines.pop_back();
  return lines;
}

// Redis reads a directive's name without regard to case.
std::string directiveName(std::string_view line) {
  const std::string_view t = trimSpace(line);
  const size_t end = t.find_first_of(" \t");
  return lowerAscii(t.substr(0, end));
}

constexpr std::string_view kRedisRootDirectives[] = {
    "port", "bind", "dir", "dbfilename", "pidfile", "unixsocket", "logfile", "requirepass"};

}  // namespace

std::string mergeMySqlIni(std::string_view generated, std::string_view existing) {
  std::vector<Group> gen = iniGroups(generated);
  const std::vector<Group> old = iniGroups(existing);
  std::vector<Group> added;  // groups only the old file has
  for (const Group& og : old) {
    auto at = std::find_if(gen.begin(), gen.end(), [&](const Group& g) {
      return groupName(g.header) == groupName(og.header);
    });
    std::set<std::string> owned(std::begin(kIniRootOptions), std::end(kIniRootOptions));
    std::set<std::string> same;
    if (at != gen.end()) {
      for (const auto& l : at->lines) {
        const std::string_view t = trimSpace(l);
        same.insert(std::string(t));
        if (!t.empty() && !isComment(t) && !t.starts_with('!')) owned.insert(optionName(t));
      }
    }
    // The generator's own comments stand in every group it writes.
    for (const Group& g : gen) {
      for (const auto& l : g.lines) {
        if (isComment(trimSpace(l))) same.insert(std::string(trimSpace(l)));
      }
    }
    std::vector<std::string> keep;
    for (const auto& l : og.lines) {
      const std::string_view t = trimSpace(l);
      if (t.empty() || same.contains(std::string(t))) continue;
      if (!isComment(t) && !t.starts_with('!') && owned.contains(optionName(t))) continue;
      keep.push_back(std::string(t));
    }
    if (keep.empty()) continue;
    if (at != gen.end()) {
      at->lines = withoutTrailingBlanks(std::move(at->lines));
      at->lines.insert(at->lines.end(), keep.begin(), keep.end());
      if (std::next(at) != gen.end()) at->lines.push_back("");
    } else {
      added.push_back(Group{og.header, std::move(keep)});
    }
  }
  std::vector<std::string> out;
  for (const Group& g : gen) {
    if (!g.header.empty()) out.push_back(g.header);
    out.insert(out.end(), g.lines.begin(), g.lines.end());
  }
  out = withoutTrailingBlanks(std::move(out));
  for (const Group& g : added) {
    out.push_back("");
    out.push_back(g.header);
    out.insert(out.end(), g.lines.begin(), g.lines.end());
  }
  return joinLines(out) + "\n";
}

std::string mergeRedisConf(std::string_view generated, std::string_view existing) {
  std::set<std::string> owned(std::begin(kRedisRootDirectives), std::end(kRedisRootDirectives));
  std::set<std::string> same;
  std::vector<std::string> out = withoutTrailingBlanks(splitLines(crlfToLf(generated)));
  for (const auto& l : out) {
    const std::string_view t = trimSpace(l);
    same.insert(std::string(t));
    if (!t.empty() && !isComment(t)) owned.insert(directiveName(t));
  }
  for (const auto& l : splitLines(crlfToLf(existing))) {
    const std::string_view t = trimSpace(l);
    if (t.empty() || same.contains(std::string(t))) continue;
    if (!isComment(t) && owned.contains(directiveName(t))) continue;
    out.push_back(std::string(t));
  }
  return joinLines(out) + "\n";
}

namespace {

Status refreshFile(const fs::path& file, const std::string& generated,
                   std::string (*merge)(std::string_view, std::string_view), fs::perms mode) {
  auto now = platform::readFile(file);
  std::string text = generated;
  if (now) {
    text = merge(generated, *now);
    if (text == *now) return ok();
  } else if (!now.error().is(platform::kNotFound)) {
    // A file that cannot be read cannot be merged; replacing it would lose
    // what it holds.
    return fail(now.error());
  }
  if (auto st = platform::makeDirs(file.parent_path()); !st) return st;
  return platform::writeFileAtomic(file, text, mode);
}

}  // namespace

std::optional<std::string> redisConfPassword(const fs::path& root, const Config& cfg) {
  auto text = platform::readFile(cfg.redisConf(root));
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& l : splitLines(crlfToLf(*text))) {
    const std::string_view t = trimSpace(l);
    if (directiveName(t) != "requirepass") continue;
    const std::string_view value = trimSpace(t.substr(std::string_view("requirepass").size()));
    // A quoted value is left to the generator's own password.
    const bool plain = !value.empty() && value.find_first_of("\"' \t") == std::string_view::npos;
    found = plain ? std::optional<std::string>(value) : std::nullopt;
  }
  return found;
}

Status refreshMySqlIni(const fs::path& root, const Config& cfg) {
  return refreshFile(cfg.mySqlIni(root), mySqlIniText(root, cfg), mergeMySqlIni, fs::perms(0644));
}

Status refreshRedisConf(const fs::path& root, const Config& cfg) {
  return refreshFile(cfg.redisConf(root), redisConfText(root, cfg), mergeRedisConf,
                     fs::perms(0600));
}

}  // namespace vq::gen
