// The three ways the file manager writes over a file (save, upload,
// extraction) keep what the file was: its owner, group and mode through the
// atomic replace, and its hard links sharing it. A new file takes its
// folder's owner, so a site's user keeps its own files. The panel runs as
// root for these; others skip.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/archives.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

// nobody:nogroup on Debian: an owner no test process runs as.
constexpr uid_t kSiteUser = 65534;
constexpr gid_t kSiteGroup = 65534;

struct Facts {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  nlink_t links;
  ino_t inode;
};

Facts factsOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Facts{st.st_uid, st.st_gid, st.st_mode & 07777u, st.st_nlink, st.st_ino};
}

void giveToSite(const fs::path& p, unsigned mode) {
  ASSERT_EQ(::chown(p.c_str(), kSiteUser, kSiteGroup), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

class FilesOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  }
  fs::path at(std::string_view rel) { return ts.root() / rel; }

 public:
  // Writes content to the root-relative file the way named.
  using Writer = std::function<HttpResponse(FilesOwner&, const std::string&, const std::string&)>;
  static HttpResponse save(FilesOwner& t, const std::string& rel, const std::string& content) {
    return t.c.put("/api/files?path=" + queryEscape(rel),
                   json::write({{"content", content}, {"encoding", "utf-8"}}));
  }
  static HttpResponse upload(FilesOwner& t, const std::string& rel, const std::string& content) {
    const fs::path p(rel);
    return t.c.request("POST", "/api/files/upload?path=" + queryEscape(p.parent_path().string()),
                       formBody({{"file", p.filename().string(), content}}),
                       {{"Content-Type", kFormType}});
  }
  static HttpResponse extract(FilesOwner& t, const std::string& rel, const std::string& content) {
    const fs::path p(rel);
    const std::string zip = "incoming-" + p.filename().string() + ".zip";
    writeAll(t.at(zip),
             makeArchive(ArchiveFormat::kZip, {fileItem(p.filename().string(), content, 0600)}));
    return t.c.post("/api/files/extract",
                    json::Value{{"path", zip}, {"target", p.parent_path().string()}}.dump());
  }

  // Writes content through w and tells what the file then is.
  Facts writeThrough(const Writer& w, const std::string& rel, const std::string& content) {
    auto res = w(*this, rel, content);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(readAll(at(rel)), content);
    return factsOf(at(rel));
  }

 protected:
  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

const struct Way {
  const char* name;
  FilesOwner::Writer write;
} kWays[] = {
    {"save", &FilesOwner::save},
    {"upload", &FilesOwner::upload},
    {"extract", &FilesOwner::extract},
};

// One link: replaced whole, the owner, group and mode carried over. Two
// links: the new content written into the file itself, which both share.
TEST_F(FilesOwner, WritingOverAFileKeepsItsOwnerGroupModeAndLinks) {
  for (const bool linked : {false, true}) {
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(way.name) + (linked ? ", two links" : ", one link"));
      const std::string file = std::string(way.name) + (linked ? "-linked" : "") + ".conf";
      const std::string rel = "site/" + file;
      writeAll(at(rel), "old text that is longer than the new one");
      const unsigned mode = linked ? 0604 : 0640;
      giveToSite(at(rel), mode);
      fs::create_directories(at("elsewhere"));
      const fs::path second = at("elsewhere/" + file);
      if (linked) fs::create_hard_link(at(rel), second);
      const ino_t before = factsOf(at(rel)).inode;

      const Facts f = writeThrough(way.write, rel, "new");
      EXPECT_EQ(f.uid, kSiteUser);
      EXPECT_EQ(f.gid, kSiteGroup);
      EXPECT_EQ(f.mode, mode);
      if (linked) {
        EXPECT_EQ(readAll(second), "new");
        EXPECT_EQ(f.links, 2u);
        EXPECT_EQ(f.inode, before);
      } else {
        EXPECT_NE(f.inode, before) << "replaced whole";
      }
    }
  }
  // Nothing staged is left beside the files.
  for (const auto& e : fs::directory_iterator(at("site"))) {
    EXPECT_EQ(e.path().extension(), ".conf") << e.path();
  }
}

TEST_F(FilesOwner, ANewFileTakesItsFoldersOwner) {
  fs::create_directories(at("site"));
  giveToSite(at("site"), 0755);
  fs::create_directories(at("panel-own"));
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    const std::string rel = std::string("site/new-") + way.name + ".txt";
    const Facts f = writeThrough(way.write, rel, "fresh");
    EXPECT_EQ(f.uid, kSiteUser);
    EXPECT_EQ(f.gid, kSiteGroup);
    const std::string own = std::string("panel-own/new-") + way.name + ".txt";
    EXPECT_EQ(writeThrough(way.write, own, "fresh").uid, 0u) << "the panel's own folder";
  }
  EXPECT_EQ(factsOf(at("site/new-save.txt")).mode, 0644u);
  EXPECT_EQ(factsOf(at("site/new-upload.txt")).mode, 0644u);
  EXPECT_EQ(factsOf(at("site/new-extract.txt")).mode, 0600u);
}

}  // namespace
}  // namespace vq::test
