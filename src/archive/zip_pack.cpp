#include "archive/zip_pack.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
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

  static ZipEntryInfo info(const std::string& name, const platform::EntryInfo& e) {
    ZipEntryInfo z;
    z.name = name;
    z.folder = e.isDir;
    z.mode = static_cast<unsigned>(e.perms & std::filesystem::perms::all);
    z.mtime =
        std::chrono::duration_cast<std::chrono::seconds>(e.modTime.time_since_epoch()).count();
    z.large = !e.isDir && e.size >= kLargeFrom;
    return z;
  }

  Status addFile(const std::filesystem::path& p, ZipEntryInfo z) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(platform::sysErrorText("open", p, errno));
    std::string window;
    for (bool first = true;; first = false) {
      auto piece = std::make_shared<DeflatePiece>();
      // Read straight into the piece: a resize would clear 256 KiB first for
      // every file, however small, on the one thread that reads.
      piece->in.resize_and_overwrite(kPiece, [&](char* buf, std::size_t n) {
        in.read(buf, static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount());
      });
      if (in.bad()) return fail(platform::sysErrorText("read", p, errno));
      piece->last = piece->in.size() < kPiece;
      if (!first) piece->window = window;
      DeflatePool::slideWindow(window, piece->in);
      const bool last = piece->last;
      if (auto st = queue(Step{z, first, std::move(piece)}); !st) return st;
      if (last) return {};
    }
  }

  Status walk(const std::filesystem::path& p, const std::string& name) {
    // Links are left out (platform::entryKind: the Windows build's C++
    // library does not see links or junctions).
    const auto kind = platform::entryKind(p);
    if (kind == platform::EntryKind::kLink || fileops::cleanPath(p) == archive) return {};
    const auto st = platform::entryInfo(p);
    if (!st) return fail(st.error());
    if (kind == platform::EntryKind::kFile && st->isRegular) return addFile(p, info(name, *st));
    if (kind != platform::EntryKind::kDir) return {};  // a device or pipe would never end
    if (auto s = queue(Step{info(name + "/", *st), true, nullptr}); !s) return s;
    auto entries = platform::Folder::listPath(p);
    if (!entries) return fail(entries.error());
    std::vector<std::filesystem::path> children;
    for (const auto& e : *entries) children.push_back(p / e.name);
    std::sort(children.begin(), children.end(), [](const fs::path& x, const fs::path& y) {
      return x.filename().native() < y.filename().native();
    });
    for (const auto& c : children) {
      if (auto s = walk(c, name + "/" + platform::pathToUtf8(c.filename())); !s) return s;
    }
    return {};
  }
};

ZipPacker::ZipPacker(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipPacker::ZipPacker(ZipPacker&&) noexcept = default;
ZipPacker& ZipPacker::operator=(ZipPacker&&) noexcept = default;
ZipPacker::~ZipPacker() = default;

Result<ZipPacker> ZipPacker::create(const std::filesystem::path& archive) {
  auto st = std::make_unique<State>();
  st->archive = fileops::cleanPath(archive);
  auto out = platform::NewFile::create(archive);
  if (!out) return fail(out.error());
  st->out.emplace(std::move(*out));
  return ZipPacker(std::move(st));
}

Status ZipPacker::addTree(const std::filesystem::path& item) {
  return s_->walk(item, platform::pathToUtf8(fileops::cleanPath(item).filename()));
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
