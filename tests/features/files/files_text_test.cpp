// Files as text through the real HTTP API: the character sets both ways,
// detection, the text test, the size limit and the save's refusals.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

// "c4 e3" -> the bytes.
std::string hex(std::string_view h) {
  std::string out;
  // Steps over two digits and one separator. For "c4 e3" i is 0, then 3, and the loop ends at 6.
  // An empty string gives no bytes.
  for (size_t i = 0; i + 1 < h.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class FilesText : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  // An empty encoding leaves the parameter out, which asks the server to detect the character set.
  HttpResponse read(std::string_view rel, std::string_view encoding = {}) {
    std::string target = "/api/files/read?path=" + queryEscape(rel);
    if (!encoding.empty()) target += "&encoding=" + queryEscape(encoding);
    return c.get(target);
  }
  // Unlike read, this sends the encoding even when empty, and the server then writes UTF-8.
  HttpResponse save(std::string_view rel, std::string_view content, std::string_view encoding) {
    return c.put("/api/files?path=" + queryEscape(rel),
                 json::write({{"content", content}, {"encoding", encoding}}));
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesText, ReadsInTheDetectedOrNamedCharacterSet) {
  // An empty encoding means detection, and the reported name depends on it: the same bytes come
  // back as "ansi" when detected but "gbk" when named, and a UTF-8 mark is reported only when
  // detected. Names are trimmed and matched in either case. A wrong but known name is no error:
  // the GBK bytes read as Big5 give other characters, and as ASCII each of the three bytes of 你
  // becomes a question mark.
  struct Case {
    std::string bytes, encoding, content, reported;
  } cases[] = {
      {hex("ef bb bf 41"), "", "A", "utf-8-bom"},
      {hex("ef bb bf 41"), "utf-8", "A", "utf-8"},
      {hex("ef bb bf 41"), "utf8", "A", "utf-8"},
      {hex("c4 e3 ba c3"), "", "你好", "ansi"},
      {hex("c4 e3 ba c3"), "gbk", "你好", "gbk"},
      {hex("c4 e3 ba c3"), "big5", "斕疑", "big5"},
      {hex("80 41"), "", "€A", "ansi"},
      {hex("a4 a4 a4 e5"), "BIG5", "中文", "big5"},
      {hex("ff fe 41 00"), "", "A", "utf-16le"},
      {hex("fe ff 00 41"), "", "A", "utf-16be"},
      {hex("41 00 2d 4e"), "utf-16le", "A中", "utf-16le"},
      {hex("ff fe ff fe 41 00"), "", "\uFEFFA", "utf-16le"},  // one mark is dropped
      {hex("e4 bd a0"), "", "你", "utf-8"},
      {hex("e4 bd a0"), "ascii", "???", "ascii"},
      {hex("e4 bd a0"), " UTF-8 ", "你", "utf-8"},
      {"", "", "", "utf-8"},
      {hex("41 ff 42"), "utf-8", "A\uFFFDB", "utf-8"},  // taken unchecked, made valid in JSON
  };
  for (const auto& k : cases) {
    writeAll(at("t.txt"), k.bytes);
    auto res = read("t.txt", k.encoding);
    ASSERT_EQ(res.status, 200) << k.content << " " << res.body;
    auto j = res.json();
    EXPECT_EQ(j["content"], k.content) << k.encoding;
    EXPECT_EQ(j["encoding"], k.reported) << k.content;
    EXPECT_EQ(j["editable"], true);
  }
  writeAll(at("t.txt"), "x");
  // The reply quotes the name trimmed and in lower case, so both spellings give the same message.
  for (const std::string name : {"latin1", " LATIN1 "}) {
    auto res = read("t.txt", name);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json()["error"], "不支持的编码: latin1");
  }
}

TEST_F(FilesText, SavesInTheNamedCharacterSet) {
  // UTF-16 is saved with its byte order mark, so even empty content writes ff fe. The emoji
  // U+1F600 becomes the pair D83D DE00, low bytes first: 3d d8 00 de. ASCII writes one question
  // mark per character, not per byte or UTF-16 unit, hence a?b.
  struct Case {
    std::string content, encoding, bytes;
  } cases[] = {
      {"A", "utf-8-bom", hex("ef bb bf 41")},
      {"A", "utf-8", "A"},
      {"A", "", "A"},
      {"A", " UTF8 ", "A"},
      {"A", "utf-16be", hex("fe ff 00 41")},
      {"A", "utf-16le", hex("ff fe 41 00")},
      {"😀", "utf-16le", hex("ff fe 3d d8 00 de")},
      {"你好", "ascii", "??"},
      {"a😀b", "ascii", "a?b"},
      {"你好", "ansi", hex("c4 e3 ba c3")},
      {"你好", "GBK", hex("c4 e3 ba c3")},
      {"中文", "big5", hex("a4 a4 a4 e5")},
      {"", "utf-16le", hex("ff fe")},
  };
  for (const auto& k : cases) {
    auto res = save("s.txt", k.content, k.encoding);
    ASSERT_EQ(res.status, 200) << k.encoding << " " << res.body;
    EXPECT_EQ(res.json()["message"], "文件已保存");
    EXPECT_EQ(readAll(at("s.txt")), k.bytes) << k.content << " " << k.encoding;
    // And back: what was saved reads as what was written.
    if (k.encoding != "ascii" && !k.encoding.empty()) {
      // The mark a save adds must not come back as content. ASCII is left out because its question
      // marks cannot be turned back.
      EXPECT_EQ(read("s.txt", k.encoding).json()["content"], k.content) << k.encoding;
    }
  }
}

TEST_F(FilesText, RefusesWhatTheCharacterSetCannotHoldAndWritesNothing) {
  writeAll(at("keep.txt"), "original");
  struct Case {
    // In the last row the save quotes the name as it was sent, blanks and capitals included, where
    // a read quotes it trimmed and in lower case.
    std::string content, encoding, error;
  } cases[] = {
      {"这是简体", "big5", "内容包含 Big5 无法表示的字符（如简体字），未保存"},
      {"a😀", "gbk", "内容包含 ANSI(GBK) 无法表示的字符，未保存"},
      {"a😀", "ansi", "内容包含 ANSI(GBK) 无法表示的字符，未保存"},
      {"\uFFFD", "gbk", "内容包含 ANSI(GBK) 无法表示的字符，未保存"},
      {"x", " Latin1 ", "不支持的编码:  Latin1 "},
  };
  for (const auto& k : cases) {
    auto res = save("keep.txt", k.content, k.encoding);
    EXPECT_EQ(res.status, 400) << k.encoding;
    EXPECT_EQ(res.json()["error"], k.error);
    // The refusal must come before the file is opened for writing, or a failed save would cost the
    // old content.
    EXPECT_EQ(readAll(at("keep.txt")), "original");
  }
}

TEST_F(FilesText, LargeAndBinaryFiles) {
  // 5 MiB lies over the 4 MiB limit for text, while edge.log below is exactly 4 MiB and must still
  // be read.
  const std::string big(5 * 1024 * 1024, 'a');
  writeAll(at("big.log"), big);
  writeAll(at("big.exe"), big);
  writeAll(at("Makefile"), std::string(3 * 1024, 'm'));
  writeAll(at("pic.png"), hex("89 50 4e 47 0d 0a 1a 0a 00 00 00 0d"));
  writeAll(at("blob.bin"), hex("41 00 42"));
  writeAll(at("wide.bin"), hex("ff fe 41 00"));
  writeAll(at("edge.log"), std::string(4 * 1024 * 1024, 'e'));

  auto j = read("big.log").json();
  EXPECT_EQ(j["tooLarge"], true);
  EXPECT_FALSE(j.contains("content"));
  EXPECT_EQ(j["size"], 5 * 1024 * 1024);
  j = read("big.exe").json();
  // Same bytes and size as big.log, yet not called too large: the reply treats it as binary, where
  // the text limit has no say.
  EXPECT_FALSE(j.contains("tooLarge") || j.contains("content")) << json::write(j);
  EXPECT_EQ(j["kind"], "binary");
  j = read("Makefile").json();
  // The kind and the right to edit are separate answers: this file is of kind "binary", yet its
  // bytes pass as text and it can be edited.
  EXPECT_EQ(j["kind"], "binary");
  EXPECT_EQ(j["editable"], true);
  EXPECT_EQ(std::string(j["content"]).size(), 3u * 1024);
  j = read("pic.png").json();
  EXPECT_EQ(j["kind"], "image");
  EXPECT_EQ(j["editable"], false);
  // An image does get content, though it holds zero bytes and cannot be edited.
  EXPECT_TRUE(j.contains("content"));
  j = read("blob.bin").json();
  // The zero byte in 41 00 42 makes it binary, and the reply then leaves these keys out instead of
  // sending them empty.
  EXPECT_FALSE(j.contains("content") || j.contains("encoding") || j.contains("editable"));
  j = read("wide.bin").json();
  EXPECT_EQ(j["content"], "A") << "a UTF-16 mark makes text";
  j = read("edge.log").json();
  EXPECT_EQ(std::string(j["content"]).size(), 4u * 1024 * 1024) << "the limit itself is read";

  // Every reply names the file the same way.
  j = read("Makefile").json();
  EXPECT_EQ(j["path"], "Makefile");
  EXPECT_EQ(j["absPath"], at("Makefile").string());
  EXPECT_EQ(j["name"], "Makefile");
  EXPECT_EQ(j["size"], 3 * 1024);
  EXPECT_EQ(std::string(j["modTime"]).size(), 19u) << "yyyy-mm-dd hh:mm:ss";
}

TEST_F(FilesText, ReadsOnlyRegularFiles) {
  fs::create_directories(at("folder"));
  // A plain open of a pipe for reading waits until someone writes, so a server that opened it that
  // way would hang here instead of answering 404.
  ASSERT_EQ(::mkfifo(at("pipe.txt").c_str(), 0644), 0);
  for (const char* p : {"folder", "missing.txt", "pipe.txt"}) {
    for (const char* route : {"/api/files/read", "/api/files/raw", "/api/files/download"}) {
      auto res = c.get(std::string(route) + "?path=" + p);
      EXPECT_EQ(res.status, 404) << route << " " << p;
      EXPECT_EQ(res.json()["error"], "文件不存在") << route << " " << p;
    }
  }
}

TEST_F(FilesText, SaveCreatesFoldersKeepsModesAndRefusesFolders) {
  ASSERT_EQ(save("new/deep/.env", "K=V", "").status, 200);
  EXPECT_EQ(readAll(at("new/deep/.env")), "K=V");
  // A new file gets 0644. The mask drops the file type and special bits and keeps the nine
  // permission bits.
  EXPECT_EQ(fs::status(at("new/deep/.env")).permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));

  writeAll(at("secret.conf"), "old");
  // 0600 differs from the mode of a new file, so a save that replaced the file without carrying
  // its mode over would show.
  fs::permissions(at("secret.conf"), static_cast<fs::perms>(0600));
  ASSERT_EQ(save("secret.conf", "new", "").status, 200);
  EXPECT_EQ(readAll(at("secret.conf")), "new");
  EXPECT_EQ(fs::status(at("secret.conf")).permissions() & fs::perms::all,
            static_cast<fs::perms>(0600));

  // "new" is the folder made by the first save of this test, so this step relies on that one.
  auto res = save("new", "x", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "目标是目录，不能写入");

  // The content alone is 4 MiB, and the JSON around it takes the body past that. It is refused
  // with the same message as a body that does not parse.
  const std::string huge = json::write({{"content", std::string(4 * 1024 * 1024, 'x')}});
  res = c.put("/api/files?path=huge.txt", huge);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "请求格式错误");
  EXPECT_FALSE(fs::exists(at("huge.txt")));
  EXPECT_EQ(c.put("/api/files?path=x.txt", "not json").json()["error"], "请求格式错误");
  // The path decodes to ../x.txt, so both path and body are bad, and the error tells which was
  // looked at first.
  EXPECT_EQ(c.put("/api/files?path=..%2Fx.txt", "not json").json()["error"], "非法路径")
      << "the path is checked before the body";
}

}  // namespace
}  // namespace vq::test
