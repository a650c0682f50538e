// php.ini: a copy of the PHP folder's sample file, edited key by key and
// line by line so that everything else the administrator changed survives.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "gen/gen.h"
#include "gen/platform_profile.h"
#include "gen/text.h"
#include "platform/file.h"

namespace vq::gen {

namespace {

// Written when the PHP folder has no sample file: a lone comment line, so that the iniSet calls
// that follow have a file to read and append to.
constexpr std::string_view kCommentFile = "; Varnoke 生成的 php.ini\n";

// \s of the line patterns: blank, tab, CR, LF, form feed.
bool reSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && reSpace(s[i])) ++i;
  return i;
}

// ^\s*([A-Za-z0-9_.\-]+)\s*=  — the key, or nothing.
std::optional<std::string_view> matchKey(std::string_view s) {
  // A line opening with ';' or '[' yields an empty name, so comments and section headers never
  // count as keys. "memory_limit = 128M" gives start 0 and end 12, then finds '=' at 13. The view
  // returned points into s and lives only as long as that text.
  size_t i = skipSpace(s, 0);
  size_t start = i;
  while (i < s.size() && nameChar(s[i])) ++i;
  if (i == start) return std::nullopt;
  size_t end = i;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  return s.substr(start, end - start);
}

struct ExtLine {
  bool commented = false;
  std::string name;  // as written
};

// ^\s*(;?)\s*(zend_)?extension\s*=\s*"?([A-Za-z0-9_.\-]+)"?\s*(?:;.*)?$
std::optional<ExtLine> matchExt(std::string_view s) {
  ExtLine out;
  size_t i = skipSpace(s, 0);
  if (i < s.size() && s[i] == ';') {
    out.commented = true;
    ++i;
  }
  i = skipSpace(s, i);
  if (s.substr(i).starts_with("zend_")) i += 5;
  if (!s.substr(i).starts_with("extension")) return std::nullopt;
  // Only blanks may stand between "extension" and '=', which keeps "extension_dir = ..." from
  // being taken for an extension line.
  i = skipSpace(s, i + 9);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '"') ++i;
  // A value holding a path is no match: "/opt/x.so" gives an empty name here, and "C:\x.dll" stops
  // at the colon and fails the end-of-line test.
  size_t start = i;
  while (i < s.size() && nameChar(s[i])) ++i;
  if (i == start) return std::nullopt;
  out.name = std::string(s.substr(start, i - start));
  if (i < s.size() && s[i] == '"') ++i;
  i = skipSpace(s, i);
  if (i < s.size() && s[i] != ';') return std::nullopt;
  return out;
}

// PHP loads these two through zend_extension, not extension. The name must already be normalized.
bool isZendExt(std::string_view name) {
  return name == "opcache" || name == "xdebug";
}

// Text ending in a line feed yields a final empty string, which joinLines turns back into that
// line feed. Reading and writing back therefore changes nothing but CR LF pairs.
Result<std::vector<std::string>> readLines(const fs::path& file) {
  auto data = platform::readFile(file);
  if (!data) return fail(data.error());
  return splitLines(crlfToLf(*data));
}

Status writeLines(const fs::path& file, const std::vector<std::string>& lines) {
  return platform::writeFileAtomic(file, joinLines(lines), fs::perms(0644));
}

}  // namespace

const std::vector<std::string>& defaultPhpExts() {
  // What a PHP site commonly needs; each is switched on only where its file
  // is in the extension folder (Windows builds many of them in).
  static const std::vector<std::string> exts = {
      "mysqli",   "pdo_mysql", "mbstring",  "curl",      "openssl",   "gd",
      "fileinfo", "zip",       "bz2",       "exif",      "gmp",       "sockets",
      "intl",     "bcmath",    "ctype",     "iconv",     "tokenizer", "xml",
      "dom",      "simplexml", "xmlreader", "xmlwriter", "xsl"};
  return exts;
}

fs::path phpExtDir(const fs::path& root, const Config& cfg) {
  return cfg.serviceDir(root) / "php" / "ext";
}

// "PHP_MySQLi.DLL" becomes "mysqli". Lowering comes first because the suffix and prefix tests are
// case-sensitive.
std::string normalizePhpExt(std::string_view name) {
  std::string n = lowerAscii(trimSpace(name));
  if (n.ends_with(".dll")) n.resize(n.size() - 4);
  if (n.ends_with(".so")) n.resize(n.size() - 3);
  if (n.starts_with("php_")) n.erase(0, 4);
  return n;
}

bool phpExtensionFileExists(const fs::path& extDir, std::string_view name) {
  const std::string n = normalizePhpExt(name);
  for (const auto& file : {"php_" + n + ".dll", n + ".so", "php_" + n + ".so"}) {
    if (fileExists(extDir / file)) return true;
  }
  return false;
}

Status iniSet(const fs::path& file, std::string_view key, std::string_view value) {
  auto lines = readLines(file);
  if (!lines) return fail(lines.error());
  const std::string lkey = lowerAscii(key);
  const std::string newLine = fmt::format("{} = {}", key, value);
  // An active line wins over a commented one wherever it stands, so the whole file is searched for
  // it before the second pass begins.
  for (auto& l : *lines) {
    auto k = matchKey(l);
    if (k && lowerAscii(*k) == lkey) {
      // k is a view into l, so it must not be used after this assignment.
      l = newLine;
      return writeLines(file, *lines);
    }
  }
  // A commented sample line ("; key = ...") becomes the active line in place.
  for (auto& l : *lines) {
    auto t = lowerAscii(trimSpace(l));
    if (!std::string_view(t).starts_with("; " + lkey)) continue;
    std::string_view rest = l;
    while (!rest.empty() && (rest.front() == ';' || isSpace(rest.front()))) rest.remove_prefix(1);
    // Passes over prose that merely begins with the key: "; memory_limit sets the ceiling" has no
    // '=' after its first word.
    if (!matchKey(rest)) continue;
    l = newLine;
    return writeLines(file, *lines);
  }
  lines->push_back(newLine);
  return writeLines(file, *lines);
}

Result<std::set<std::string>> phpEnabledExtensions(const fs::path& ini) {
  auto lines = readLines(ini);
  if (!lines) return fail(lines.error());
  std::set<std::string> out;
  for (const auto& l : *lines) {
    auto m = matchExt(l);
    // Normalized, so that "php_gd.dll" and "gd" count once and callers can look up the bare
    // lower-case name.
    if (m && !m->commented) out.insert(normalizePhpExt(m->name));
  }
  return out;
}

Status iniEnableExtension(const fs::path& ini, std::string_view name) {
  const std::string n = normalizePhpExt(name);
  const std::string keyword = isZendExt(n) ? "zend_extension" : "extension";
  auto lines = readLines(ini);
  if (!lines) return fail(lines.error());
  bool found = false;
  // Commented lines match too, so a sample's ";extension=gd" is switched on in place. The first
  // match becomes the active line and later ones are commented out, since PHP warns about a module
  // loaded twice.
  for (auto& l : *lines) {
    auto m = matchExt(l);
    if (!m || normalizePhpExt(m->name) != n) continue;
    if (!found) {
      l = keyword + "=" + n;
      found = true;
    } else {
      l = "; " + std::string(trimSpace(l));
    }
  }
  if (!found) lines->push_back(keyword + "=" + n);
  return writeLines(ini, *lines);
}

Status iniDisableExtension(const fs::path& ini, std::string_view name) {
  const std::string n = normalizePhpExt(name);
  auto lines = readLines(ini);
  if (!lines) return fail(lines.error());
  for (auto& l : *lines) {
    auto m = matchExt(l);
    // Skipping commented lines keeps repeated calls from stacking "; " prefixes. The line stays as
    // a comment that iniEnableExtension can later revive in place.
    if (m && !m->commented && normalizePhpExt(m->name) == n) l = "; " + std::string(trimSpace(l));
  }
  return writeLines(ini, *lines);
}

const std::vector<std::string>& phpExtPrerequisites(std::string_view name) {
  // enablePhpExtension inserts each prerequisite directly before the extension, so the order
  // within a row becomes the load order when several are inserted.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"mysqli", {"mysqlnd"}}, {"pdo_mysql", {"pdo", "mysqlnd"}},
      {"pdo_sqlite", {"pdo"}}, {"pdo_pgsql", {"pdo"}},
      {"pdo_odbc", {"pdo"}},   {"pdo_firebird", {"pdo"}},
      {"xsl", {"dom"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(normalizePhpExt(name));
  return it == table.end() ? none : it->second;
}

// PHP loads extensions in the order of their lines, so each prerequisite must stand above the
// extension that needs it. The extension's own line is settled first, as its position is where the
// prerequisites go.
Status enablePhpExtension(const fs::path& ini, const fs::path& extDir, std::string_view name) {
  const std::string n = normalizePhpExt(name);
  if (auto st = iniEnableExtension(ini, n); !st) return st;
  for (const auto& need : phpExtPrerequisites(n)) {
    // A prerequisite without a file of its own, such as one built into PHP, gets no line.
    if (!phpExtensionFileExists(extDir, need)) continue;
    // Read anew each round: the round before may have inserted a line and moved the ones after it.
    auto lines = readLines(ini);
    if (!lines) return fail(lines.error());
    // Where each stands, loaded: the first line of each name.
    auto activeAt = [&](const std::string& ext) {
      for (size_t i = 0; i < lines->size(); ++i) {
        auto m = matchExt((*lines)[i]);
        if (m && !m->commented && normalizePhpExt(m->name) == ext) return i;
      }
      return lines->size();
    };
    const size_t self = activeAt(n);
    // activeAt gives lines->size() when nothing is found, which is never below self, so a missing
    // prerequisite and a late one both go on to the insertion.
    if (activeAt(need) < self) continue;
    for (auto& l : *lines) {
      auto m = matchExt(l);
      if (m && !m->commented && normalizePhpExt(m->name) == need)
        l = "; " + std::string(trimSpace(l));
    }
    lines->insert(lines->begin() + static_cast<std::ptrdiff_t>(self), "extension=" + need);
    if (auto st = writeLines(ini, *lines); !st) return st;
  }
  return ok();
}

Status setPhpExtension(const fs::path& ini, std::string_view name, bool on) {
  return on ? iniEnableExtension(ini, name) : iniDisableExtension(ini, name);
}

namespace {

// The first key that cannot be written ends the edit: a save must not be
// told a success that php.ini does not have.
Status setKnobs(const fs::path& ini, const Config& cfg) {
  const auto& p = cfg.php;
  const std::pair<std::string_view, std::string> knobs[] = {
      {"date.timezone", phpValue(p.timezone)},
      {"memory_limit", phpValue(p.memoryLimit)},
      {"upload_max_filesize", phpValue(p.uploadMaxFilesize)},
      {"post_max_size", phpValue(p.postMaxSize)},
      {"max_execution_time", fmt::format("{}", p.maxExecutionTime)},
  };
  for (const auto& [key, value] : knobs) {
    // Each call reads and rewrites the whole file, so keys set before a failure stay written.
    if (auto st = iniSet(ini, key, value); !st) return st;
  }
  return ok();
}

// Where site code finds the panel's MySQL when it names none ("localhost"
// means the socket): this root's socket and port, not the system's.
Status setMySqlDefaults(const fs::path& ini, const fs::path& root, const Config& cfg) {
  // A profile without a socket gets only the port below.
  if (activeProfile().mysqlSocket) {
    const std::string socket = quotedPath(cfg.mySqlSocket(root));
    for (auto key : {"mysqli.default_socket", "pdo_mysql.default_socket"}) {
      if (auto st = iniSet(ini, key, socket); !st) return st;
    }
  }
  return iniSet(ini, "mysqli.default_port", fmt::format("{}", cfg.mysql.port));
}

}  // namespace

Status ensurePhpIni(const fs::path& root, const Config& cfg) {
  const fs::path ini = cfg.phpIni(root);
  // Taken before the file is made: default extensions are switched on only in a new php.ini, so
  // those an administrator disabled in an existing one stay off.
  const bool existed = fileExists(ini);
  if (!existed) {
    const fs::path phpDir = cfg.serviceDir(root) / "php";
    std::optional<fs::path> sample;
    for (auto name : {"php.ini-development", "php.ini-production"}) {
      if (fileExists(phpDir / name)) {
        sample = phpDir / name;
        break;
      }
    }
    if (sample) {
      if (auto st = copyFile(*sample, ini); !st) return st;
    } else {
      if (auto st = platform::makeDirs(ini.parent_path()); !st) return st;
      if (auto st = platform::writeFileAtomic(ini, kCommentFile, fs::perms(0644)); !st) return st;
    }
  }
  // Set on every call, not only at creation, so that an existing php.ini follows the current root.
  if (auto st = iniSet(ini, "extension_dir", quotedPath(phpExtDir(root, cfg))); !st) return st;
  if (!existed) {
    // An extension whose file is missing only warns at every start, and its
    // warnings bury the lines that tell why a start failed.
    const fs::path extDir = phpExtDir(root, cfg);
    for (const auto& ext : defaultPhpExts()) {
      if (!phpExtensionFileExists(extDir, ext)) continue;
      if (auto st = enablePhpExtension(ini, extDir, ext); !st) return st;
    }
  }
  if (auto st = iniSet(ini, "cgi.fix_pathinfo", "1"); !st) return st;
  if (auto st = setMySqlDefaults(ini, root, cfg); !st) return st;
  return setKnobs(ini, cfg);
}

Status applyPhpKnobs(const fs::path& root, const Config& cfg) {
  const fs::path ini = cfg.phpIni(root);
  // Creating the file ends in setKnobs as well, so the knobs are applied on either path.
  if (!fileExists(ini)) return ensurePhpIni(root, cfg);
  return setKnobs(ini, cfg);
}

}  // namespace vq::gen
