#pragma once
// Which names a route may create or write an entry under. Confinement
// (files_paths.h) keeps a path inside the root; this keeps the entry from
// landing under another name than the one asked for: a stream of another
// file or a device on Windows, a name stripped of its last dots, or bytes
// that are not UTF-8 (which the panel could neither list nor name again).

#include <filesystem>
#include <string_view>

namespace vq::fileops {

// Every element of text (a page path, an archive entry's name or a single
// name, '/' or '\' between elements; empty, "." and ".." elements are
// fsPath's business) is stored by the system as named
// (platform::storedAsNamed), and the whole text is valid UTF-8. Nothing is
// trimmed: a blank at the end is what Windows would drop.
bool namesStoredAsGiven(std::string_view text);

// namesStoredAsGiven for a page path that a route writes into or below,
// where only the elements still missing under root are the request's own
// names: an element that exists already and is spelled with the byte marks
// of the listing (pageName, a name written on another system) passes, as
// it names an entry the system holds under exactly those bytes.
bool newNamesStoredAsGiven(const std::filesystem::path& root, std::string_view pagePath);

// The last element of a name that may carry folders, split at both '/' and
// '\': an archive entry's name, or the name a browser gives an uploaded
// file ("C:\Users\me\app.war" from some).
std::string_view entryBaseName(std::string_view name);

}  // namespace vq::fileops
