#pragma once
// The file that the editor reads and that a preview or download answers
// with, opened relative to its folder, which is reached from the root down
// without following a link: links inside the root are resolved once, when
// the page path is confined, and the place so found is then reached with
// no link allowed on the way, so a folder that site code swaps for a link
// meanwhile is refused, never read through. What is read, served and
// described (size, times) is the one open file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/file_tree.h"
#include "platform/folder.h"

namespace vq::features::files {

namespace fs = std::filesystem;

// What a link standing at the page path's last element means to a reader.
enum class LinkAtEnd {
  // Read where it leads (inside the root), and tell the caller so.
  kFollow,
  // Refused (400, naming where it leads): an answer that is the file
  // itself has no room to say that it came through a link.
  kRefuse,
};

struct OpenedFile {
  platform::FileReader reader;
  fs::path path;     // the confined path as the page named it
  std::string name;  // its last element, as the folder holds it
  // Where the link at the last element leads, as the link stores it.
  std::optional<std::string> linkTarget;
};

// 400 "非法路径" outside the root; 404 "文件不存在" for a missing file, a
// folder, a pipe or a device; 500 naming a link met on the way.
FileResult<OpenedFile> openBeneath(const fs::path& root, std::string_view pagePath,
                                   LinkAtEnd atEnd);

// The refusal to read through the link name of folder, naming where it
// leads.
std::string linkReadRefusal(const platform::Folder& folder, const fs::path& name);

// A stream buffer over an open file, seekable from its start, for the
// content server.
class ReaderBuffer : public std::streambuf {
 public:
  explicit ReaderBuffer(platform::FileReader& reader) : reader_(reader), buf_(64 * 1024) {}

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override;

 private:
  platform::FileReader& reader_;
  std::vector<char> buf_;
  std::uint64_t next_ = 0;  // the file offset of the byte after the buffer's last
};

}  // namespace vq::features::files
