#include "archive/zip_pack.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/deflate_pool.h"
#include "archive/zip_write.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_text.h"

namespace vq::archive {

namespace {

// Content is read and compressed in pieces of this size; a few per
// compressing thread are in flight, which bounds the memory whatever the
// size of the files.
constexpr std::size_t kPiece = 256 * 1024;
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kInFlightPerThread = 4;

// From this size on an entry carries zip64 sizes from its header on: the
// header comes before the content is read, and what deflate makes of it can
// be a little larger than the content.
constexpr std::uint64_t kLargeFrom = 0xF0000000u;

// The default level, as other zip tools use: the threads pay for it.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;

// One folder is held open per level on the way down.
constexpr int kMaxDepth = 256;

unsigned compressorThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

}  // namespace

struct ZipPacker::State {
  // One step of the archive, in its order: a folder, or a piece of a file's
  // content (the first one opening the entry; an empty file has one piece).
  struct Step {
    ZipEntryInfo info;
    bool opens = false;
    std::shared_ptr<DeflatePiece> piece;  // null: a folder
  };

  std::filesystem::path archive;
  std::optional<platform::NewFile> out;
  ZipWriter writer{[this](std::string_view bytes) { return out->write(bytes); }};
  DeflatePool pool{kLevel, compressorThreads()};
  std::size_t maxInFlight = kInFlightPerThread * compressorThreads();
  std::deque<Step> steps;
  std::vector<std::string> leftOut;
  std::uint32_t crc = 0;   // of the open entry's content so far
  std::uint64_t size = 0;  // and its length

  Status writeStep(Step s) {
    if (!s.piece) return writer.addFolder(s.info);
    if (s.opens) {
      if (auto st = writer.begin(s.info); !st) return st;
      crc = 0;
      size = 0;
    }
    pool.wait(s.piece);
    const DeflatePiece& p = *s.piece;
    if (!p.ok) return fail("压缩失败: " + s.info.name);
    if (auto st = writer.data(p.out); !st) return st;
    crc = static_cast<std::uint32_t>(crc32_combine(crc, p.crc, static_cast<z_off_t>(p.in.size())));
    size += p.in.size();
    return p.last ? writer.end(crc, size) : Status{};
  }

  Status queue(Step s) {
    if (s.piece) pool.submit(s.piece);
    steps.push_back(std::move(s));
    while (steps.size() > maxInFlight) {
      if (auto st = drainOne(); !st) return st;
    }
    return {};
  }

  Status drainOne() {
    Step s = std::move(steps.front());
    steps.pop_front();
    return writeStep(std::move(s));
  }

  Status addFile(platform::FileReader& file, ZipEntryInfo z) {
    std::string window;
    for (bool first = true;; first = false) {
      auto piece = std::make_shared<DeflatePiece>();
      // Read straight into the piece: a resize would clear 256 KiB first for
      // every file, however small, on the one thread that reads.
      Status read;
      piece->in.resize_and_overwrite(kPiece, [&](char* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
          auto r = file.read(buf + got, n - got);
          if (!r) {
            read = fail(r.error());
            break;
          }
          if (*r == 0) break;
          got += *r;
        }
        return got;
      });
      if (!read) return read;
      piece->last = piece->in.size() < kPiece;
      if (!first) piece->window = window;
      DeflatePool::slideWindow(window, piece->in);
      const bool last = piece->last;
      if (auto st = queue(Step{z, first, std::move(piece)}); !st) return st;
      if (last) return {};
    }
  }

  // The entry name of the folder held open, as entryName in the archive.
  // Folders are opened relative to the one that holds them and files read
  // relative to theirs, never through a link: one swapped in for a folder
  // meanwhile is left out like any other, and nothing elsewhere is read.
  Status walk(const platform::Folder& parent, const std::filesystem::path& name,
              const std::string& entryName, int depth) {
    const std::filesystem::path p = parent.path() / name;
    if (p == archive) return {};
    // Links are left out (the platform layer's kind: the Windows build's
    // C++ library does not see links or junctions).
    const auto kind = parent.kindOf(name);
    if (kind == platform::EntryKind::kMissing) return {};  // gone meanwhile
    if (kind == platform::EntryKind::kFile) {
      auto file = platform::FileReader::openIn(parent, name);
      if (!file && file.error().is(platform::kNotRegular)) {
        leftOut.push_back(entryName);  // a device or pipe would never end
        return {};
      }
      if (!file) return fail(file.error());
      ZipEntryInfo z;
      z.name = entryName;
      z.mode = static_cast<unsigned>(file->mode() & std::filesystem::perms::all);
      z.mtime = std::chrono::duration_cast<std::chrono::seconds>(file->modTime().time_since_epoch())
                    .count();
      z.large = file->size() >= kLargeFrom;
      return addFile(*file, std::move(z));
    }
    if (kind == platform::EntryKind::kLink) {
      leftOut.push_back(entryName);
      return {};
    }
    if (depth >= kMaxDepth) {
      return failf("{}: 目录层级超过 {} 层", platform::pathToUtf8(p), kMaxDepth);
    }
    auto folder = parent.openChild(name);
    if (!folder) {
      if (folder.error().is(platform::Folder::kLinkOnWay) ||
          parent.kindOf(name) != platform::EntryKind::kDir) {
        leftOut.push_back(entryName);  // swapped for a link meanwhile
        return {};
      }
      return fail(folder.error());
    }
    auto e = platform::entryInfo(p);
    if (!e) return fail(e.error());
    ZipEntryInfo z;
    z.name = entryName + "/";
    z.folder = true;
    z.mode = static_cast<unsigned>(e->perms & std::filesystem::perms::all);
    z.mtime =
        std::chrono::duration_cast<std::chrono::seconds>(e->modTime.time_since_epoch()).count();
    if (auto s = queue(Step{std::move(z), true, nullptr}); !s) return s;
    auto children = folder->list();
    if (!children) return fail(children.error());
    std::sort(children->begin(), children->end(),
              [](const auto& x, const auto& y) { return x.name.native() < y.name.native(); });
    for (const auto& c : *children) {
      const std::string childName = entryName + "/" + platform::pathToUtf8(c.name);
      if (auto s = walk(*folder, c.name, childName, depth + 1); !s) return s;
    }
    return {};
  }
};

ZipPacker::ZipPacker(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipPacker::ZipPacker(ZipPacker&&) noexcept = default;
ZipPacker& ZipPacker::operator=(ZipPacker&&) noexcept = default;
ZipPacker::~ZipPacker() = default;

namespace {

// A path in the spelling of the walk: its folder with every link resolved.
Result<std::filesystem::path> resolvedFolderOf(const std::filesystem::path& path,
                                               std::filesystem::path& name) {
  std::error_code ec;
  const std::filesystem::path clean = fileops::cleanPath(std::filesystem::absolute(path, ec));
  if (ec) return fail(platform::sysErrorText("open", path, ec.value()));
  name = clean.filename();
  return fileops::resolvePath(clean.parent_path(), fileops::FinalLink::kFollow);
}

}  // namespace

Result<ZipPacker> ZipPacker::create(const std::filesystem::path& archive,
                                    const std::filesystem::path& beneath) {
  auto st = std::make_unique<State>();
  std::filesystem::path name;
  Result<platform::NewFile> out = fail("");
  if (beneath.empty()) {
    auto folder = resolvedFolderOf(archive, name);
    if (!folder) return fail(folder.error());
    st->archive = *folder / name;
    out = platform::NewFile::create(archive);
  } else {
    auto folder = platform::Folder::reachParent(beneath, archive);
    if (!folder) return fail(folder.error());
    st->archive = fileops::cleanPath(archive);
    out = platform::NewFile::createIn(*folder, st->archive.filename());
  }
  if (!out) return fail(out.error());
  st->out.emplace(std::move(*out));
  return ZipPacker(std::move(st));
}

Result<bool> ZipPacker::addTree(const std::filesystem::path& item,
                                const std::filesystem::path& beneath) {
  std::filesystem::path name;
  auto holder = resolvedFolderOf(item, name);
  if (!holder) return fail(holder.error());
  auto parent = beneath.empty() ? platform::Folder::open(*holder)
                                : platform::Folder::reachParent(beneath, fileops::cleanPath(item));
  if (!parent) return fail(parent.error());
  const std::size_t before = s_->leftOut.size();
  const std::string entryName = platform::pathToUtf8(name);
  if (auto st = s_->walk(*parent, name, entryName, 0); !st) return fail(st.error());
  return s_->leftOut.size() == before || s_->leftOut[before] != entryName;
}

const std::vector<std::string>& ZipPacker::leftOut() const {
  return s_->leftOut;
}

Status ZipPacker::finish() {
  while (!s_->steps.empty()) {
    if (auto st = s_->drainOne(); !st) return st;
  }
  if (auto st = s_->writer.finish(); !st) return st;
  auto closed = s_->out->close();
  s_->out.reset();
  return closed;
}

}  // namespace vq::archive
