#pragma once
// The sweep of writeFileAtomic's temporaries (platform/file.h) below a
// folder that holds only the panel's own files.

#include <filesystem>

namespace vq {
namespace fs = std::filesystem;
}  // namespace vq

namespace vq::platform {

// removeStaleTempFiles for every file in the folder and its subfolders
// (links not followed).
void removeStaleTempFilesUnder(const fs::path& dir);

}  // namespace vq::platform
