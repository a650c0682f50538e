#pragma once
// The one place where a path named by a request is confined to the root
// folder, and the move and copy operations that the file manager, the
// recycle bin and the deletion of sites and Tomcat applications share.
//
// None of these keeps state or takes a lock. None follows a symbolic link
// that it moves, copies or replaces: links are moved and copied as links.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"
#include "util/error.h"

namespace vq::fileops {

namespace fs = std::filesystem;

// What a symbolic link standing at the final element of a page path means.
enum class FinalLink {
  // The path is read, written or listed: where the link leads must lie
  // under the root too.
  kFollow,
  // The path itself is renamed, moved or deleted: only the folder that holds
  // it has to lie under the root, the link may point anywhere.
  kKeep,
};

// text (a page path or an archive entry name, either separator, a leading
// separator ignored) joined below base element by element as the system
// reads each element, then cleaned lexically. Whether the answer stays
// within base is the caller's check.
fs::path joinUnder(const fs::path& base, std::string_view text);

// Turns a path sent by the page ("/", "www/site", "\www\site") into an
// absolute path under root. Fails with "非法路径" for any path that would
// leave the root, lexically or through a symbolic link that exists on disk.
// The answer is the lexically cleaned path, not the resolved one, so that
// relPath(root, answer) gives back what the page named.
Result<fs::path> fsPath(const fs::path& root, std::string_view pagePath,
                        FinalLink finalLink = FinalLink::kFollow);

// A path the panel built itself (a log, a configuration file, a run log)
// confined as fsPath confines a page path: when its text lies under root,
// no link on disk may lead it out ("非法路径"). A path outside root by its
// text (a folder the administrator configured elsewhere) comes back as it
// is. Readers and writers of files under the root go through this, so
// that a link planted in place of a log or a folder cannot serve, receive
// or lose a file elsewhere. With FinalLink::kKeep a link standing at path
// itself passes (it is what gets moved or removed, never followed).
Result<fs::path> confineToRoot(const fs::path& root, const fs::path& path,
                               FinalLink finalLink = FinalLink::kFollow);

// The path of target relative to base with '/' separators: "." for the same
// path, empty text when no relative path can be formed.
std::string relPath(const fs::path& base, const fs::path& target);

// Page paths name every entry exactly, also one whose name is not UTF-8 (a
// name written on another system, in GBK), holds a '\' (a character of
// names on POSIX, a separator to the page) or begins or ends with white
// space (which the page's text loses to trimming): each such byte is written as
// a NUL character and two upper-case hex digits, "\0C4\0E3.txt" for the GBK
// bytes C4 E3 and ".txt". No name holds a NUL, so the spelling of every
// other name stays its UTF-8 text. fsPath and joinUnder read it back.
std::string pageName(std::string_view name);
// relPath in that spelling: the path the listing gives for target.
std::string pagePath(const fs::path& base, const fs::path& target);

// Lexical cleaning: repeated separators collapse, "." and ".." resolve, no
// trailing separator (but for the file-system root itself).
fs::path cleanPath(const fs::path& p);

// True when inner is outer itself or lies below it, comparing whole
// elements ("/r/..cache" is below "/r", "/rx" is not).
bool pathWithin(const fs::path& outer, const fs::path& inner);

// Where the path leads on disk with every symbolic link resolved, except a
// link standing at the final element when finalLink is kKeep. Elements that
// do not exist are appended as they are. Fails on a loop of links.
Result<fs::path> resolvePath(const fs::path& p, FinalLink finalLink);

// The entries of a copied or moved tree that are neither files, folders nor
// links (pipes, sockets, devices): no content to copy, so they are passed
// over rather than failing the rest, and named by their path from the item
// ("site/run/php.sock"), in the tree's order.
using SpecialEntries = std::vector<std::string>;

// Moves a file, link or folder. A rename where it can be done; a folder
// standing at the destination is merged into (whatever the system's rename
// would do with it), and a move across file systems copies and then removes
// the source, but for the special entries the copy passed over (skipped),
// which stay where they were with the folders that hold them. Fails with
// "源与目标相同" for a path onto itself. A failed copy leaves the source
// untouched and what was copied at the destination (a file there that was
// to be replaced as it was); when the copy is complete and only the removal of the
// source fails, the error has the kind kMoveSourceNotRemoved.
Status movePath(const fs::path& src, const fs::path& dst, SpecialEntries* skipped = nullptr);
inline constexpr std::string_view kMoveSourceNotRemoved = "source_not_removed";

// Copies a file, link or folder tree: existing files are overwritten,
// existing folders merged into (folders 0755, files with the source's
// permission bits, 0644 when it has none; each file staged beside the one
// it replaces and renamed over it, so a copy that fails part-way leaves
// that file as it was and no part of its own; a sparse file stays sparse).
// Pipes, sockets and devices are passed over and named in skipped.
// Symbolic links are recreated, never followed, on either side, also when
// one is swapped in for a folder while the copy runs (the tree is walked by
// folders held open). Fails with "不能覆盖自身" for a file onto itself. Nothing is synced file by
// file: a caller that answers for the copy syncs the target's file system once (syncFileSystemOf).
Status copyRecursive(const fs::path& src, const fs::path& dst, SpecialEntries* skipped = nullptr);

// Copies one regular file's bytes and permission bits (0644 when mode has
// none of the low nine bits); a link standing at dst is replaced, not
// written through.
Status copyFileContent(const fs::path& src, const fs::path& dst, fs::perms mode);

// Removes a file, link or folder tree as fs::remove_all does, but a link
// (a junction on Windows too) is removed itself, never followed into, and
// below p's folder the walk goes by folders held open: a folder swapped for
// a link while the walk is inside the tree is taken for the link it now
// is. A missing path is no error; the first failure ends the removal.
Status removeTree(const fs::path& p);

// The UTF-8 text of a u8string (paths and texts meet through
// platform/path_text.h).
std::string utf8Text(const std::u8string& text);

// Hooks that make every rename fail as across file systems, so that tests
// can take the copy-and-remove road on one disk.
void setRenameFailsForTest(bool fail);

}  // namespace vq::fileops
