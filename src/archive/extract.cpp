#include "archive/extract.h"

#include <algorithm>
#include <unordered_set>

#include "fileops/files_paths.h"
#include "fileops/staged_file.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::server {

namespace {

std::string illegalName(std::string_view name) {
  return "压缩包内包含非法路径: " + std::string(name);
}

// Writes the entries of one extraction below its folder.
class Unpacker {
 public:
  static Result<Unpacker> create(const fs::path& dest) {
    auto real = resolvePath(dest, FinalLink::kFollow);
    if (!real) return fail(real.error());
    return Unpacker(cleanPath(dest), *real);
  }

  // A folder (with its parents) that, links on disk resolved, still lies in
  // the destination. Each is checked once per extraction.
  Status folder(const fs::path& dir, std::string_view name) {
    if (verified_.contains(dir.native())) return {};
    auto real = resolvePath(dir, FinalLink::kFollow);
    if (!real || !pathWithin(realDest_, *real)) return fail(illegalName(name));
    if (auto st = makeDirs(dir); !st) return st;
    verified_.insert(dir.native());
    return {};
  }

  // The current entry's content as the file at path. The file is staged
  // beside its destination and renamed over it, so a link standing there is
  // replaced, never written through.
  Status file(ArchiveReader& reader, const fs::path& path, std::string_view name, unsigned perm) {
    if (auto st = folder(path.parent_path(), name); !st) return st;
    auto out = StagedFile::create(path);
    if (!out) return fail(out.error());
    if (auto st = reader.copyData([&](std::string_view chunk) { return out->write(chunk); }); !st) {
      return st;
    }
    return out->commit(fs::perms(perm ? perm : 0644u));
  }

  const fs::path& dest() const { return dest_; }

 private:
  Unpacker(fs::path dest, fs::path realDest)
      : dest_(std::move(dest)), realDest_(std::move(realDest)) {
    verified_.insert(dest_.native());
  }
  fs::path dest_;
  fs::path realDest_;
  std::unordered_set<fs::path::string_type> verified_;
};

// zip and the tar family: entry by entry, files and folders only.
Result<std::int64_t> extractEntries(ArchiveReader& reader, Unpacker& out) {
  std::int64_t count = 0;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry) return count;
    const ArchiveEntry& e = **entry;
    // Confined first, whatever the type: a link named ../x is refused too.
    auto path = secureJoin(out.dest(), e.name);
    if (!path) return fail(path.error());
    if (e.type == ArchiveEntry::Type::kFolder) {
      if (auto st = out.folder(*path, e.name); !st) return fail(st.error());
    } else if (e.type == ArchiveEntry::Type::kFile) {
      if (auto st = out.file(reader, *path, e.name, e.perm); !st) return fail(st.error());
      ++count;
    }
  }
}

// One compressed file: named after the archive without its last extension.
Result<std::int64_t> extractSingle(ArchiveReader& reader, Unpacker& out, const fs::path& archive) {
  std::string name = pathToUtf8(archive.filename());
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  auto entry = reader.next();
  if (!entry) return fail(entry.error());
  auto path = secureJoin(out.dest(), name);
  if (!path) return fail(path.error());
  if (!*entry) return fail("empty compressed file");
  if (auto st = out.file(reader, *path, name, 0644); !st) return fail(st.error());
  return 1;
}

}  // namespace

Result<fs::path> secureJoin(const fs::path& dest, std::string_view entryName) {
  std::string name(entryName);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) name.erase(0, 1);
  // Joined as text, so that a name that still looks absolute lands below
  // dest like any other.
  const fs::path joined = cleanPath(pathFromUtf8(pathToUtf8(dest) + "/" + name));
  if (!pathWithin(dest, joined)) return fail(illegalName(name));
  return joined;
}

Result<std::int64_t> extractArchive(ArchiveKind kind, const fs::path& archive,
                                    const fs::path& dest) {
  auto out = Unpacker::create(dest);
  if (!out) return fail(out.error());
  auto reader = ArchiveReader::open(kind, ZipInput{.file = archive, .memory = {}});
  if (!reader) return fail(reader.error());
  if (kind == ArchiveKind::kGz || kind == ArchiveKind::kBz2) {
    return extractSingle(*reader, *out, archive);
  }
  return extractEntries(*reader, *out);
}

}  // namespace vq::server
