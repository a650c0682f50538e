#include "archive/zip_pack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::server {

namespace {

// The library gathers its output into blocks of this size: each is one
// system call.
constexpr size_t kBlock = 64 * 1024;

la_ssize_t writeOut(struct archive* a, void* user, const void* buf, size_t n) {
  auto* out = static_cast<NewFile*>(user);
  if (auto st = out->write(std::string_view(static_cast<const char*>(buf), n)); !st) {
    archive_set_error(a, EIO, "%s", st.error().message.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

std::string archiveError(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg && *msg ? std::string(msg) : std::string(fallback);
}

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

struct ZipPacker::State {
  struct Deleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
  };
  fs::path archive;
  std::optional<NewFile> out;
  std::unique_ptr<struct archive, Deleter> a;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  Status header(const std::string& name, const fs::path& p, const fs::file_status& st,
                std::uint64_t size) {
    auto info = entryInfo(p);
    if (!info) return fail(info.error());
    std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    // Where the C runtime's character type cannot hold the name (Windows'
    // code pages), the library can still convert it from wide characters.
    if (!archive_entry_pathname(e.get())) {
      try {
        archive_entry_copy_pathname_w(e.get(), pathFromUtf8(name).wstring().c_str());
      } catch (const std::exception&) {
        return fail("cannot write entry header: " + name);
      }
    }
    archive_entry_set_filetype(e.get(), fs::is_directory(st) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(st.permissions() & fs::perms::all));
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(info->modTime.time_since_epoch());
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs.count()), 0);
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      return fail(archiveError(a.get(), "cannot write entry header"));
    }
    return {};
  }

  Status copyFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(sysErrorText("open", p, errno));
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = in.gcount();
      if (in.bad()) return fail(sysErrorText("read", p, errno));
      if (n > 0 && archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) < 0) {
        return fail(archiveError(a.get(), "cannot write entry data"));
      }
    }
    return {};
  }

  Status walk(const fs::path& p, const std::string& name) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return fail(sysErrorText("lstat", p, ec.value()));
    if (fs::is_symlink(st) || cleanPath(p) == archive) return {};
    if (fs::is_regular_file(st)) {
      const auto size = fs::file_size(p, ec);
      if (ec) return fail(sysErrorText("stat", p, ec.value()));
      if (auto h = header(name, p, st, size); !h) return h;
      return copyFile(p);
    }
    if (!fs::is_directory(st)) return {};  // a device or pipe would never end
    if (auto h = header(name + "/", p, st, 0); !h) return h;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return fail(sysErrorText("open", p, ec.value()));
    std::sort(children.begin(), children.end(), [](const fs::path& x, const fs::path& y) {
      return x.filename().native() < y.filename().native();
    });
    for (const auto& c : children) {
      if (auto s = walk(c, name + "/" + pathToUtf8(c.filename())); !s) return s;
    }
    return {};
  }
};

ZipPacker::ZipPacker(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipPacker::ZipPacker(ZipPacker&&) noexcept = default;
ZipPacker& ZipPacker::operator=(ZipPacker&&) noexcept = default;
ZipPacker::~ZipPacker() = default;

Result<ZipPacker> ZipPacker::create(const fs::path& archive) {
  ensureUTF8Locale();
  auto st = std::make_unique<State>();
  st->archive = cleanPath(archive);
  auto out = NewFile::create(archive);
  if (!out) return fail(out.error());
  st->out.emplace(std::move(*out));
  // From here on a failure takes the new file away again.
  auto abandon = [&](std::string message) {
    st->a.reset();
    st->out.reset();
    std::error_code ec;
    fs::remove(archive, ec);
    return fail(std::move(message));
  };
  st->a.reset(archive_write_new());
  struct archive* a = st->a.get();
  if (!a) return abandon("archive_write_new failed");
  archive_write_set_format_zip(a);
  // The fastest deflate level: a site folder is mostly text, which it packs
  // nearly as small as the default level does, and images and archives,
  // which no level makes smaller; the time is what the administrator waits.
  if (archive_write_set_options(a, "zip:compression-level=1") != ARCHIVE_OK) {
    return abandon(archiveError(a, "cannot set the compression level"));
  }
  // Names go in as UTF-8 with the zip's UTF-8 flag whatever the C runtime's
  // character type: without it the library converts them to the locale's
  // code page, which on Windows cannot hold Chinese names.
  if (archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    return abandon(archiveError(a, "cannot set the name character set"));
  }
  archive_write_set_bytes_per_block(a, static_cast<int>(kBlock));
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &*st->out, nullptr, writeOut, nullptr) != ARCHIVE_OK) {
    return abandon(archiveError(a, "cannot open archive"));
  }
  return ZipPacker(std::move(st));
}

Status ZipPacker::addTree(const fs::path& item) {
  return s_->walk(item, pathToUtf8(cleanPath(item).filename()));
}

Status ZipPacker::finish() {
  if (archive_write_close(s_->a.get()) != ARCHIVE_OK) {
    return fail(archiveError(s_->a.get(), "cannot finish archive"));
  }
  auto closed = s_->out->close();
  s_->out.reset();
  return closed;
}

}  // namespace vq::server
