// Uploads through the real HTTP API: names, several parts, bad forms, and a
// gigabyte streamed into the real program whose resident size must not
// grow with it.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/panel_binary.h"
#include "vq_test_paths.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// The mask keeps the nine read, write and execute bits, so the result compares directly with an
// octal mode such as 0644.
unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
}

// Names in a folder, temporary files of unfinished uploads included.
std::set<std::string> namesIn(const fs::path& dir) {
  // A set, because directory_iterator gives no fixed order. Comparing the whole set also catches a
  // leftover temporary file, which would appear as an extra name.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

class FilesUpload : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  // Encodes the folder itself, so callers pass it plain. The content type can be replaced to send
  // a header that does not match the body.
  HttpResponse upload(std::string_view folder, const std::string& body,
                      const std::string& type = kFormType) {
    return c.request("POST", "/api/files/upload?path=" + queryEscape(folder), body,
                     {{"Content-Type", type}});
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesUpload, WritesEveryFilePartUnderItsLastName) {
  writeAll(at("up/b.txt"), "old");
  // The folders in a client's file name are dropped, whether written with backslashes or slashes.
  // A part without a file name is a plain field and is skipped, while the field's own name does
  // not matter: "other" is stored like "file".
  auto res = upload("up/new", formBody({{"file", "C:\\Users\\me\\report.pdf", "pdf"},
                                        {"note", std::nullopt, "a plain field"},
                                        {"file", "dir/b.txt", "bee"},
                                        {"other", ".env", "K=V"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已上传 report.pdf、b.txt、.env");
  EXPECT_EQ(res.json()["files"], json::Value({"report.pdf", "b.txt", ".env"}));
  EXPECT_EQ(readAll(at("up/new/report.pdf")), "pdf");
  EXPECT_EQ(readAll(at("up/new/.env")), "K=V");
  EXPECT_EQ(modeOf(at("up/new/report.pdf")), 0644u);
  EXPECT_EQ(namesIn(at("up/new")), (std::set<std::string>{"report.pdf", "b.txt", ".env"}));

  // The first upload went to up/new and left up/b.txt alone; this one meets the old file and
  // replaces it.
  res = upload("up", formBody({{"file", "b.txt", "replaced"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readAll(at("up/b.txt")), "replaced");
}

TEST_F(FilesUpload, RefusesFormsWithoutFiles) {
  // The names "", "." and "a/.." have no usable last component, so their parts are skipped and the
  // form counts as one without files.
  struct Case {
    std::string body, type;
    int status;
    std::string error;
  } cases[] = {
      {formBody({}), kFormType, 400, "未收到文件"},
      {formBody({{"note", std::nullopt, "x"}}), kFormType, 400, "未收到文件"},
      {formBody({{"file", "", "x"}, {"file", ".", "x"}, {"file", "a/..", "x"}}), kFormType, 400,
       "未收到文件"},
      {"plain", "text/plain", 400, "上传失败: request Content-Type isn't multipart/form-data"},
      {"x", "multipart/form-data", 400, "上传失败: no multipart boundary param in Content-Type"},
  };
  for (const auto& k : cases) {
    auto res = upload("up", k.body, k.type);
    EXPECT_EQ(res.status, k.status) << k.error;
    EXPECT_EQ(res.json()["error"], k.error) << res.body;
  }
  // is_empty throws if the folder does not exist, so this line also proves that it was made.
  EXPECT_TRUE(fs::is_empty(at("up"))) << "the folder is made, nothing put in it";
}

// What arrived whole stays; the part that broke off leaves nothing behind.
TEST_F(FilesUpload, ABodyThatBreaksOffKeepsOnlyCompleteFiles) {
  writeAll(at("up/second.txt"), "keep me");
  // The body ends inside the second part, after "tw". first.txt was complete by then and stays;
  // second.txt keeps its old content, so a part must not touch its target before it has arrived
  // whole.
  auto res =
      upload("up", formBody({{"file", "first.txt", "one"}, {"file", "second.txt", "tw"}}, false));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "上传失败: multipart: unexpected EOF");
  EXPECT_EQ(readAll(at("up/first.txt")), "one");
  EXPECT_EQ(readAll(at("up/second.txt")), "keep me");
  EXPECT_EQ(namesIn(at("up")), (std::set<std::string>{"first.txt", "second.txt"}));
}

TEST_F(FilesUpload, AFolderOfThatNameIsNotReplaced) {
  // The folder has content, which must survive the refused upload.
  fs::create_directories(at("up/taken/inner"));
  auto res = upload("up", formBody({{"file", "taken", "x"}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(std::string(res.json()["error"]).starts_with("创建文件失败: ")) << res.body;
  EXPECT_TRUE(fs::is_directory(at("up/taken/inner")));
  // A plain file stands where a parent folder would be needed, so blocker/sub cannot be created.
  writeAll(at("blocker"), "a file");
  res = upload("blocker/sub", formBody({{"file", "x.txt", "x"}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(readAll(at("blocker")), "a file");
}

TEST_F(FilesUpload, DataThatLooksLikeABoundaryArrivesIntact) {
  // Twelve mebibytes arrive in many reads. The pattern repeats every 251 bytes, a prime, so it
  // never lines up with buffers whose size is a power of two, and a lost or repeated block shows
  // up.
  std::string data(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  // First the mere beginning of a delimiter, then a whole one with pattern bytes after it, then a
  // lone line end. The parser has to look at what follows before it ends the part. Each
  // replacement has the length of what it overwrites, so the size stays the same.
  data.replace(1000, 4, "\r\n--");
  data.replace(300000, kFormBoundary.size() + 4, "\r\n--" + kFormBoundary);
  data.replace(600000, 2, "\r\n");
  auto res = upload("big", formBody({{"file", "data.bin", data}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // A plain comparison inside EXPECT_TRUE, so that a failure does not print both 12 MiB strings.
  EXPECT_TRUE(readAll(at("big/data.bin")) == data);
}

TEST_F(FilesUpload, NeedsASessionAndTheToken) {
  HttpClient anonymous = ts.client();
  auto res = anonymous.request("POST", "/api/files/upload?path=up",
                               formBody({{"file", "x.txt", "x"}}), {{"Content-Type", kFormType}});
  EXPECT_EQ(res.status, 401);
  // A copy with the same session id but an empty token, so that the missing token alone explains
  // the 403. The client c stays as it was.
  HttpClient noToken = c;
  noToken.setSession(c.sid(), "");
  res = noToken.request("POST", "/api/files/upload?path=up", formBody({{"file", "x.txt", "x"}}),
                        {{"Content-Type", kFormType}});
  EXPECT_EQ(res.status, 403);
  // Both requests were refused before even the target folder was created.
  EXPECT_FALSE(fs::exists(at("up")));
}

// The real program (VQ_BINARY): a gigabyte goes to disk while the panel's
// peak resident size stays where it was.
TEST(FilesUploadBinary, AGigabyteNeverSitsInMemory) {
  PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  HttpClient& c = panel.client();
  const uint16_t port = panel.port();
  // A first small upload, so that everything an upload needs is loaded.
  ASSERT_EQ(c.request("POST", "/api/files/upload?path=up", formBody({{"file", "warm.txt", "w"}}),
                      {{"Content-Type", kFormType}})
                .status,
            200);
  // The peak is a high-water mark that does not fall again, so any growth after this point belongs
  // to the big upload. A reading of zero would make the difference meaningless, hence the check
  // below.
  const long baseline = panel.peakKiB();
  ASSERT_GT(baseline, 0);

  // The form is put together by hand around the data, since building it as one string would need
  // the whole gigabyte in the test as well.
  const std::string head = "--" + kFormBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"huge.bin\"\r\n\r\n";
  const std::string tail = "\r\n--" + kFormBoundary + "--\r\n";
  const size_t chunks = 1024;
  std::string chunk(1 << 20, 'u');
  const uint64_t dataSize = uint64_t(chunks) * chunk.size();
  RawConnection conn(port);
  ASSERT_TRUE(conn.connected());
  // Content-Length has to be the exact sum of head, data and tail: too large and the server waits
  // for bytes that never come, too small and the closing boundary is cut off.
  ASSERT_TRUE(
      conn.send("POST /api/files/upload?path=up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Cookie: vq_sid=" +
                c.sid() + "\r\nX-CSRF-Token: " + c.csrf() + "\r\nContent-Type: " + kFormType +
                "\r\nContent-Length: " + std::to_string(head.size() + dataSize + tail.size()) +
                "\r\n\r\n" + head));
  for (size_t i = 0; i < chunks; ++i) {
    chunk[0] = static_cast<char>('a' + i % 26);  // every mebibyte marked
    ASSERT_TRUE(conn.send(chunk)) << "chunk " << i;
  }
  ASSERT_TRUE(conn.send(tail));
  // The closing brace of the JSON answer marks its end; the long limit leaves time for writing the
  // gigabyte.
  ASSERT_TRUE(conn.readUntil("}", 120s)) << conn.received();
  EXPECT_NE(conn.received().find("HTTP/1.1 200"), std::string::npos) << conn.received();
  EXPECT_NE(conn.received().find("已上传 huge.bin"), std::string::npos) << conn.received();

  const long peak = panel.peakKiB();
  // 64 MiB is a sixteenth of the data sent: room for buffers, but far too little to hold the
  // upload.
  EXPECT_LT(peak - baseline, 64 * 1024) << "KiB of peak resident size grown by the upload";
  const fs::path file = panel.root() / "up" / "huge.bin";
  ASSERT_EQ(fs::file_size(file), dataSize);
  std::ifstream in(file, std::ios::binary);
  // Samples the first two, the middle and the last mebibyte. Chunk 512 has to start with 's', as
  // 512 % 26 is 18, and chunk 1023 with 'j', so shifted or swapped chunks would be noticed.
  for (size_t i : {size_t(0), size_t(1), chunks / 2, chunks - 1}) {
    in.seekg(static_cast<std::streamoff>(i * chunk.size()));
    char mark = 0;
    in.read(&mark, 1);
    EXPECT_EQ(mark, static_cast<char>('a' + i % 26)) << "mebibyte " << i;
  }
  in.close();
  fs::remove(file);
}

}  // namespace
}  // namespace vq::test
