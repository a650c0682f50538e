/*
 * Walks a zip once from front to back and copies the regular files that the caller's route accepts
 * into staged files. Trouble with a single entry moves on to the next one, while trouble with the
 * archive itself ends the walk and drops what was staged.
 */
#include "archive/zip_extract.h"

#include "fileops/entry_names.h"

namespace vq::archive {

Result<std::vector<StagedEntry>> stageZipEntries(const ZipInput& input, const EntryRoute& route,
                                                 std::uint64_t entryLimit) {
  auto reader = ArchiveReader::open(ArchiveKind::kZip, input);
  if (!reader) return fail(reader.error());

  std::vector<StagedEntry> staged;
  for (;;) {
    bool skipped = false;
    auto entry = reader->next(&skipped);
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    if (skipped || (*entry)->type != ArchiveEntry::Type::kFile) continue;
    const std::string_view base = fileops::entryBaseName((*entry)->name);
    if (base.empty()) continue;
    auto dest = route(base);
    if (!dest) continue;
    auto file = fileops::StagedFile::create(*dest);
    if (!file) continue;
    bool fatal = false;
    const auto copied = reader->copyData(
        [&](std::string_view chunk) -> Status {
          // Checked before the write, so the staged file never passes the limit: with 90 bytes
          // held and a limit of 100, a chunk of 20 is refused.
          if (file->size() + chunk.size() > entryLimit) return fail("entry too large");
          return file->write(chunk);
        },
        &fatal);
    if (fatal) return fail(copied.error());
    if (!copied) continue;
    // Done only after a complete copy, so a later entry that fails leaves the earlier one for the
    // same destination in place.
    std::erase_if(staged, [&](const StagedEntry& e) { return e.file.dest() == *dest; });
    staged.push_back(StagedEntry{std::string(base), std::move(*file)});
  }
  return staged;
}

}  // namespace vq::archive
