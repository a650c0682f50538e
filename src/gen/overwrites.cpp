/*
 * Keeps one pointer per thread to the record in force. A guard swaps its record in and restores
 * the previous one, so guards nest and must end in reverse order. Merging another thread's record
 * carries its incompleteness over.
 */
#include "gen/overwrites.h"

namespace vq::gen {

namespace {

thread_local OverwriteRecord* recording = nullptr;

}  // namespace

RecordOverwrites::RecordOverwrites(OverwriteRecord& into) : outer_(recording) {
  recording = &into;
}

RecordOverwrites::~RecordOverwrites() {
  recording = outer_;
}

void noteOverwrite(const fs::path& path, std::optional<std::string> was, fs::perms perms) {
  if (recording) recording->files.push_back({path, std::move(was), perms});
}

void noteUnrecorded() {
  if (recording) recording->complete = false;
}

void addOverwrites(OverwriteRecord other) {
  if (!recording) return;
  for (auto& f : other.files) recording->files.push_back(std::move(f));
  recording->complete = recording->complete && other.complete;
}

}  // namespace vq::gen
