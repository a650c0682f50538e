#include "gen/files.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "gen/gen.h"
#include "gen/overwrites.h"
#include "gen/text.h"
#include "platform/file.h"
#include "platform/known_file.h"
#include "platform/links.h"
#include "platform/path_text.h"

namespace vq::gen {

std::string fwd(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quotedPath(const fs::path& path) {
  return quote(fwd(platform::pathToUtf8(path)));
}

bool fileExists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  return !fs::is_directory(st);
}

namespace {

// The text each generated file was last found to hold, keyed by the file's
// path, which holds the root: test servers of one process share it.
struct GeneratedCache {
  std::mutex mu;
  std::unordered_map<std::string, platform::KnownFile> files;  // GUARDED_BY(mu)
};
GeneratedCache& generatedCache() {
  static GeneratedCache cache;
  return cache;
}

}  // namespace

Status writeGenerated(const fs::path& path, std::string_view text) {
  GeneratedCache& cache = generatedCache();
  const std::string key = platform::pathToUtf8(path);
  auto info = platform::entryInfo(path);
  std::optional<bool> same;  // known without a read when the file is as last read
  if (info) {
    std::lock_guard lock(cache.mu);
    if (auto at = cache.files.find(key); at != cache.files.end() && at->second.unchanged(*info)) {
      same = at->second.data == text;
    }
  }
  if (same == true) return ok();
  std::optional<std::string> was;  // what the write replaces
  bool read = false;
  if (!same) {
    auto now = platform::readFile(path);
    if (now && *now == text) {
      if (auto known =
              info ? platform::KnownFile::ifSettled(*info, std::move(*now)) : std::nullopt) {
        std::lock_guard lock(cache.mu);
        cache.files[key] = std::move(*known);
      }
      return ok();
    }
    read = now || now.error().is(platform::kNotFound);
    if (now) was = std::move(*now);
  }
  {
    std::lock_guard lock(cache.mu);
    if (auto at = cache.files.find(key); at != cache.files.end()) {
      if (same == false) {
        was = std::move(at->second.data);
        read = true;
      }
      cache.files.erase(at);
    }
  }
  // A link's bytes are its target's: put back, they would be a file.
  if (read && (!info || info->isRegular)) {
    noteOverwrite(path, std::move(was), info ? info->perms : fs::perms(0644));
  } else {
    noteUnrecorded();
  }
  return platform::writeFileAtomic(path, text, fs::perms(0644));
}

Status copyFile(const fs::path& src, const fs::path& dst) {
  auto data = platform::readFile(src);
  if (!data) return fail(data.error());
  if (dst.has_parent_path()) {
    if (auto st = platform::makeDirs(dst.parent_path()); !st) return st;
  }
  return platform::writeFileAtomic(dst, *data, fs::perms(0644));
}

namespace {

// Links inside the tree are copied as files, never walked as folders; the
// tree's own top may be a link (a component's conf often is one).
Status copyTree(const fs::path& src, const fs::path& dst, bool top) {
  std::error_code ec;
  // Below the top, the platform layer tells a link from a folder: the
  // Windows build's C++ library takes a junction for a folder.
  const bool folder =
      top ? fs::is_directory(src, ec) : platform::entryKind(src) == platform::EntryKind::kDir;
  if (!folder) return copyFile(src, dst);
  if (auto made = platform::makeDirs(dst); !made) return made;
  std::vector<std::string> names;
  fs::directory_iterator it(src, ec), end;
  if (ec) return failf("open {}: {}", platform::pathToUtf8(src), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(platform::pathToUtf8(it->path().filename()));
  }
  if (ec) return failf("readdir {}: {}", platform::pathToUtf8(src), ec.message());
  std::sort(names.begin(), names.end());  // ascending byte order
  for (const auto& name : names) {
    if (auto r =
            copyTree(src / platform::pathFromUtf8(name), dst / platform::pathFromUtf8(name), false);
        !r)
      return r;
  }
  return ok();
}

}  // namespace

Status copyDir(const fs::path& src, const fs::path& dst) {
  return copyTree(src, dst, true);
}

std::string indentBlock(std::string_view text, std::string_view prefix) {
  auto lines = splitLines(normalizeBlock(text));
  for (auto& line : lines) {
    if (hasNonSpace(line)) line = std::string(prefix) + line;
  }
  return joinLines(lines);
}

}  // namespace vq::gen
