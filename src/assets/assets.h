#pragma once
// The page and its assets, compiled into the program from web/ (and the
// terminal widget's files) by cmake/EmbedAssets.cmake; nothing is read from
// the disk at run time.

#include <optional>
#include <span>
#include <string_view>

namespace vq::assets {

struct EmbeddedFile {
  std::string_view name;  // "web/index.html", "web/xterm.js"
  std::string_view data;
};

// Every embedded file, sorted by name. Defined in the generated source of
// the vq_assets library.
std::span<const EmbeddedFile> embeddedFiles();

// The file of that name ("web/app.js"); none when it is not embedded or
// the name is not a valid file name (empty elements, "." or "..").
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace vq::assets
