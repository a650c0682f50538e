// The log-on autostart's registry value through reg.exe, as the autostart
// unit runs it: written, read back, replaced and removed.
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/process.h"
#include "platform/wincmd.h"
#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

constexpr const char* kName = "VarnokeTest";

CommandOutput reg(std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = std::string(wincmd::kRegProgram);
  spec.args = std::move(args);
  spec.window = WindowMode::kHidden;
  spec.timeout = std::chrono::seconds(30);
  auto out = runCommand(spec);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : CommandOutput{};
}

TEST(AutostartWin, RunValueIsWrittenReadBackAndRemoved) {
  (void)reg(wincmd::regDeleteRunArgs(kName));
  EXPECT_FALSE(reg(wincmd::regQueryRunArgs(kName)).success());

  const std::string exe = R"(C:\Program Files\Varnoke\varnoke.exe)";
  const std::string data = wincmd::autostartCommandLine(exe, R"(D:\my root\)");
  auto add = reg(wincmd::regAddRunArgs(kName, data));
  ASSERT_TRUE(add.success()) << add.output;
  auto query = reg(wincmd::regQueryRunArgs(kName));
  ASSERT_TRUE(query.success()) << query.output;
  EXPECT_NE(query.output.find(kName), std::string::npos);
  EXPECT_NE(query.output.find("REG_SZ"), std::string::npos);
  EXPECT_NE(query.output.find(data), std::string::npos) << query.output << "\nwant " << data;
  // The data splits back into the program, -root, the root and -boot.
  auto args = wincmd::splitCommandLine(data);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], exe);
  EXPECT_EQ(args[2], R"(D:\my root\)");

  // Switching on twice leaves one value with the latest data.
  const std::string newer = wincmd::autostartCommandLine(exe, R"(E:\vq)");
  ASSERT_TRUE(reg(wincmd::regAddRunArgs(kName, newer)).success());
  query = reg(wincmd::regQueryRunArgs(kName));
  EXPECT_NE(query.output.find(newer), std::string::npos) << query.output;
  EXPECT_EQ(query.output.find("my root"), std::string::npos);

  ASSERT_TRUE(reg(wincmd::regDeleteRunArgs(kName)).success());
  EXPECT_FALSE(reg(wincmd::regQueryRunArgs(kName)).success());
  // Deleting an absent value fails, which is why switching off asks first.
  EXPECT_FALSE(reg(wincmd::regDeleteRunArgs(kName)).success());
}

// The autostart unit itself, with the real reg.exe.
TEST(AutostartWin, SetAndEnabledThroughRegExe) {
  auto runner = autostart::newRegRunner();
  autostart::RegistryAutostart a(*runner);
  const fs::path exe = R"(C:\Program Files\Varnoke\varnoke.exe)";
  const fs::path root = R"(D:\web root)";
  ASSERT_TRUE(a.set(false, exe, root));
  EXPECT_FALSE(a.enabled());
  auto on = a.set(true, exe, root);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(a.enabled());
  auto query = reg(wincmd::regQueryRunArgs(autostart::kValueName));
  EXPECT_NE(
      query.output.find(R"("C:\Program Files\Varnoke\varnoke.exe" -root "D:\web root" -boot)"),
      std::string::npos)
      << query.output;
  ASSERT_TRUE(a.set(true, exe, root));
  ASSERT_TRUE(a.set(false, exe, root));
  EXPECT_FALSE(a.enabled());
  // Off when already off runs no DELETE and succeeds.
  EXPECT_TRUE(a.set(false, exe, root));
}

}  // namespace
}  // namespace vq::platform
