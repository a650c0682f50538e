/*
 * Checks how the program's root folder is chosen and when a path counts as missing. The table runs
 * resolveRoot on a real folder tree, because some of its choices depend on whether a "panel"
 * folder exists. The cases follow the order of precedence: flag, VQ_ROOT, the executable's place,
 * the working folder, and at last ".".
 */
#include "app/root.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/temp_dir.h"

namespace vq::app {
namespace {

TEST(ResolveRoot, Table) {
  test::TempDir tmp;
  const fs::path base = tmp.path();
  // Only folders are made, no executable: the varnoke paths below are plain values.
  for (const char* d :
       {"inpanel/panel", "beside/panel", "plain", "upper/Panel", "cwd/panel", "bare"}) {
    fs::create_directories(base / d);
  }
  // "bare" holds no panel, so the working folder cannot win by its contents and serves only as the
  // base of relative paths: "a/../r/" becomes bare/r, without the trailing slash.
  const fs::path work = base / "bare";

  struct Case {
    std::string name;
    std::string flag;
    RootContext ctx;
    fs::path want;
  };
  const Case cases[] = {
      {"absolute flag", "/srv/vq", {"/env", base / "beside/varnoke", work}, "/srv/vq"},
      {"relative flag made absolute and clean",
       "a/../r/",
       {std::nullopt, std::nullopt, work},
       work / "r"},
      {"flag without working folder stays",
       "rel",
       {std::nullopt, std::nullopt, std::nullopt},
       "rel"},
      {"VQ_ROOT when no flag", "", {"envroot", base / "beside/varnoke", work}, work / "envroot"},
      {"empty VQ_ROOT is skipped", "", {"", base / "beside/varnoke", work}, base / "beside"},
      {"executable inside panel",
       "",
       {std::nullopt, base / "inpanel/panel/varnoke", work},
       base / "inpanel"},
      {"panel compared case-sensitively",
       "",
       {std::nullopt, base / "upper/Panel/varnoke", work},
       base / "upper/Panel"},
      {"executable beside panel",
       "",
       {std::nullopt, base / "beside/varnoke", base / "cwd"},
       base / "beside"},
      {"working folder with panel",
       "",
       {std::nullopt, base / "plain/varnoke", base / "cwd"},
       base / "cwd"},
      {"executable folder otherwise",
       "",
       {std::nullopt, base / "plain/varnoke", work},
       base / "plain"},
      {"working folder without executable",
       "",
       {std::nullopt, std::nullopt, base / "cwd"},
       base / "cwd"},
      {"nothing known", "", {std::nullopt, std::nullopt, std::nullopt}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRoot(c.flag, c.ctx), c.want) << c.name;
}

TEST(ResolveRoot, MissingMeansNotFoundOnly) {
  test::TempDir tmp;
  EXPECT_TRUE(definitelyMissing(tmp.path() / "none"));
  EXPECT_FALSE(definitelyMissing(tmp.path()));
  // The link's target does not exist, yet the link itself does, so the name is taken and must not
  // be reported as missing.
  fs::create_symlink(tmp.path() / "none", tmp.path() / "dangling");
  EXPECT_FALSE(definitelyMissing(tmp.path() / "dangling"));
}

}  // namespace
}  // namespace vq::app
