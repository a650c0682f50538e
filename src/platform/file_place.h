#pragma once
// How the file manager's writes take a file's place: a site's files belong
// to the site's user, and a save, an upload or an extraction over one must
// leave it so (platform/file.h writes the panel's own files).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "util/error.h"

namespace vq {
namespace fs = std::filesystem;
}  // namespace vq

namespace vq::platform {

// Puts the complete file at staged (written on dest's file system, so a
// rename can move it) in dest's place, for the file manager's saves,
// uploads and extractions, whose files belong to the sites' users:
// - an existing file keeps its mode and, on POSIX, its owner and group
//   (the rename makes the new content a new file, which would be root's);
// - an existing file with more than one hard link gets the content copied
//   into itself instead, so every link keeps showing the same file; the
//   copy starts only once staged is complete;
// - a new file (or one replacing a link) takes newMode and, when the
//   process runs as root, the owner and group of its folder, so an upload
//   into a site's folder stays the site user's to read and write.
// staged is gone afterwards on success. A rename across file systems
// fails with an error of kind kCrossDevice (platform/file.h) and leaves staged in place.
// kSynced puts the content on the disk before the rename; a caller that
// places many files (an extraction, a copy) takes kLater and makes them all
// durable at once with syncFileSystemOf before it answers.
enum class Durability { kSynced, kLater };
Status placeStagedFile(const fs::path& staged, const fs::path& dest, fs::perms newMode,
                       Durability durability = Durability::kSynced);

// placeStagedFile for a file staged as stagedName in the folder from and
// still open (NewFile::createIn), put as name in the folder to on the same
// terms, relative to the open folders: a caller that places many files
// has the system resolve no path per file. staged is closed afterwards. A
// link standing at name is left alone and fails with the kind kLinkStands,
// the file still staged: the caller decides whether to write through it
// (placeStagedFile on the path where it leads).
inline constexpr std::string_view kLinkStands = "link_stands";
Status placeNewFileIn(NewFile& staged, const platform::Folder& from, const fs::path& stagedName,
                      const platform::Folder& to, const fs::path& name, fs::perms newMode,
                      Durability durability = Durability::kSynced);

// A small file made whole as name in the open folder to, where nothing
// stands yet: data written, newMode given and, when the process runs as
// root, the folder's owner and group, as placeNewFileIn leaves a new file,
// but without a staged copy or a rename (an extraction of many tiny files).
// Anything standing at name, a link included, is left alone and fails with
// the kind kExists (platform/file.h), nothing written; after any other
// failure nothing of the file stays. Nothing is synced: the caller syncs
// the batch (syncFileSystemOf).
Status writeNewFileIn(const platform::Folder& to, const fs::path& name, std::string_view data,
                      fs::perms newMode);

// Puts on the disk whatever was written to the file system that holds path
// (an existing file or folder): one call for a whole batch of files, where
// a sync of each costs milliseconds apiece.
Status syncFileSystemOf(const fs::path& path);

// The name a file manager's write stages its bytes under beside the file
// it is to replace (".vq-", eight lower-case hex digits, ".part"): 17 bytes
// whatever the target's name, so a name of the system's longest can be
// written. Listings leave such names out and start-up removes them.
std::string newStagingName();
bool isStagingName(std::string_view name);

// The error with the staging file's path replaced by the target's: the
// administrator knows the file he wrote, not its staging name.
Error stagedAsTarget(Error e, const fs::path& staged, const fs::path& target);

// data written to path as placeStagedFile puts a staged file in place,
// staged under a newStagingName beside it; the folder must exist.
Status saveFileKeepingOwner(const fs::path& path, std::string_view data, fs::perms newMode);

}  // namespace vq::platform
