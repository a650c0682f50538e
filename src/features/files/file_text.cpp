/*
 * Reads a file as UTF-8 text for editing and writes edited text back in a chosen encoding. Reading
 * opens the file beneath the root, checks size and kind, then decodes, and its reply carries a
 * version built from change time and size. Saving encodes the text first, takes hold of the parent
 * folder, compares the file there with the state the reader saw, and then stages and commits the
 * new content. Both directions look names up in one table, so an encoding accepted for reading is
 * also known when saving.
 */
#include "features/files/file_text.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "charset/charset.h"
#include "features/files/file_names.h"
#include "features/files/opened_file.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "util/text.h"

namespace vq::features::files {

namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
constexpr std::string_view kUTF16BEMark = "\xFE\xFF";
constexpr size_t kTextSample = 4096;

enum class Codec { kUTF8, kGBK, kBig5, kASCII, kUTF16LE, kUTF16BE };

struct TextEncoding {
  std::string_view name;      // as a request names it, trimmed and lower-cased
  std::string_view reported;  // as the read reply names it
  std::string_view mark;      // dropped when it leads the file
  bool writesMark;            // and written first on save
  Codec codec;
  std::string_view cannotHold;  // the save's refusal of a character the set lacks
};

constexpr std::string_view kNoGBK = "内容包含 ANSI(GBK) 无法表示的字符，未保存";
constexpr std::string_view kNoBig5 = "内容包含 Big5 无法表示的字符（如简体字），未保存";

// Several names can share a codec. "utf-8" and "utf-8-bom" both drop a leading mark on reading,
// but only the second writes one on saving; "ansi" and "gbk" differ only in the name reported
// back.
constexpr TextEncoding kEncodings[] = {
    {"utf-8", "utf-8", kUTF8Mark, false, Codec::kUTF8, {}},
    {"utf8", "utf-8", kUTF8Mark, false, Codec::kUTF8, {}},
    {"utf-8-bom", "utf-8-bom", kUTF8Mark, true, Codec::kUTF8, {}},
    {"ansi", "ansi", {}, false, Codec::kGBK, kNoGBK},
    {"gbk", "gbk", {}, false, Codec::kGBK, kNoGBK},
    {"big5", "big5", {}, false, Codec::kBig5, kNoBig5},
    {"ascii", "ascii", {}, false, Codec::kASCII, {}},
    {"utf-16le", "utf-16le", kUTF16LEMark, true, Codec::kUTF16LE, {}},
    {"utf-16be", "utf-16be", kUTF16BEMark, true, Codec::kUTF16BE, {}},
};

// The match is exact, so callers trim and lower-case the name first. The pointer leads into the
// static table and stays valid.
const TextEncoding* findEncoding(std::string_view lowered) {
  for (const auto& e : kEncodings) {
    if (e.name == lowered) return &e;
  }
  return nullptr;
}

charset::Charset charsetOf(Codec c) {
  switch (c) {
    case Codec::kBig5:
      return charset::Charset::kBig5;
    case Codec::kUTF16LE:
      return charset::Charset::kUTF16LE;
    case Codec::kUTF16BE:
      return charset::Charset::kUTF16BE;
    // Both callers handle UTF-8 and ASCII themselves, so GBK is what arrives here. A codec added
    // to the enum needs its own case, or it would be treated as GBK.
    default:
      return charset::Charset::kGBK;
  }
}

std::string asciiDecode(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

std::string asciiEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = decodeUTF8(text, i);
    // One question mark for each decoded character, so "é" is saved as a single "?" and the save
    // is not refused.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// At most limit bytes from the start of the file.
Result<std::string> readHead(platform::FileReader& file, int64_t limit) {
  std::string out(static_cast<size_t>(limit), '\0');
  size_t have = 0;
  // A read may return less than was asked for, so the loop goes on until the buffer is full or a
  // read returns 0 at the end of the file.
  while (have < out.size()) {
    auto got = file.read(out.data() + have, out.size() - have);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// A 120-byte file changed 1.5 s after the clock's epoch gives "1500000000-120". A difference in
// either part makes a different version.
std::string versionText(std::chrono::system_clock::time_point changed, std::uint64_t size) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch());
  return fmt::format("{}-{}", ns.count(), size);
}

// Whether the file name of the held folder (a link there not followed) is
// still what the reader saw.
bool stillAsRead(const platform::Folder& folder, const std::filesystem::path& name,
                 const ReadState& read) {
  const auto info = folder.infoOf(name);
  // An entry that is gone or is no longer a regular file counts as changed.
  if (!info || !info->isRegular) return false;
  // A version decides alone when the reader sent one; otherwise the shown modification time is
  // compared, and the size too if it was given.
  if (!read.version.empty()) return fileVersion(*info) == read.version;
  return localFileTime(info->modTime, true) == read.modTime &&
         (!read.size || *read.size == static_cast<int64_t>(info->size));
}

}  // namespace

std::string_view detectEncoding(std::string_view bytes) {
  // The marks are tested before validUTF8, because text with a UTF-8 mark is itself valid UTF-8;
  // it would be reported as "utf-8" and lose its mark on the next save.
  if (bytes.starts_with(kUTF8Mark)) return "utf-8-bom";
  if (bytes.starts_with(kUTF16LEMark)) return "utf-16le";
  if (bytes.starts_with(kUTF16BEMark)) return "utf-16be";
  if (validUTF8(bytes)) return "utf-8";
  return "ansi";
}

bool looksLikeText(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, kTextSample);
  // This must come before the NUL test: UTF-16 stores "A" as the bytes 41 00 or 00 41, so ordinary
  // text in it is full of zero bytes.
  if (sample.starts_with(kUTF16LEMark) || sample.starts_with(kUTF16BEMark)) return true;
  return sample.find('\0') == std::string_view::npos;
}

FileResult<DecodedText> decodeFileContent(std::string_view bytes, std::string_view encoding) {
  std::string name = lowerAscii(trimSpace(encoding));
  // Each name detectEncoding can return is in the table, so a blank encoding does not end in the
  // refusal below.
  if (name.empty()) name = detectEncoding(bytes);
  const TextEncoding* e = findEncoding(name);
  if (!e) return refuse(400, "不支持的编码: " + name);
  // Only the chosen encoding's own mark is dropped, so it does not show up as a character in the
  // text; encodings without a mark leave the bytes alone.
  if (!e->mark.empty() && bytes.starts_with(e->mark)) bytes.remove_prefix(e->mark.size());
  DecodedText out;
  out.encoding = e->reported;
  switch (e->codec) {
    case Codec::kUTF8:
      out.text = bytes;
      break;
    case Codec::kASCII:
      out.text = asciiDecode(bytes);
      break;
    default:
      out.text = charset::decode(bytes, charsetOf(e->codec));
      break;
  }
  return out;
}

FileResult<std::string> encodeFileContent(std::string_view text, std::string_view encoding) {
  std::string name = lowerAscii(trimSpace(encoding));
  // There are no file bytes to detect from here, so a blank name means UTF-8 without a mark.
  if (name.empty()) name = "utf-8";
  const TextEncoding* e = findEncoding(name);
  if (!e) return refuse(400, "不支持的编码: " + std::string(encoding));
  std::string out = e->writesMark ? std::string(e->mark) : std::string();
  switch (e->codec) {
    case Codec::kUTF8:
      out += text;
      break;
    case Codec::kASCII:
      out += asciiEncode(text);
      break;
    default: {
      auto bytes = charset::encode(text, charsetOf(e->codec));
      // A character the set lacks is the request's problem and gets a 400 with the table's
      // message; other encoding failures become a 500.
      if (!bytes && bytes.error().is(charset::kUnrepresentable)) {
        return refuse(400, std::string(e->cannotHold));
      }
      if (!bytes) return refuse(500, bytes.error().message);
      out += *bytes;
      break;
    }
  }
  return out;
}

FileResult<FileText> readFileText(const std::filesystem::path& root, std::string_view pagePath,
                                  std::string_view encoding) {
  auto file = openBeneath(root, pagePath, LinkAtEnd::kFollow);
  if (!file) return std::unexpected(file.error());
  platform::FileReader& reader = file->reader;

  FileText out;
  out.path = fileops::pagePath(root, file->path);
  out.absPath = platform::pathToUtf8(file->path);
  out.name = charset::readableName(file->name).text;
  // Size, times and version come from the open reader and not from a new lookup by path, so they
  // describe the same file as the bytes read below.
  out.size = static_cast<int64_t>(reader.size());
  out.modTime = localFileTime(reader.modTime(), true);
  out.version = fileVersion(reader);
  out.kind = fileKind(file->name, false);
  out.linkTarget = std::move(file->linkTarget);
  const bool binary = out.kind == "binary";
  // An oversized file returns its facts without content. tooLarge stays false for the binary kind,
  // which is not offered as text on its name alone.
  if (out.size > kTextLimit) {
    out.tooLarge = !binary;
    return out;
  }
  auto bytes = readHead(reader, kTextLimit);
  if (!bytes) return refuseFailed("读取失败: ", bytes.error());
  const bool text = looksLikeText(*bytes);
  // The content can overrule the name: "Makefile" has the kind "binary" but goes on when its bytes
  // look like text. The other kinds are decoded whatever the sample shows.
  if (binary && !text) return out;
  auto decoded = decodeFileContent(*bytes, encoding);
  if (!decoded) return std::unexpected(decoded.error());
  out.content = std::move(decoded->text);
  out.encoding = std::move(decoded->encoding);
  // A ".txt" file with zero bytes stays editable because of its kind, and an ".svg" because its
  // bytes look like text; a ".png" with an early zero byte is decoded but not editable.
  out.editable = out.kind == "text" || text;
  return out;
}

std::string fileVersion(const platform::EntryInfo& info) {
  return versionText(info.changeTime, info.size);
}

// Must build the same text as the EntryInfo form: readFileText gives out this one, and stillAsRead
// compares it with the other.
std::string fileVersion(const platform::FileReader& file) {
  return versionText(file.changeTime(), file.size());
}

FileResult<SavedState> saveFileText(const std::filesystem::path& root,
                                    const std::filesystem::path& target, std::string_view content,
                                    std::string_view encoding, const ReadState& read) {
  // Encoding comes before any change on disk, so a refused character or unknown encoding leaves
  // the folder and the old file as they were.
  auto bytes = encodeFileContent(content, encoding);
  if (!bytes) return std::unexpected(bytes.error());
  // The folder is reached (and its missing parents made) from the root
  // down without following a link, and the file staged and placed relative
  // to it: a folder swapped for a link meanwhile leads nowhere else.
  auto folder = platform::Folder::reachParent(root, target, platform::Folder::Missing::kMake);
  if (!folder) return refuseFailed("写入失败: ", folder.error());
  auto held = std::make_shared<const platform::Folder>(std::move(*folder));
  const std::filesystem::path name = fileops::cleanPath(target).filename();
  switch (held->kindOf(name)) {
    case platform::EntryKind::kDir:
      return refuse(400, "目标是目录，不能写入");
    case platform::EntryKind::kLink:
      return refuse(400, linkRefusal(*held, name));
    default:
      break;
  }
  // Looked at and written relative to the held folder: what is compared
  // is the file that gets replaced.
  if (read.given() && !stillAsRead(*held, name, read)) {
    return refuse(409, std::string(kChangedSinceRead));
  }
  auto file = fileops::StagedFile::createIn(held, fileops::cleanPath(target));
  if (!file) return refuseFailed("写入失败: ", file.error());
  if (auto written = file->write(*bytes); !written) {
    return refuseFailed("写入失败: ", written.error());
  }
  auto placed = file->commitIn(*held, std::filesystem::perms(0644), platform::Durability::kSynced);
  // A link can appear after the kindOf check above, so the commit reports it again and the answer
  // is the same refusal.
  if (!placed && placed.error().kind == platform::kLinkStands) {
    file->discard();
    return refuse(400, linkRefusal(*held, name));
  }
  if (!placed) return refuseFailed("写入失败: ", placed.error());
  SavedState out;
  // Looked up after the commit, so the version returned is that of the new file. If the lookup
  // fails, the save still counts as done and the fields keep their defaults.
  if (const auto info = held->infoOf(name)) {
    out.size = static_cast<int64_t>(info->size);
    out.modTime = localFileTime(info->modTime, true);
    out.version = fileVersion(*info);
  }
  return out;
}

}  // namespace vq::features::files
