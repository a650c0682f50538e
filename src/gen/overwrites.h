#pragma once
// What a generation overwrites, makes or removes, recorded as it writes: a
// change that is undone puts back each file it touched, byte for byte,
// without a copy of every file of the set taken beforehand (at a thousand
// sites that copy cost more than the generation).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vq::gen {

namespace fs = std::filesystem;

struct Overwritten {
  fs::path path;
  std::optional<std::string> was;  // nothing: no file stood there
  fs::perms perms = fs::perms(0644);
};

struct OverwriteRecord {
  std::vector<Overwritten> files;  // in the order written
  // False once a file was changed whose bytes could not be read first: the
  // record cannot put everything back.
  bool complete = true;
};

// While it lives, the generators' writes on this thread are recorded into
// the record given.
class RecordOverwrites {
 public:
  explicit RecordOverwrites(OverwriteRecord& into);
  ~RecordOverwrites();
  RecordOverwrites(const RecordOverwrites&) = delete;
  RecordOverwrites& operator=(const RecordOverwrites&) = delete;

 private:
  OverwriteRecord* outer_;
};

// Told by a writer before it changes path: the bytes that stood there
// (nothing: no file) and their mode. Nothing happens unless a record is
// being kept.
void noteOverwrite(const fs::path& path, std::optional<std::string> was, fs::perms perms);
// A writer is about to change path and could not read what stands there.
void noteUnrecorded();
// What another thread recorded for this one's generation, added to its
// record (nothing happens unless one is being kept).
void addOverwrites(OverwriteRecord other);

}  // namespace vq::gen
