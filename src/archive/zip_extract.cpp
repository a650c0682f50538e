#include "archive/zip_extract.h"
#include "platform/path_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace vq::server {

namespace {

// libarchive converts entry names through the C library's character type;
// in the "C" locale UTF-8 names read as nothing. Start-up sets it already
// (platform::prepareProcess); this covers callers that did not.
void ensureUTF8Locale() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* cur = std::setlocale(LC_CTYPE, nullptr);
    if (cur && (std::strcmp(cur, "C") == 0 || std::strcmp(cur, "POSIX") == 0)) {
      std::setlocale(LC_CTYPE, "C.UTF-8");
    }
  });
}

// A seekable file source (the zip reader needs the central directory at the
// end) that opens through std::filesystem, so wide paths work everywhere.
struct FileSource {
  std::ifstream in;
  char buf[64 * 1024];
};

la_ssize_t fileRead(struct archive*, void* user, const void** out) {
  auto* s = static_cast<FileSource*>(user);
  s->in.read(s->buf, sizeof s->buf);
  const auto n = s->in.gcount();
  if (n <= 0 && s->in.bad()) return -1;
  if (s->in.eof()) s->in.clear(std::ios::eofbit);
  *out = s->buf;
  return static_cast<la_ssize_t>(n);
}

la_int64_t fileSeek(struct archive*, void* user, la_int64_t offset, int whence) {
  auto* s = static_cast<FileSource*>(user);
  s->in.clear();
  const auto dir = whence == SEEK_SET   ? std::ios::beg
                   : whence == SEEK_CUR ? std::ios::cur
                                        : std::ios::end;
  s->in.seekg(offset, dir);
  if (!s->in) return ARCHIVE_FATAL;
  return static_cast<la_int64_t>(s->in.tellg());
}

la_int64_t fileSkip(struct archive* a, void* user, la_int64_t request) {
  auto* s = static_cast<FileSource*>(user);
  const auto before = s->in.tellg();
  if (fileSeek(a, user, request, SEEK_CUR) < 0) return 0;
  return static_cast<la_int64_t>(s->in.tellg() - before);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archiveError(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg && *msg ? std::string(msg) : std::string(fallback);
}

// Copies the current entry's data into the staged file; false when the
// entry is bad (read error, checksum warning, too large) or the write fails.
// fatal is set when the archive cannot be read further.
bool copyEntry(struct archive* a, StagedFile& out, std::uint64_t limit, bool& fatal) {
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      fatal = n == ARCHIVE_FATAL;
      return false;
    }
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return false;
    if (!out.write(std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

std::string_view entryBaseName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

Result<std::vector<StagedEntry>> stageZipEntries(const ZipInput& input, const EntryRoute& route,
                                                 std::uint64_t entryLimit) {
  ensureUTF8Locale();
  std::unique_ptr<struct archive, ArchiveDeleter> holder(archive_read_new());
  struct archive* a = holder.get();
  if (!a) return fail("archive_read_new failed");
  // Only the reader that works from the central directory: a cut archive
  // then fails as a whole instead of yielding its first entries.
  archive_read_support_format_zip_seekable(a);

  std::unique_ptr<FileSource> src;
  int rc;
  if (!input.file.empty()) {
    src = std::make_unique<FileSource>();
    src->in.open(input.file, std::ios::binary);
    if (!src->in) return fail("open " + pathToUtf8(input.file) + ": " + std::strerror(errno));
    archive_read_set_read_callback(a, fileRead);
    archive_read_set_seek_callback(a, fileSeek);
    archive_read_set_skip_callback(a, fileSkip);
    archive_read_set_callback_data(a, src.get());
    rc = archive_read_open1(a);
  } else {
    rc = archive_read_open_memory(a, input.memory.data(), input.memory.size());
  }
  if (rc != ARCHIVE_OK) return fail(archiveError(a, "cannot open archive"));

  std::vector<StagedEntry> staged;
  for (;;) {
    struct archive_entry* entry = nullptr;
    rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_FATAL) return fail(archiveError(a, "broken archive"));
    if (rc < ARCHIVE_WARN) continue;  // ARCHIVE_RETRY: this header only
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name) continue;
    const std::string_view base = entryBaseName(name);
    if (base.empty()) continue;
    auto dest = route(base);
    if (!dest) continue;
    auto file = StagedFile::create(*dest);
    if (!file) continue;
    bool fatal = false;
    const bool copied = copyEntry(a, *file, entryLimit, fatal);
    if (fatal) return fail(archiveError(a, "broken archive"));
    if (!copied) continue;
    std::erase_if(staged, [&](const StagedEntry& e) { return e.file.dest() == *dest; });
    staged.push_back(StagedEntry{std::string(base), std::move(*file)});
  }
  return staged;
}

}  // namespace vq::server
