#include "fileops/files_paths.h"

#include "fileops/beneath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "fileops/staged_file.h"
#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "util/ordered_jobs.h"
#include "util/text.h"

namespace vq::fileops {

namespace {

constexpr std::string_view kIllegalPath = "非法路径";
// The same bound the kernel puts on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

std::atomic<bool> renameFailsForTest{false};

std::string errText(const std::error_code& ec, std::string_view op,
                    const std::filesystem::path& p) {
  return platform::sysErrorText(op, p, ec);
}

bool sameText(const std::filesystem::path& a, const std::filesystem::path& b) {
  return cleanPath(a) == cleanPath(b);
}

// Every NUL of a page path starts a byte of a name: two hex digits, never
// NUL itself nor the separator.
bool validByteMarks(std::string_view text) {
  for (size_t at = text.find(kByteMark); at != std::string_view::npos;
       at = text.find(kByteMark, at + 1)) {
    if (at + 2 >= text.size()) return false;
    const int hi = hexDigitValue(text[at + 1]);
    const int lo = hexDigitValue(text[at + 2]);
    if (hi < 0 || lo < 0) return false;
    const int byte = hi * 16 + lo;
    if (byte == 0 || byte == '/') return false;
  }
  return true;
}

}  // namespace

std::string utf8Text(const std::u8string& text) {
  return std::string(text.begin(), text.end());
}

std::filesystem::path cleanPath(const std::filesystem::path& p) {
  if (p.empty()) return p;
  std::filesystem::path n = p.lexically_normal();
  // "a/b/" keeps an empty final element; drop it unless only the root is left.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  if (n.empty()) return ".";
  return n;
}

bool pathWithin(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  std::filesystem::path o = cleanPath(outer);
  std::filesystem::path i = cleanPath(inner);
  auto oi = o.begin();
  auto ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // the empty element after a root "/" of "/r/"
    if (ii == i.end() || !platform::samePathElement(*oi, *ii)) return false;
  }
  return true;
}

std::string relPath(const std::filesystem::path& base, const std::filesystem::path& target) {
  std::filesystem::path b = cleanPath(base);
  std::filesystem::path t = cleanPath(target);
  // On Windows "\r" is rooted but not absolute (it names no drive), and
  // the library's lexical answer for it from a relative base is "\r" itself.
  if (b.is_absolute() != t.is_absolute() || b.has_root_directory() != t.has_root_directory()) {
    return "";
  }
  std::filesystem::path r = t.lexically_relative(b);
  if (r.empty()) return "";
  std::string s = utf8Text(r.generic_u8string());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string pageName(std::string_view name) {
  // White space at either end too: fsPath trims the page's text.
  const std::string_view inner = trimSpace(name);
  const size_t lead = inner.empty() ? name.size() : static_cast<size_t>(inner.data() - name.data());
  const size_t tail = inner.empty() ? name.size() : lead + inner.size();
  return byteMarked(name, [&](size_t i) { return name[i] == '\\' || i < lead || i >= tail; });
}

std::string pagePath(const std::filesystem::path& base, const std::filesystem::path& target) {
  const std::filesystem::path b = cleanPath(base);
  const std::filesystem::path t = cleanPath(target);
  if (b.is_absolute() != t.is_absolute() || b.has_root_directory() != t.has_root_directory()) {
    return "";
  }
  const std::filesystem::path r = t.lexically_relative(b);
  if (r.empty()) return "";
  std::string out;
  for (const auto& element : r) {
    if (!out.empty()) out += '/';
    out += pageName(platform::pathToUtf8(element));
  }
  return out;
}

Result<std::filesystem::path> resolvePath(const std::filesystem::path& p, FinalLink finalLink) {
  std::filesystem::path abs = cleanPath(p);
  if (!abs.is_absolute()) return failf("{} is not absolute", platform::pathToUtf8(abs));
  // Walk element by element from the file-system root, so that ".." after a
  // link goes to the parent of where the link leads, as the system does it.
  std::deque<std::filesystem::path> pending;
  for (const auto& e : abs.relative_path()) pending.push_back(e);
  std::filesystem::path cur = abs.root_path();
  int hops = 0;
  bool exists = true;
  while (!pending.empty()) {
    std::filesystem::path e = pending.front();
    pending.pop_front();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      cur = cur.parent_path();
      continue;
    }
    std::filesystem::path next = cur / e;
    if (!exists) {
      cur = next;
      continue;
    }
    const platform::EntryKind kind = platform::entryKind(next);
    if (kind == platform::EntryKind::kMissing) {
      // Nothing below a missing element can be a link.
      exists = false;
      cur = next;
      continue;
    }
    bool last = pending.empty();
    if (kind != platform::EntryKind::kLink || (last && finalLink == FinalLink::kKeep)) {
      cur = next;
      continue;
    }
    if (++hops > kMaxLinkHops) return fail(platform::sysErrorText("stat", p, ELOOP));
    auto target = platform::linkTarget(next);
    if (!target) return fail(target.error());
    std::vector<std::filesystem::path> parts;
    for (const auto& t : target->relative_path()) parts.push_back(t);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (target->is_absolute()) cur = target->root_path();
  }
  return cur;
}

std::filesystem::path joinUnder(const std::filesystem::path& base, std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  // Joined as text: a second leading "/" must not make the rest absolute.
  std::filesystem::path joined = base;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string element = platform::systemPathElement(
        decodeByteMarks(std::string_view(s).substr(start, end - start)));
    if (!element.empty()) joined /= platform::pathFromUtf8(element);
    start = end + 1;
  }
  return cleanPath(joined);
}

Result<std::filesystem::path> fsPath(const std::filesystem::path& root, std::string_view pagePath,
                                     FinalLink finalLink) {
  if (!validByteMarks(pagePath)) return fail(std::string(kIllegalPath));
  std::filesystem::path cleanRoot = cleanPath(root);
  std::filesystem::path joined = joinUnder(cleanRoot, trimSpace(pagePath));

  std::string rel = relPath(cleanRoot, joined);
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return fail(std::string(kIllegalPath));

  // The text stays inside; no link on disk may lead it out. The root goes
  // through the same resolution, so that both sides compare in one spelling.
  auto realRoot = resolvePath(cleanRoot, FinalLink::kFollow);
  auto real = resolvePath(joined, finalLink);
  if (!realRoot || !real || !pathWithin(*realRoot, *real)) return fail(std::string(kIllegalPath));
  return joined;
}

Result<std::filesystem::path> confineToRoot(const std::filesystem::path& root,
                                            const std::filesystem::path& path,
                                            FinalLink finalLink) {
  std::string rel = relPath(cleanPath(root), cleanPath(path));
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return path;
  return fsPath(root, rel, finalLink);
}

Status copyFileContent(const std::filesystem::path& src, const std::filesystem::path& dst,
                       std::filesystem::perms mode) {
  if (sameText(src, dst)) return fail("不能覆盖自身");
  // Another name of the same file (through a link or a hard link): the
  // truncation of dst would wipe the source before it is read.
  std::error_code ec;
  if (std::filesystem::exists(dst, ec) && std::filesystem::equivalent(src, dst, ec))
    return fail("不能覆盖自身");
  if (std::filesystem::path folder = dst.parent_path(); !folder.empty()) {
    if (auto st = platform::makeDirs(folder); !st) return st;
  }
  std::filesystem::perms bits = mode & std::filesystem::perms::all;
  if (bits == std::filesystem::perms::none) bits = static_cast<std::filesystem::perms>(0644);
  return platform::copyRegularFile(src, dst, bits);
}

namespace {

// Copies one entry that is not a folder: a link as a link, a file by
// content; a pipe, socket or device is passed over and named in skipped.
Status copyLeaf(const std::filesystem::path& src, const std::filesystem::path& dst,
                platform::EntryKind kind, SpecialEntries* skipped) {
  std::error_code ec;
  if (kind != platform::EntryKind::kLink) {
    auto copied = copyFileContent(src, dst, std::filesystem::symlink_status(src, ec).permissions());
    if (copied || !copied.error().is(platform::kNotRegular)) return copied;
    if (skipped) skipped->push_back(platform::pathToUtf8(cleanPath(src).filename()));
    return ok();
  }
  auto target = platform::linkTarget(src);
  if (!target) return fail(target.error());
  const platform::EntryKind there = platform::entryKind(dst);
  if (there == platform::EntryKind::kDir)
    return fail(platform::sysErrorText("symlink", dst, EISDIR));
  if (there != platform::EntryKind::kMissing) {
    if (auto removed = removeTree(dst); !removed) return removed;
  }
  if (std::filesystem::path folder = dst.parent_path(); !folder.empty()) {
    if (auto made = platform::makeDirs(folder); !made) return made;
  }
  std::filesystem::create_symlink(*target, dst, ec);
  if (ec) return fail(errText(ec, "symlink", dst));
  return ok();
}

// Makes dst a real folder: one that stands there is merged into, anything
// else (a file, a link to a folder somewhere) is an error, never followed.
Status makeRealDir(const std::filesystem::path& dst) {
  const platform::EntryKind kind = platform::entryKind(dst);
  if (kind == platform::EntryKind::kDir) return ok();
  if (kind != platform::EntryKind::kMissing)
    return fail(platform::sysErrorText("mkdir", dst, EEXIST));
  if (auto made = platform::makeDirs(dst); !made) return made;
  std::error_code ec;
  std::filesystem::permissions(dst, static_cast<std::filesystem::perms>(0755), ec);
  return ok();
}

// A tree's copy. The walk goes through the tree in order, making each
// folder and copying each link where it meets them, and gathers the files
// in runs (those of one folder between two such entries), which are copied
// a few at once, each run by one thread: files made in one folder take its
// lock one after another, files of different folders do not. Every entry
// is reached relative to its folder, held open on both sides from the top
// down and never through a link: the system resolves no long path per
// file, and a folder swapped for a link in the middle of the copy leads
// neither the reading nor the writing elsewhere. The answer is the first
// failure in the tree's order, as of a copy made entry after entry;
// folders and links after it may have been made too (up to one batch ahead
// of the files).
class TreeCopy {
 public:
  explicit TreeCopy(SpecialEntries* skipped) : skipped_(skipped) {}

  Status copy(const std::filesystem::path& src, const std::filesystem::path& dst) {
    if (auto made = makeRealDir(dst); !made) return made;
    auto from = openShared(src);
    if (!from) return fail(from.error());
    auto to = openShared(dst);
    if (!to) return fail(to.error());
    return copyFolders(*from, *to, platform::pathToUtf8(cleanPath(src).filename()));
  }

  // The folder name of from copied as toName into to, both held open.
  Status copyChild(const platform::Folder& from, const std::filesystem::path& name,
                   const platform::Folder& to, const std::filesystem::path& toName) {
    auto src = childShared(from, name);
    if (!src) return fail(src.error());
    auto dst = realChild(to, toName);
    if (!dst) return fail(dst.error());
    return copyFolders(*src, *dst, platform::pathToUtf8(name));
  }

  // A link copied as a link; whatever stands in its place but a folder
  // goes first.
  static Status copyLink(const platform::Folder& from, const std::filesystem::path& name,
                         const platform::Folder& to, const std::filesystem::path& toName) {
    auto target = from.linkTargetOf(name);
    if (!target) return fail(target.error());
    const platform::EntryKind there = to.kindOf(toName);
    if (there == platform::EntryKind::kDir)
      return fail(platform::sysErrorText("symlink", to.path() / toName, EISDIR));
    if (there != platform::EntryKind::kMissing) {
      if (auto removed = to.removeEntry(toName, there); !removed) return removed;
    }
    return to.makeLink(toName, *target);
  }

 private:
  // Gathered before they are copied: few enough runs that their folders
  // stay open without nearing the descriptors' limit.
  static constexpr std::size_t kBatchFiles = 4096;
  static constexpr std::size_t kBatchRuns = 64;
  static constexpr unsigned kThreads = 4;
  // Two descriptors are held per level on the way down.
  static constexpr int kMaxDepth = 128;
  using Shared = std::shared_ptr<const platform::Folder>;

  // rel: the top folder's path from the copied item (its name), for skipped.
  Status copyFolders(const Shared& from, const Shared& to, const std::string& rel) {
    Status walked = walk(from, to, rel, 0);
    Status copied = flush();
    return !copied ? copied : walked;
  }

  struct Run {
    Shared from, to;
    std::string rel;  // the folder's path from the copied item, for skipped
    std::vector<std::filesystem::path> names;
  };

  static Result<Shared> openShared(const std::filesystem::path& path) {
    auto opened = platform::Folder::open(path);
    if (!opened) return fail(opened.error());
    return std::make_shared<const platform::Folder>(std::move(*opened));
  }

  static Result<Shared> childShared(const platform::Folder& parent,
                                    const std::filesystem::path& name) {
    auto opened = parent.openChild(name);
    if (!opened) return fail(opened.error());
    return std::make_shared<const platform::Folder>(std::move(*opened));
  }

  // The folder name inside to, made when missing; one that stands there is
  // merged into, anything else (a file, a link) is an error, never followed.
  static Result<Shared> realChild(const platform::Folder& to, const std::filesystem::path& name) {
    const platform::EntryKind kind = to.kindOf(name);
    if (kind != platform::EntryKind::kDir && kind != platform::EntryKind::kMissing)
      return fail(platform::sysErrorText("mkdir", to.path() / name, EEXIST));
    if (kind == platform::EntryKind::kMissing) {
      if (auto made = to.makeChild(name); !made) return fail(made.error());
    }
    return childShared(to, name);
  }

  Status walk(const Shared& from, const Shared& to, const std::string& rel, int depth) {
    auto entries = from->list();
    if (!entries) return fail(entries.error());
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::optional<std::size_t> run;  // this folder's current one in runs_
    for (const auto& [name, kind] : *entries) {
      if (kind == platform::EntryKind::kFile) {
        if (!run) {
          if (runs_.size() >= kBatchRuns) {
            if (auto st = flush(); !st) return st;
          }
          runs_.push_back(Run{from, to, rel, {}});
          run = runs_.size() - 1;
        }
        runs_[*run].names.push_back(name);
        if (++files_ >= kBatchFiles) {
          if (auto st = flush(); !st) return st;
          run.reset();
        }
        continue;
      }
      run.reset();
      if (kind == platform::EntryKind::kDir) {
        if (depth >= kMaxDepth) {
          return failf("{}: 目录层级超过 {} 层", platform::pathToUtf8(from->path() / name),
                       kMaxDepth);
        }
        auto subFrom = childShared(*from, name);
        if (!subFrom) return fail(subFrom.error());
        auto subTo = realChild(*to, name);
        if (!subTo) return fail(subTo.error());
        if (auto st = walk(*subFrom, *subTo, rel + "/" + platform::pathToUtf8(name), depth + 1);
            !st)
          return st;
      } else if (auto st = copyLink(*from, name, *to, name); !st) {
        return st;
      }
    }
    return ok();
  }

  // Copies the runs gathered: a new file the short way; one standing there
  // (or a link) the checked one. A pipe, socket or device is no file to
  // copy: passed over and named, in the tree's order.
  Status flush() {
    const std::vector<Run> runs = std::exchange(runs_, {});
    files_ = 0;
    std::vector<std::vector<std::string>> passed(runs.size());
    Status done = jobs_.run(runs.size(), [&](std::size_t i) -> Status {
      const Run& r = runs[i];
      for (const auto& name : r.names) {
        auto copied = platform::copyNewFileIn(*r.from, name, *r.to);
        if (copied) continue;
        if (copied.error().kind == platform::kExists)
          copied = platform::copyFileIn(*r.from, name, *r.to);
        if (copied) continue;
        if (copied.error().is(platform::kSameFile)) return fail("不能覆盖自身");
        if (!copied.error().is(platform::kNotRegular)) return copied;
        passed[i].push_back(r.rel + "/" + platform::pathToUtf8(name));
      }
      return ok();
    });
    if (skipped_) {
      for (auto& names : passed) skipped_->insert(skipped_->end(), names.begin(), names.end());
    }
    return done;
  }

  SpecialEntries* skipped_;
  std::vector<Run> runs_;
  std::size_t files_ = 0;  // in runs_
  OrderedJobs jobs_{std::clamp(std::thread::hardware_concurrency(), 1u, kThreads) - 1};
};

// A folder copied into itself would grow until the path gets too long:
// by its text, or through a link on the way to the destination.
bool insideItself(const std::filesystem::path& src, const std::filesystem::path& dst) {
  if (pathWithin(src, dst)) return true;
  auto realSrc = resolvePath(src, FinalLink::kFollow);
  auto realDst = resolvePath(dst, FinalLink::kFollow);
  return realSrc && realDst && pathWithin(*realSrc, *realDst);
}

constexpr std::string_view kIntoItself = "不能复制或移动到自身的子目录中";

// removeTree, but the entries named in keep (paths from the item, its own
// name first, as a copy names what it passed over) stay, and so do the
// folders that hold them.
Status removeTreeKeeping(const std::filesystem::path& p, const std::set<std::string>& keep);
// removeBeneath keeping so.
Status removeBeneathKeeping(const std::filesystem::path& root, const std::filesystem::path& p,
                            const std::set<std::string>& keep);

}  // namespace

namespace {

using SharedFolder = std::shared_ptr<const platform::Folder>;

// The folders that hold both ends of a copy or a move, reached from the
// root without a link on the way; the destination's are made as needed.
struct Ends {
  SharedFolder from, to;
  std::filesystem::path name, toName;
};

Result<SharedFolder> reachHolder(const std::filesystem::path& beneath,
                                 const std::filesystem::path& p,
                                 platform::Folder::Missing missing) {
  auto folder = platform::Folder::reachParent(beneath, cleanPath(p), missing);
  if (!folder) return fail(folder.error());
  return std::make_shared<const platform::Folder>(std::move(*folder));
}

Result<Ends> reachEnds(const std::filesystem::path& beneath, const std::filesystem::path& src,
                       const std::filesystem::path& dst) {
  auto from = reachHolder(beneath, src, platform::Folder::Missing::kFail);
  if (!from) return fail(from.error());
  auto to = reachHolder(beneath, dst, platform::Folder::Missing::kMake);
  if (!to) return fail(to.error());
  return Ends{std::move(*from), std::move(*to), cleanPath(src).filename(),
              cleanPath(dst).filename()};
}

// One regular file of from copied as toName into to. Under its own name
// as a tree's files are (staged beside the one it replaces, sparse kept);
// under another (an item taken into the bin or restored beside a namesake
// across file systems) staged in to and put in place whole. A pipe, socket
// or device is passed over and named in skipped.
Status copyFileAs(const platform::Folder& from, const std::filesystem::path& name,
                  const SharedFolder& to, const std::filesystem::path& toName,
                  SpecialEntries* skipped) {
  auto copied = [&]() -> Status {
    if (name == toName) {
      auto made = platform::copyNewFileIn(from, name, *to);
      if (made || made.error().kind != platform::kExists) return made;
      auto checked = platform::copyFileIn(from, name, *to);
      if (!checked && checked.error().is(platform::kSameFile)) return fail("不能覆盖自身");
      return checked;
    }
    auto in = platform::FileReader::openIn(from, name);
    if (!in) return fail(in.error());
    auto staged = StagedFile::createIn(to, to->path() / toName);
    if (!staged) return fail(staged.error());
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = in->read(buf.data(), buf.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto st = staged->write(std::string_view(buf.data(), *n)); !st) return st;
    }
    std::filesystem::perms bits = in->mode() & std::filesystem::perms::all;
    if (bits == std::filesystem::perms::none) bits = static_cast<std::filesystem::perms>(0644);
    auto placed = staged->commitIn(*to, bits, platform::Durability::kLater);
    if (!placed && placed.error().kind == platform::kLinkStands) {
      staged->discard();
      return fail(platform::sysErrorText("open", to->path() / toName, ELOOP));
    }
    return placed;
  }();
  if (copied || !copied.error().is(platform::kNotRegular)) return copied;
  if (skipped) skipped->push_back(platform::pathToUtf8(name));
  return ok();
}

}  // namespace

Status copyBeneath(const std::filesystem::path& beneath, const std::filesystem::path& src,
                   const std::filesystem::path& dst, SpecialEntries* skipped) {
  auto ends = reachEnds(beneath, src, dst);
  if (!ends) return fail(ends.error());
  const platform::EntryKind kind = ends->from->kindOf(ends->name);
  switch (kind) {
    case platform::EntryKind::kMissing:
      return fail(platform::sysErrorText("lstat", src, ENOENT));
    case platform::EntryKind::kFile:
      return copyFileAs(*ends->from, ends->name, ends->to, ends->toName, skipped);
    case platform::EntryKind::kLink:
      return TreeCopy::copyLink(*ends->from, ends->name, *ends->to, ends->toName);
    case platform::EntryKind::kDir:
      break;
  }
  if (sameText(src, dst)) return fail("不能覆盖自身");
  if (insideItself(src, dst)) return fail(std::string(kIntoItself));
  return TreeCopy(skipped).copyChild(*ends->from, ends->name, *ends->to, ends->toName);
}

Status moveBeneath(const std::filesystem::path& beneath, const std::filesystem::path& src,
                   const std::filesystem::path& dst, SpecialEntries* skipped) {
  if (sameText(src, dst)) return fail("源与目标相同");
  auto ends = reachEnds(beneath, src, dst);
  if (!ends) return fail(ends.error());
  const platform::EntryKind kind = ends->from->kindOf(ends->name);
  if (kind == platform::EntryKind::kMissing)
    return fail(platform::sysErrorText("lstat", src, ENOENT));
  if (kind == platform::EntryKind::kDir && insideItself(src, dst)) {
    return fail(std::string(kIntoItself));
  }
  // Renamed between the two held folders: neither path is walked again. A
  // folder standing at the destination is merged into by the copy below.
  if (ends->to->kindOf(ends->toName) != platform::EntryKind::kDir && !renameFailsForTest.load()) {
    auto renamed = ends->from->renameEntry(ends->name, *ends->to, ends->toName);
    if (renamed) return ok();
    // Only another file system calls for the copy (see movePath).
    if (!renamed.error().is(platform::kCrossDevice)) return renamed;
  }
  SpecialEntries passed;
  if (auto copied = copyBeneath(beneath, src, dst, &passed); !copied) return copied;
  // The copy is on the disk before the source goes.
  if (auto synced = platform::syncFileSystemOf(ends->to->path()); !synced) return synced;
  // What was passed over stays where it was, with the folders that hold it.
  const std::set<std::string> kept(passed.begin(), passed.end());
  if (skipped) skipped->insert(skipped->end(), passed.begin(), passed.end());
  if (auto removed = removeBeneathKeeping(beneath, src, kept); !removed) {
    return fail(removed.error().message, std::string(kMoveSourceNotRemoved));
  }
  return ok();
}

Status copyRecursive(const std::filesystem::path& src, const std::filesystem::path& dst,
                     SpecialEntries* skipped) {
  const platform::EntryKind kind = platform::entryKind(src);
  if (kind == platform::EntryKind::kMissing)
    return fail(platform::sysErrorText("lstat", src, ENOENT));
  if (kind != platform::EntryKind::kDir) return copyLeaf(src, dst, kind, skipped);
  if (sameText(src, dst)) return fail("不能覆盖自身");
  if (insideItself(src, dst)) return fail(std::string(kIntoItself));
  return TreeCopy(skipped).copy(src, dst);
}

Status movePath(const std::filesystem::path& src, const std::filesystem::path& dst,
                SpecialEntries* skipped) {
  if (sameText(src, dst)) return fail("源与目标相同");
  const platform::EntryKind srcKind = platform::entryKind(src);
  if (srcKind == platform::EntryKind::kMissing)
    return fail(platform::sysErrorText("lstat", src, ENOENT));
  if (srcKind == platform::EntryKind::kDir && insideItself(src, dst)) {
    return fail(std::string(kIntoItself));
  }
  // A rename onto a folder fails on Windows and on POSIX replaces it when
  // empty; either way the panel merges into it through the copy below.
  if (platform::entryKind(dst) != platform::EntryKind::kDir && !renameFailsForTest.load()) {
    auto renamed = platform::renameEntry(src, dst);
    if (renamed) return ok();
    // Only another file system calls for the copy: a rename refused for
    // any other reason (a file in use on Windows, no right to the folder)
    // would leave the copy's removal of the source refused too, and the
    // item in both places, once more at every try.
    if (!renamed.error().is(platform::kCrossDevice)) return renamed;
  }
  SpecialEntries passed;
  if (auto copied = copyRecursive(src, dst, &passed); !copied) return copied;
  // The copy is on the disk before the source goes.
  if (auto synced = platform::syncFileSystemOf(dst); !synced) return synced;
  // What was passed over stays where it was, with the folders that hold it.
  const std::set<std::string> kept(passed.begin(), passed.end());
  if (skipped) skipped->insert(skipped->end(), passed.begin(), passed.end());
  if (auto removed = removeTreeKeeping(src, kept); !removed) {
    return fail(removed.error().message, std::string(kMoveSourceNotRemoved));
  }
  return ok();
}

namespace {

// What stays of a removal (see removeTreeKeeping): keep names paths from
// the removed item; kept is set when anything stayed.
struct Keeping {
  const std::set<std::string>* keep = nullptr;
  bool kept = false;
};

// One descriptor is held per level on the way down; deeper trees fail
// rather than run out of them.
constexpr int kMaxRemoveDepth = 256;
// An entry that keeps changing its kind under the walk (someone swapping
// a folder for a link) is given up on after this many looks.
constexpr int kRemoveAttempts = 4;

// Removes the entry name of the folder held open, everything below a
// folder first. Each folder is opened relative to the one that holds it and
// never through a link, so an entry swapped for a link between the look and
// the open leads nowhere: the walk takes the new entry for what it is.
Status removeIn(const platform::Folder& parent, const std::filesystem::path& name, int depth,
                Keeping& keeping, const std::string& rel) {
  if (keeping.keep && keeping.keep->contains(rel)) {
    keeping.kept = true;
    return ok();
  }
  Status outcome = ok();
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    const platform::EntryKind kind = parent.kindOf(name);
    if (kind == platform::EntryKind::kMissing) return ok();
    if (kind != platform::EntryKind::kDir) {
      outcome = parent.removeEntry(name, kind);
      if (outcome || parent.kindOf(name) == kind) return outcome;
      continue;
    }
    if (depth >= kMaxRemoveDepth)
      return fail(platform::sysErrorText("remove", parent.path() / name, ELOOP));
    auto folder = parent.openChild(name);
    if (!folder) {
      outcome = fail(folder.error());
      if (!folder.error().is(platform::Folder::kLinkOnWay) &&
          parent.kindOf(name) == platform::EntryKind::kDir)
        return outcome;
      continue;
    }
    auto entries = folder->list();
    if (!entries) return fail(entries.error());
    Keeping below{keeping.keep, false};
    for (const auto& entry : *entries) {
      const std::string sub = below.keep ? rel + "/" + platform::pathToUtf8(entry.name) : rel;
      if (auto removed = removeIn(*folder, entry.name, depth + 1, below, sub); !removed)
        return removed;
    }
    if (below.kept) {
      keeping.kept = true;
      return ok();
    }
    outcome = parent.removeEntry(name, platform::EntryKind::kDir);
    if (outcome || parent.kindOf(name) == platform::EntryKind::kDir) return outcome;
  }
  return outcome;
}

Status removeTreeWith(const std::filesystem::path& p, Keeping& keeping) {
  std::error_code ec;
  const std::filesystem::path path = cleanPath(std::filesystem::absolute(p, ec));
  if (ec) return fail(errText(ec, "remove", p));
  if (!platform::entryExists(path)) return ok();
  if (!path.has_filename()) return fail(platform::sysErrorText("remove", path, EBUSY));
  // The folder that holds the entry may be reached through links the
  // caller confined; below it, nothing is.
  auto holder = resolvePath(path.parent_path(), FinalLink::kFollow);
  if (!holder) return fail(holder.error());
  auto parent = platform::Folder::open(*holder);
  if (!parent) return fail(parent.error());
  return removeIn(*parent, path.filename(), 0, keeping, platform::pathToUtf8(path.filename()));
}

Status removeTreeKeeping(const std::filesystem::path& p, const std::set<std::string>& keep) {
  Keeping keeping{keep.empty() ? nullptr : &keep, false};
  return removeTreeWith(p, keeping);
}

Status removeBeneathWith(const std::filesystem::path& root, const std::filesystem::path& p,
                         Keeping& keeping) {
  const std::filesystem::path path = cleanPath(p);
  if (!path.has_filename()) return fail(platform::sysErrorText("remove", path, EBUSY));
  auto parent = platform::Folder::reachParent(root, path);
  // Nothing to remove where the way down ends at a missing folder.
  if (!parent) return parent.error().is(platform::kNotFound) ? ok() : fail(parent.error());
  return removeIn(*parent, path.filename(), 0, keeping, platform::pathToUtf8(path.filename()));
}

Status removeBeneathKeeping(const std::filesystem::path& root, const std::filesystem::path& p,
                            const std::set<std::string>& keep) {
  Keeping keeping{keep.empty() ? nullptr : &keep, false};
  return removeBeneathWith(root, p, keeping);
}

}  // namespace

Status removeBeneath(const std::filesystem::path& root, const std::filesystem::path& p) {
  Keeping keeping;
  return removeBeneathWith(root, p, keeping);
}

Status removeTree(const std::filesystem::path& p) {
  Keeping keeping;
  return removeTreeWith(p, keeping);
}

void setRenameFailsForTest(bool fail) {
  renameFailsForTest.store(fail);
}

}  // namespace vq::fileops
