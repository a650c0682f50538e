// Archives the packer writes, read by other programs: Python's zipfile and
// Info-ZIP's unzip check every entry's checksum, size, mode, time and method
// (folders stored, files deflated, empty ones too), and
// the zip64 forms once a tree has more entries, or a file more bytes, than
// the classic fields can count.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// Checks the archive against the folder it was packed from; prints one line
// per difference and "ok" at the end. Entries past 64 MiB are compared by
// their size only.
constexpr std::string_view kCheck = R"PY(
import os, sys, time, zipfile, zlib
zip_path, base, deep = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
bad = []
with zipfile.ZipFile(zip_path) as z:
    if deep:
        first = z.testzip()
        if first: bad.append("bad checksum: " + first)
    seen = set()
    for i in z.infolist():
        seen.add(i.filename.rstrip("/"))
        disk = os.path.join(base, i.filename)
        st = os.stat(disk)
        if i.is_dir() != os.path.isdir(disk): bad.append("kind: " + i.filename)
        if i.is_dir() != (i.compress_type == zipfile.ZIP_STORED): bad.append("method: " + i.filename)
        if (i.external_attr >> 16) & 0o777 != st.st_mode & 0o777:
            bad.append("mode: %s %o" % (i.filename, (i.external_attr >> 16) & 0o777))
        if i.date_time != time.localtime(st.st_mtime - st.st_mtime % 2)[:6]:
            bad.append("time: %s %s" % (i.filename, i.date_time))
        if i.is_dir(): continue
        if i.file_size != st.st_size: bad.append("size: %s %d" % (i.filename, i.file_size))
        if st.st_size < (1 << 26):
            with open(disk, "rb") as f, z.open(i) as g:
                if f.read() != g.read(): bad.append("content: " + i.filename)
    top = os.path.basename(base.rstrip("/"))
    for d, dirs, files in os.walk(base):
        for n in dirs + files:
            rel = os.path.relpath(os.path.join(d, n), base)
            if rel.split(os.sep)[0] in seen and rel not in seen: bad.append("missing: " + rel)
for b in bad[:20]: print(b)
print("ok" if not bad else "%d differences" % len(bad))
)PY";

class FilesPackReaders : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }

  // Packs the items of dir into name.zip through the API.
  void pack(std::string_view dir, const std::vector<std::string>& paths, std::string_view name) {
    HttpRequest q;
    q.method = "POST";
    q.target = "/api/files/zip";
    q.body = json::Value{{"dir", dir}, {"paths", paths}, {"name", name}}.dump();
    q.headers = {{"Cookie", "vq_sid=" + c.sid()},
                 {"X-CSRF-Token", c.csrf()},
                 {"Content-Type", "application/json"}};
    q.timeout = std::chrono::seconds(300);
    auto res = sendRequest(ts.port(), q);
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // What a program prints, and whether it ended well.
  std::pair<bool, std::string> run(const fs::path& program, std::vector<std::string> args) {
    platform::CommandSpec spec{.program = program, .args = std::move(args), .timeout = 300s};
    auto out = platform::runCommand(spec);
    if (!out) return {false, out.error().message};
    return {out->success(), out->output};
  }

  // Python's view of the archive against dir; deep: with every checksum
  // checked, by Python and by unzip, which reads all the content.
  void expectReadable(const fs::path& zip, const fs::path& dir, bool deep) {
    VQ_REQUIRE_PROGRAM(python, "python3");
    VQ_REQUIRE_PROGRAM(unzip, "unzip");
    writeAll(ts.root() / "check.py", kCheck);
    auto [ok, said] = run(python, {(ts.root() / "check.py").string(), zip.string(),
                                   dir.string() + "/", deep ? "1" : "0"});
    EXPECT_TRUE(ok && said.ends_with("ok\n")) << said;
    if (!deep) return;
    auto [tested, report] = run(unzip, {"-tqq", zip.string()});
    EXPECT_TRUE(tested) << report;
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

// Contents that cross the packer's piece boundaries in every way: none, one
// byte, exactly two pieces (the last one empty), and several pieces of text
// and noise, whose back-references reach into the piece before.
TEST_F(FilesPackReaders, ContentsModesAndTimesReadBack) {
  std::string noise(1'300'000, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string text;
  while (text.size() < 900'000) text += "line " + std::to_string(text.size() % 977) + " again\n";
  const struct {
    std::string name;
    std::string content;
  } files[] = {
      {"t/empty.txt", ""},
      {"t/one.txt", "1"},
      {"t/two-pieces.txt", std::string(512 * 1024, 'a')},
      {"t/mixed.bin", noise.substr(0, 400'000) + text + noise},
      {"t/资料/说明 文件.txt", "中文内容"},
  };
  for (const auto& f : files) writeAll(at(f.name), f.content);
  fs::create_directories(at("t/空"));
  fs::permissions(at("t/one.txt"), fs::perms(0600));
  fs::permissions(at("t/资料"), fs::perms(0750));
  fs::last_write_time(at("t/mixed.bin"), fs::file_time_type::clock::now() - 24h * 400);

  pack("", {"t"}, "t");
  expectReadable(at("t.zip"), ts.root(), true);
}

// More entries than 65,535, and a file past 4 GiB (sparse: it costs no
// disk) with one more after it, whose header then lies past 4 GiB too. The
// big archive is read without inflating the big file, which takes long.
TEST_F(FilesPackReaders, Zip64WhereTheClassicFieldsEnd) {
  for (int d = 0; d < 67; ++d) {
    const fs::path dir = at("many/d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / std::to_string(f)) << f;
  }
  writeAll(at("big/head.txt"), "head");
  writeAll(at("big/tail.txt"), "tail");
  std::ofstream(at("big/huge.bin")).close();
  fs::resize_file(at("big/huge.bin"), (std::uint64_t(4) << 30) + 12345);

  pack("", {"many"}, "many");
  expectReadable(at("many.zip"), ts.root(), true);
  pack("", {"big"}, "big");
  expectReadable(at("big.zip"), ts.root(), false);
}

}  // namespace
}  // namespace vq::test
