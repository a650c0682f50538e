// Previews and downloads through the real HTTP API, header by header:
// media types, Content-Disposition, the sandbox of previews, byte ranges,
// conditional requests and HEAD.

#include <gtest/gtest.h>

#include <chrono>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

// 2024-05-01 09:30:15 UTC.
constexpr std::time_t kModified = 1714555815;
// The same instant as kModified in the HTTP date form, so the two constants must change together.
// HTTP dates carry whole seconds, so the file time has no fraction to lose.
constexpr const char* kLastModified = "Wed, 01 May 2024 09:30:15 GMT";

// GoogleTest builds a fresh fixture for each TEST_F, so a test starts with its own server and a
// root holding v/clip.mp4, and the files it adds do not reach the next test.
class FilesServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The alphabet repeats over 1000 bytes, so a slice taken at a wrong offset differs unless it
    // is off by a multiple of 26. Offset 900 gives 'Q' (900 % 26 = 16) and offset 990 gives 'C'
    // (990 % 26 = 2).
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('A' + i % 26));
    put("v/clip.mp4", data);
  }
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  void put(std::string_view rel, std::string_view content) {
    writeAll(at(rel), content);
    const auto sys = std::chrono::system_clock::from_time_t(kModified);
    // The time is set after the write, because writing would move it to now. file_clock may count
    // from another epoch than system_clock, hence the conversion.
    fs::last_write_time(at(rel), std::chrono::file_clock::from_sys(sys));
  }
  // Escaping rel lets names with quotes, line breaks or invalid UTF-8 travel in the query. The
  // body is empty, and method is open so that HEAD takes the same path as GET.
  HttpResponse get(std::string_view route, std::string_view rel,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string method = "GET") {
    return c.request(method, std::string(route) + "?path=" + queryEscape(rel), "",
                     std::move(headers));
  }
  HttpResponse raw(std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string method = "GET") {
    return get("/api/files/raw", "v/clip.mp4", std::move(headers), std::move(method));
  }

  std::string data;
  TestServer ts;
  // Built from ts, so it must be declared after it. Members are destroyed in reverse order, so the
  // client goes before the server.
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesServe, PreviewsAreSandboxedAndNeverCached) {
  auto res = raw();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, data);
  EXPECT_EQ(res.header("Content-Type"), "video/mp4");
  EXPECT_EQ(res.header("Content-Length"), "1000");
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.header("Last-Modified"), kLastModified);
  EXPECT_EQ(res.header("Content-Disposition"), "inline");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // A bare sandbox directive, with no allow- token, gives the shown document an opaque origin and
  // blocks its scripts.
  EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox");
  // Holds the browser to the declared type, so it does not guess another from the bytes.
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");

  // A site's page or drawing shown here runs no script.
  put("www/evil.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
  put("www/evil.html", "<script>fetch('/api/files')</script>");
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"www/evil.svg", "image/svg+xml"}, {"www/evil.html", "text/html; charset=utf-8"}}) {
    res = get("/api/files/raw", name);
    EXPECT_EQ(res.header("Content-Type"), type);
    EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox") << name;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << name;
  }
}

TEST_F(FilesServe, DownloadsNameTheFileSafely) {
  auto res = get("/api/files/download", "v/clip.mp4");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, data);
  EXPECT_EQ(res.header("Content-Disposition"), R"(attachment; filename="clip.mp4")");
  EXPECT_EQ(res.header("Last-Modified"), kLastModified);

  // The expected headers are raw strings: \n in them is a backslash and a letter, while the names
  // hold the real control character. A real line break would end the header line. Quotes gain a
  // backslash, invisible characters such as U+200B and U+202E and the invalid byte 0xFF become
  // visible escapes, and printable non-ASCII text stays as UTF-8.
  struct Case {
    std::string name, header;
  } cases[] = {
      {R"(say "hi" 中文.txt)", R"(attachment; filename="say \"hi\" 中文.txt")"},
      {"line\nbreak\r.txt", R"(attachment; filename="line\nbreak\r.txt")"},
      {"tab\tesc\x1b.txt", R"(attachment; filename="tab\tesc\x1b.txt")"},
      {"zero\u200bwidth\u202e.txt", R"(attachment; filename="zero\u200bwidth\u202e.txt")"},
      {"bad\xff.txt", R"(attachment; filename="bad\xff.txt")"},
      {"日本語 ümlaut.txt", R"(attachment; filename="日本語 ümlaut.txt")"},
  };
  for (const auto& k : cases) {
    put("d/" + k.name, "x");
    res = get("/api/files/download", "d/" + k.name);
    ASSERT_EQ(res.status, 200) << k.name;
    EXPECT_EQ(res.header("Content-Disposition"), k.header);
    // The sandbox goes with previews. A download is sent as an attachment and carries no such
    // header.
    EXPECT_FALSE(res.hasHeader("Content-Security-Policy"));
  }
}

TEST_F(FilesServe, ServesByteRanges) {
  // start and length name the slice of data expected as the body. An end past the file is cut
  // back, so 990-2000 gives 990-999, 10 bytes, and a suffix longer than the file gives all of it.
  // Ranges that miss the file drop out if another one fits: 1000-,-10 leaves one range, answered
  // as a plain 206 and not as multipart.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t start, length;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes= 10 - 19 ", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-1", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-0,0-9", 206, "bytes 0-9/1000", 0, 10},  // the empty suffix drops out
      {"bytes=1000-,-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=0-999,0-999", 200, "", 0, 1000},  // more than the whole: the whole
      {"bytes=,", 200, "", 0, 1000},
      {"", 200, "", 0, 1000},
  };
  for (const auto& k : cases) {
    auto res = raw({{"Range", k.range}});
    ASSERT_EQ(res.status, k.status) << k.range << " " << res.body;
    // The 200 rows expect an empty value here: a reply with the whole file names no range.
    EXPECT_EQ(res.header("Content-Range"), k.contentRange) << k.range;
    EXPECT_EQ(res.header("Content-Length"), std::to_string(k.length)) << k.range;
    EXPECT_EQ(res.header("Content-Type"), "video/mp4") << k.range;
    EXPECT_EQ(res.body, data.substr(k.start, k.length)) << k.range;
  }

  struct Refused {
    std::string range, contentRange, body;
  } refused[] = {
      {"bytes=1000-", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=5000-6000,1000-", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0,1000-1001", "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=abc", "", "invalid range\n"},
      {"bytes=5-1", "", "invalid range\n"},
      {"bytes=1", "", "invalid range\n"},
      {"bytes=+1-2", "", "invalid range\n"},
      {"items=0-1", "", "invalid range\n"},
      {"bytes=99999999999999999999-", "", "invalid range\n"},
  };
  for (const auto& k : refused) {
    auto res = raw({{"Range", k.range}});
    EXPECT_EQ(res.status, 416) << k.range;
    EXPECT_EQ(res.header("Content-Range"), k.contentRange) << k.range;
    EXPECT_EQ(res.body, k.body) << k.range;
    // The error reply must not carry the file's date, since its body is a message and not the
    // file.
    EXPECT_FALSE(res.hasHeader("Last-Modified")) << k.range;
  }

  // An empty file has no range to give and is sent whole.
  put("v/empty.mp4", "");
  // With size 0 even bytes=0- starts at the end, which for the 1000-byte clip would mean 416. Here
  // the range is ignored instead.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-0"}) {
    auto res = get("/api/files/raw", "v/empty.mp4", {{"Range", range}});
    EXPECT_EQ(res.status, 200) << range;
    EXPECT_EQ(res.header("Content-Length"), "0") << range;
  }
}

TEST_F(FilesServe, ServesSeveralRangesAsMultipart) {
  auto res = raw({{"Range", "bytes=0-4, 10-14,-3"}});
  ASSERT_EQ(res.status, 206);
  const std::string type = res.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the reply, so the expected body can be built around whatever value
  // the server chose.
  const std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 30u);
  // Each part opens with a boundary line and its own headers, and the CRLF before the next
  // boundary belongs to the delimiter, not to the data. The suffix -3 becomes 997-999, and the
  // last boundary ends in two more dashes.
  const std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-4/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      data.substr(0, 5) + "\r\n--" + b +
      "\r\nContent-Range: bytes 10-14/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      data.substr(10, 5) + "\r\n--" + b +
      "\r\nContent-Range: bytes 997-999/1000\r\nContent-Type: video/mp4\r\n\r\n" +
      data.substr(997, 3) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(res.body, want);
  // The length counts the boundaries and part headers too, not just the 5 + 5 + 3 = 13 bytes of
  // data.
  EXPECT_EQ(res.header("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(res.hasHeader("Content-Range"));
}

TEST_F(FilesServe, AnswersConditionalRequests) {
  // Equal dates count as unmodified, and one second earlier already yields 200. A date that cannot
  // be parsed is ignored. If-None-Match overrides If-Modified-Since, so the unmatched "v1" gives
  // 200 despite the matching date, and a failed If-Match wins over If-None-Match. When If-Range
  // does not match, Range is dropped before it is judged, so bytes=5000- gives 200 and not 416.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", kLastModified}}, 304},
      {{{"If-Modified-Since", "Wed, 01 May 2024 09:30:14 GMT"}}, 200},
      {{{"If-Modified-Since", "Thu, 02 May 2024 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Wednesday, 01-May-24 09:30:15 GMT"}}, 304},  // RFC 850
      {{{"If-Modified-Since", "Wed May  1 09:30:15 2024"}}, 304},           // asctime
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Unmodified-Since", "Tue, 30 Apr 2024 00:00:00 GMT"}}, 412},
      {{{"If-Unmodified-Since", kLastModified}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"v1\""}}, 412},
      {{{"If-Match", "\"v1\""}, {"If-None-Match", "*"}}, 412},
      {{{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206},
      {{{"Range", "bytes=0-9"}, {"If-Range", "Tue, 30 Apr 2024 00:00:00 GMT"}}, 200},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200},
      {{{"Range", "bytes=5000-"}, {"If-Range", "\"v1\""}}, 200},
  };
  for (const auto& k : cases) {
    auto res = raw(k.headers);
    std::string label;
    for (const auto& [n, v] : k.headers) label += n + ": " + v + "; ";
    ASSERT_EQ(res.status, k.status) << label;
    // Both answers go without body and type but still tell the file's date.
    if (k.status == 304 || k.status == 412) {
      EXPECT_EQ(res.body, "") << label;
      EXPECT_FALSE(res.hasHeader("Content-Type")) << label;
      EXPECT_EQ(res.header("Last-Modified"), kLastModified) << label;
    } else {
      // The 206 row asks for bytes 0-9, which is why the slice is fixed. A row with another range
      // needs its own expected slice.
      EXPECT_EQ(res.body, k.status == 206 ? data.substr(0, 10) : data) << label;
    }
  }
}

TEST_F(FilesServe, HeadSendsTheHeadersAlone) {
  auto res = raw({}, "HEAD");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), "1000");
  EXPECT_EQ(res.header("Content-Type"), "video/mp4");
  EXPECT_EQ(res.header("Last-Modified"), kLastModified);
  EXPECT_EQ(res.body, "");
  // HEAD honours Range as well: the length is that of the slice, 200 - 100 = 100, though no body
  // follows.
  res = raw({{"Range", "bytes=100-199"}}, "HEAD");
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.header("Content-Length"), "100");
  EXPECT_EQ(res.header("Content-Range"), "bytes 100-199/1000");
  res = get("/api/files/download", "v/clip.mp4", {}, "HEAD");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Disposition"), R"(attachment; filename="clip.mp4")");
}

TEST_F(FilesServe, TypesComeFromTheExtensionElseFromTheBytes) {
  // A known extension decides, whatever its case and even against the content, as a.PNG shows. An
  // extension without a type here, a bare trailing dot or no extension leaves it to the first
  // bytes, where leading blanks before the HTML mark are skipped.
  struct Case {
    std::string name, content, type;
  } cases[] = {
      {"a.PNG", "not really", "image/png"},
      {"a.css", "", "text/css; charset=utf-8"},
      {"a.js", "", "text/javascript; charset=utf-8"},
      {"a.json", "{}", "application/json"},
      {"a.webm", "", "video/webm"},
      {"a.mp3", "", "audio/mpeg"},
      {"a.pdf", "", "application/pdf"},
      {"page.dat", "  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"img.dat", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"gif.bin", "GIF89a....", "image/gif"},
      {"README", "just words\n", "text/plain; charset=utf-8"},
      {"blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"zipped.x", "PK\x03\x04rest", "application/zip"},
      {"doc.php", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"trail.", "<html>", "text/html; charset=utf-8"},
  };
  for (const auto& k : cases) {
    put("t/" + k.name, k.content);
    auto res = get("/api/files/raw", "t/" + k.name);
    ASSERT_EQ(res.status, 200) << k.name;
    EXPECT_EQ(res.header("Content-Type"), k.type) << k.name;
    EXPECT_EQ(res.body, k.content);
  }
}

TEST_F(FilesServe, ALargeFileStreamsWholeAndSeeks) {
  std::string big(24 * 1024 * 1024, '\0');
  // The pattern repeats after 253 bytes, which divides no power of two, so a block of 64 KiB
  // repeated or put in the wrong place would not match: 65536 % 253 is 9.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  put("v/big.mkv", big);
  auto res = get("/api/files/download", "v/big.mkv");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(big.size()));
  // Compared as a bool so that a failure does not print 24 MiB twice.
  EXPECT_TRUE(res.body == big);
  res = get("/api/files/raw", "v/big.mkv", {{"Range", "bytes=20000000-20000099"}});
  ASSERT_EQ(res.status, 206);
  EXPECT_TRUE(res.body == big.substr(20000000, 100));
}

}  // namespace
}  // namespace vq::test
