#pragma once
// Site files in vhost/ that no site owns and the panel did not write: a
// hand-edited file renamed in a shell, say. Nginx's "*.conf" would load them
// beside the sites' own files, and the generation would delete them: they
// go to the recycle bin instead, and the answer says so.

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"

namespace vq::txn {

struct StrayMoves {
  std::vector<std::string> binEntries;       // recycle bin entries, one per file
  std::vector<std::filesystem::path> files;  // where each file stood
  std::vector<std::string> notes;            // what the answer says of them
};

// Moves the site files that no site of now or of before owns (before: the
// configuration the change started from, whose removed or renamed sites'
// files the generation deletes as its own) to the recycle bin. A file that
// cannot be moved stays, and is named in the notes.
StrayMoves recycleStraySiteFiles(const std::filesystem::path& root, const config::Config& now,
                                 const config::Config& before);

// Puts the files back where they stood, for a change that failed.
void takeBackStrays(const std::filesystem::path& root, const StrayMoves& moves);

// The ids of the hand-edited sites whose file is gone, before a change's
// steps run.
std::vector<std::string> missingHandEdits(const std::filesystem::path& root,
                                          const config::Config& c);

// After the steps: those of them whose file the generation wrote in its
// place are marked generated again, so that the file follows the site's
// settings from now on (a hand save through the panel writes its own text
// and stays marked); the notes name them.
void unmarkRegenerated(const std::filesystem::path& root, config::Config& c,
                       const std::vector<std::string>& ids, std::vector<std::string>& notes);

}  // namespace vq::txn
