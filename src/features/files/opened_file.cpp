/*
 * Opens one file below the root for a page path and adapts it to a standard stream. The path is
 * first resolved to its real place, then that place's folder is reached from the resolved root and
 * the file opened in it by its bare name. Refusals come back as a FileError. ReaderBuffer only
 * borrows the reader, so the opened file must outlive the stream.
 */
#include "features/files/opened_file.h"

#include <fmt/format.h>

#include "charset/charset.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/links.h"

namespace vq::features::files {

namespace {

constexpr std::string_view kNoFile = "文件不存在";

// A folder that is not there (or no folder) leaves nothing to read; a link
// on the way is named as such.
std::unexpected<FileError> refuseUnreached(const Error& cause) {
  if (cause.is(platform::Folder::kLinkOnWay)) return refuseFailed("读取失败: ", cause);
  return refuse(404, std::string(kNoFile));
}

// The folder that holds real (a resolved path under the resolved root).
FileResult<platform::Folder> reachHolder(const fs::path& realRoot, const fs::path& real) {
  // The root itself is refused too: its parent lies outside the tree that may be reached.
  if (!fileops::pathWithin(realRoot, real) || real == realRoot) return refuse(400, "非法路径");
  auto held = platform::Folder::reachParent(realRoot, real);
  if (!held) return refuseUnreached(held.error());
  return std::move(*held);
}

}  // namespace

std::string linkReadRefusal(const platform::Folder& folder, const fs::path& name) {
  // A target that can't be read only drops the bracketed part of the message.
  auto target = folder.linkTargetOf(name);
  return fmt::format("{} 是符号链接{}，不会读取它指向的文件",
                     charset::readableName(platform::pathToUtf8(name)).text,
                     target ? "（指向 " + platform::pathToUtf8(*target) + "）" : "");
}

FileResult<OpenedFile> openBeneath(const fs::path& root, std::string_view pagePath,
                                   LinkAtEnd atEnd) {
  auto file = confinedPath(root, pagePath);
  if (!file) return std::unexpected(file.error());
  const fs::path named = fileops::cleanPath(*file);
  auto realRoot = fileops::resolvePath(root, fileops::FinalLink::kFollow);
  // The last element as it stands, in the folder its own path leads to.
  auto real = fileops::resolvePath(named, fileops::FinalLink::kKeep);
  if (!realRoot || !real) return refuse(400, "非法路径");
  auto held = reachHolder(*realRoot, *real);
  if (!held) return std::unexpected(held.error());
  fs::path name = real->filename();
  std::optional<std::string> linkTarget;
  if (held->kindOf(name) == platform::EntryKind::kLink) {
    if (atEnd == LinkAtEnd::kRefuse) return refuse(400, linkReadRefusal(*held, name));
    auto target = held->linkTargetOf(name);
    // An unreadable target becomes an empty string, not nullopt, so the caller still learns of the
    // link.
    linkTarget = target ? platform::pathToUtf8(*target) : std::string();
    real = fileops::resolvePath(named, fileops::FinalLink::kFollow);
    if (!real) return refuse(400, "非法路径");
    // The link may lead to another folder, so the check against the root and the reach are
    // repeated for its end.
    held = reachHolder(*realRoot, *real);
    if (!held) return std::unexpected(held.error());
    name = real->filename();
  }
  auto reader = platform::FileReader::openIn(*held, name);
  if (!reader) {
    // A link put there since it was looked at is not read through.
    if (held->kindOf(name) == platform::EntryKind::kLink) {
      return refuse(400, linkReadRefusal(*held, name));
    }
    if (reader.error().is(platform::kNotRegular) ||
        held->kindOf(name) != platform::EntryKind::kFile)
      return refuse(404, std::string(kNoFile));
    return refuseFailed("读取失败: ", reader.error());
  }
  // Path and name stay those of the link, even when the reader is open on its target.
  return OpenedFile{std::move(*reader), named, platform::pathToUtf8(named.filename()),
                    std::move(linkTarget)};
}

ReaderBuffer::int_type ReaderBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  auto got = reader_.read(buf_.data(), buf_.size());
  if (!got || *got == 0) return traits_type::eof();
  next_ += *got;
  setg(buf_.data(), buf_.data(), buf_.data() + *got);
  return traits_type::to_int_type(*gptr());
}

ReaderBuffer::pos_type ReaderBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
  // next_ is past the whole buffer, so unread bytes are subtracted: 65536 read and 100 consumed
  // gives 65536 - 65436 = 100.
  const auto here = static_cast<off_type>(next_) - (egptr() - gptr());
  off_type to = off;
  if (dir == std::ios_base::cur) to = here + off;
  if (dir == std::ios_base::end) to = static_cast<off_type>(reader_.size()) + off;
  return seekpos(pos_type(to), which);
}

ReaderBuffer::pos_type ReaderBuffer::seekpos(pos_type pos, std::ios_base::openmode) {
  const auto to = static_cast<off_type>(pos);
  if (to < 0 || !reader_.seek(static_cast<std::uint64_t>(to))) return pos_type(off_type(-1));
  next_ = static_cast<std::uint64_t>(to);
  // Emptying the buffer makes the next read call underflow; otherwise bytes from the old position
  // would be returned.
  setg(buf_.data(), buf_.data(), buf_.data());
  return pos;
}

}  // namespace vq::features::files
