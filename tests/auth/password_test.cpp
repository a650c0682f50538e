/*
 * Runs the administrator's password file through its life: missing, valid, damaged, unreadable and
 * rewritten, and then checks the MD5 helpers by themselves. loadAdminPassword returns the account
 * and may write the file, while checkPasswordFile gives the same verdict without writing. Both
 * depend on the environment variable for the initial password, which decides whether a damaged
 * file is an error or a reset. The fixture gives each test its own root and clears that variable
 * around it.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/environment.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::auth {
namespace {

// The digest expected whenever the variable for the initial password is unset or empty.
const std::string kHashOfVarnoke = "a199a8f99bf43f8b350534b67eb731e7";

class PasswordFileTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process: a value from the caller's shell or from an earlier
  // test would change the default account and turn refusals into resets.
  void SetUp() override { platform::setEnvironmentValue(kInitialPasswordEnv, std::nullopt); }
  void TearDown() override { platform::setEnvironmentValue(kInitialPasswordEnv, std::nullopt); }
  void writeRaw(const std::string& text) { test::writeAll(passwordFile(root), text); }
  std::string readRaw() { return test::readAll(passwordFile(root)); }
  // The exact bytes of a freshly made file, comments included, so a change to the template's
  // wording must be made here too.
  std::string defaultFile() {
    return "# Varnoke 管理员账号密码（password 使用 MD5 加密）\n"
           "# 忘记密码时：删除本文件并重启面板，即恢复默认账号 admin 与初始密码\n"
           "username=admin\n"
           "password=" +
           kHashOfVarnoke + "\n";
  }

  // Must stay declared before root, which is initialised from it; members are initialised in the
  // order of their declaration.
  test::TempDir tmp_{"vq-pwd"};
  const fs::path root = tmp_.path();
};

TEST_F(PasswordFileTest, MissingFileIsWrittenWithTheDefaultAccount) {
  // Comes before the load, which creates the file; afterwards the check could no longer be seen to
  // leave a missing file missing.
  EXPECT_TRUE(checkPasswordFile(root).has_value());
  EXPECT_FALSE(fs::exists(passwordFile(root))) << "the check writes nothing";
  Account acc = loadAdminPassword(root).value();
  EXPECT_EQ(acc.username, "admin");
  EXPECT_EQ(acc.md5Hex, kHashOfVarnoke);
  EXPECT_EQ(readRaw(), defaultFile());
  EXPECT_TRUE(test::hasMode(passwordFile(root), fs::perms(0600)));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(passwordFile(root).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(PasswordFileTest, InitialPasswordComesFromTheEnvironment) {
  platform::setEnvironmentValue(kInitialPasswordEnv, "s3cret!");
  Account acc = loadAdminPassword(root).value();
  EXPECT_EQ(acc.md5Hex, hashMD5("s3cret!"));
  EXPECT_EQ(readRaw().find("s3cret"), std::string::npos);  // never in clear
  // With the file still there, the next load would read the account stored in it and not ask the
  // variable.
  fs::remove(passwordFile(root));
  // An empty value counts as unset and does not make an empty password.
  platform::setEnvironmentValue(kInitialPasswordEnv, "");
  EXPECT_EQ(loadAdminPassword(root).value().md5Hex, kHashOfVarnoke);
}

// One file text and what the reader makes of it. Valid rows leave cause out, and damaged ones
// leave user and hex empty.
struct FileCase {
  const char* name;
  std::string text;
  std::string user;  // empty: the file is damaged
  std::string hex;
  std::string cause{};  // of a damaged file
};

TEST_F(PasswordFileTest, ReaderTable) {
  // The same 32 digits in both cases: a digest written in capitals is expected back in lower case.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef";
  // Keys match in any case and also as "user" and "pass", with blanks trimmed around key and
  // value. A line splits at its first equals sign, so "username=a=b" gives the name "a=b". Where a
  // password comes twice the later one counts, and a line without an equals sign is skipped. The
  // binary row passes its length of 5, because the text starts with a null byte and would
  // otherwise end up empty.
  const FileCase cases[] = {
      {"other keys and blanks", "  User = Admin \n PASS=  " + upper + "  \n", "Admin", lower},
      {"crlf line ends", "username=bob\r\npassword=" + lower + "\r\n", "bob", lower},
      {"second password wins, bare key ignored",
       "username=a\npassword=" + std::string(32, 'f') + "\npassword\npass=" + lower + "\n", "a",
       lower},
      {"indented comment", "   # username=evil\nusername=a\npassword=" + lower, "a", lower},
      {"later equals stay in the value", "username=a=b\npassword=" + lower, "a=b", lower},
      {"31 digits (a cut line)", "username=a\npassword=" + lower.substr(1) + "\n", "", "",
       "密码不是 32 位 MD5"},
      {"password in clear", "username=a\npassword=hunter2\n", "", "", "密码不是 32 位 MD5"},
      {"no name line", "password=" + lower + "\n", "", "", "没有用户名"},
      {"empty name", "username=\npassword=" + lower + "\n", "", "", "没有用户名"},
      {"empty file", "", "", "", "没有用户名"},
      {"binary junk", std::string("\0\xff\n=\n", 5), "", "", "没有用户名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.text);
    auto acc = loadAdminPassword(root);
    if (c.user.empty()) {
      // Kept as it is, and refused with the file and the two ways out.
      ASSERT_FALSE(acc.has_value());
      EXPECT_EQ(acc.error().message,
                "密码文件 " + passwordFile(root).string() + " 已损坏（" + c.cause +
                    "）：请按原格式修复它，或删除它后重启面板以恢复初始账号 admin");
      // The check and the load must report a damaged file in the same words.
      EXPECT_EQ(checkPasswordFile(root).error().message, acc.error().message);
      // A refused file keeps its bytes, so the administrator can still repair it.
      EXPECT_EQ(readRaw(), c.text);
    } else {
      ASSERT_TRUE(acc.has_value());
      EXPECT_TRUE(checkPasswordFile(root).has_value());
      EXPECT_EQ(acc->username, c.user);
      EXPECT_EQ(acc->md5Hex, c.hex);
      EXPECT_EQ(readRaw(), c.text);  // a valid file is not rewritten
    }
  }
}

// The administrator who sets the initial password asks for the reset: a
// damaged file then gets the initial account with it.
TEST_F(PasswordFileTest, DamagedFileWithTheVariableSetIsTheInitialAccount) {
  // Four digits instead of 32, which is refused when the variable is not set.
  writeRaw("username=admin\npassword=0123\n");
  platform::setEnvironmentValue(kInitialPasswordEnv, "pw-again");
  EXPECT_TRUE(checkPasswordFile(root).has_value());
  Account acc = loadAdminPassword(root).value();
  EXPECT_EQ(acc.username, "admin");
  EXPECT_EQ(acc.md5Hex, hashMD5("pw-again"));
  // The reset also reaches the disk, so the account holds without the variable on the next run.
  EXPECT_NE(readRaw().find("password=" + hashMD5("pw-again") + "\n"), std::string::npos);
}

TEST_F(PasswordFileTest, AFileThatCannotBeReadIsRefused) {
  // Windows reports a file standing where a folder should be as a missing
  // path, which is the documented reset.
  if (platform::isWindows()) GTEST_SKIP() << "Windows reads this as a missing file";
  // A plain file where the config folder should be: nothing to read, and
  // nothing that tells the file is missing either.
  fs::create_directories(root / "panel");
  // The password file's parent is now a plain file, so opening the path fails with an error other
  // than "not found". Taking that for a missing file would bring back the default account.
  std::ofstream(root / "panel" / "config") << "x";
  auto acc = loadAdminPassword(root);
  ASSERT_FALSE(acc.has_value());
  // Only the start of the cause is compared, since the rest is the system's own error text.
  EXPECT_NE(acc.error().message.find("已损坏（无法读取: "), std::string::npos)
      << acc.error().message;
  // With the variable set the initial account holds for this run although
  // its write fails.
  platform::setEnvironmentValue(kInitialPasswordEnv, "pw");
  EXPECT_EQ(loadAdminPassword(root).value().md5Hex, hashMD5("pw"));
  EXPECT_FALSE(writePasswordFile(root, "admin", kHashOfVarnoke));
}

TEST_F(PasswordFileTest, WriteRoundTripsAndRefusesLineBreaks) {
  ASSERT_TRUE(writePasswordFile(root, "Root User", hashMD5("pw")));
  auto acc = readPasswordFile(passwordFile(root));
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->username, "Root User");
  EXPECT_EQ(acc->md5Hex, hashMD5("pw"));
  // Written as it is, this name would end its line early and add a password line of its own to the
  // file.
  EXPECT_FALSE(writePasswordFile(root, "a\npassword=" + std::string(32, '0'), hashMD5("pw")));
  // The refused write left the earlier account in place.
  EXPECT_EQ(readPasswordFile(passwordFile(root))->username, "Root User");
}

TEST(PasswordCheck, HashFollowsRfc1321) {
  // The last row has characters outside ASCII: the digest is taken over the bytes of the text, not
  // over its characters.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hashMD5(in), want) << in;
}

TEST(PasswordCheck, VerifyTable) {
  const std::string hex = hashMD5("pw");
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A stored value is "md5:" and 32 hex digits. The prefix must be in lower case at the very
  // start, while blanks around the digits and capitals among them are accepted. An empty stored
  // value matches no password here, and the empty password passes against its own digest.
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"pw", "md5:" + hex, true},
      {"pw", "md5:" + upper + " ", true},
      {"pw", "md5: " + hex, true},
      {"PW", "md5:" + hex, false},
      {"pw", hex, false},
      {"pw", "MD5:" + hex, false},
      {"pw", " md5:" + hex, false},
      {"pw", "", false},
      {"pw", "md5:", false},
      {"pw", "md5:" + hex.substr(0, 31), false},
      {"", "md5:" + hashMD5(""), true},
  };
  for (const auto& [pw, stored, want] : cases)
    EXPECT_EQ(verifyPassword(pw, stored), want) << stored;
  EXPECT_TRUE(isMD5Hex(upper));
  // 33 digits are one too many; the next line has the right length of 32 but ends in a letter that
  // is no hex digit.
  EXPECT_FALSE(isMD5Hex(hex + "0"));
  EXPECT_FALSE(isMD5Hex(std::string(31, 'a').append("g")));
}

}  // namespace
}  // namespace vq::auth
