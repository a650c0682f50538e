#pragma once
// movePath, copyRecursive and removeTree (files_paths.h) for paths that lie
// under a root folder by their text: the folders that hold each end are
// reached from root one element at a time without following a link
// (platform::Folder::reach), and everything is done relative to them, so a
// folder that site code swaps for a link on the way, at any moment, leads
// nowhere else. The item itself is taken as it stands (a link is moved,
// copied or removed as a link); the destination's missing folders are made.
// A link on the way fails with the kind platform::Folder::kLinkOnWay.
// Pipes, sockets and devices are passed over and named in skipped, as
// copyRecursive and movePath name them; a move renames unless the ends lie
// on different file systems.

#include <filesystem>

#include "fileops/files_paths.h"
#include "util/error.h"

namespace vq::fileops {

namespace fs = std::filesystem;

Status moveBeneath(const fs::path& root, const fs::path& src, const fs::path& dst,
                   SpecialEntries* skipped = nullptr);
Status copyBeneath(const fs::path& root, const fs::path& src, const fs::path& dst,
                   SpecialEntries* skipped = nullptr);
Status removeBeneath(const fs::path& root, const fs::path& p);

}  // namespace vq::fileops
