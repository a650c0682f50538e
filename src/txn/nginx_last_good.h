#pragma once
// The last copy of each site file that passed Nginx's test, and the set
// Nginx loads from them while a file broken outside the panel fails it.
//
// A site file edited by hand (or any file on disk) can break after it was
// loaded. Without a way round it, Nginx could not be reloaded at all until
// the file is mended: a ban would reach the deny list but not the running
// Nginx, and an expired ban would stay in force. So after every passed test
// of the generated set the panel keeps a copy of each site file in
// vhost-good/ beside vhost/; when the test fails in a site file the change
// did not write, the main file is written to include that copy in place of
// the broken file, and the change goes ahead with the broken site serving
// what it served before. The next change (or the ban expiry's retry once
// the file has changed) writes the generated main file again.
//
// All of it runs under the caller's hold of the configuration lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "txn/nginx_fault.h"
#include "txn/save_plan.h"

namespace vq::txn {

std::filesystem::path lastGoodDir(const std::filesystem::path& root, const config::Config& c);
// Where the maintenance servers of sites with no passing copy are written.
std::filesystem::path standInDir(const std::filesystem::path& root, const config::Config& c);

// Nginx's test of the generated set: the main file written as generated
// first (a fallback main file goes) and, when the test passes, every site
// file's copy brought up to date. Nginx's output when it refuses the set.
std::optional<std::string> testGeneratedNginx(const std::filesystem::path& root,
                                              const config::Config& c);

class StagedCopies;

struct NginxTrial {
  std::optional<std::string> refused;  // Nginx's test output when it refuses the set
  bool reloaded = false;               // live took the set, which needed no test then
  // live was signalled and gave no answer in time (the message says so): it
  // may take the set yet, so an undo reloads it back as after a reload taken.
  std::optional<std::string> unanswered = std::nullopt;
  // The set passed the test, but the running Nginx refused it: Nginx's line
  // (a port another program holds, which the test does not bind).
  std::optional<std::string> reloadRefused = std::nullopt;
  // The site files' copies, made ready but not yet the last good ones while
  // a running Nginx has not taken the set (placeCopies).
  std::shared_ptr<StagedCopies> copies = nullptr;
};

// The main file on disk is one writeFallbackMain wrote: a site file is
// known to fail Nginx's test until it is mended.
bool fallbackMainInPlace(const std::filesystem::path& root, const config::Config& c);
// While a fallback main file is in place: the words for the end of an
// answer that says Nginx loads it ("，但 … 未通过检测，在修复之前 … 以上次检测
// 通过的副本或维护页代替"), naming the site files it stands in for; empty
// otherwise.
std::string fallbackInPlaceText(const std::filesystem::path& root, const config::Config& c);

// The same, with the reload of a running Nginx (live) tried first as the
// test. Not while a fallback main file is in place: a file on disk is
// known to be broken, and the reload would only be refused. While live
// runs, the copies wait for it to take the set (placeCopies); only a set
// that no Nginx runs yet takes them at the test.
NginxTrial tryGeneratedNginx(const std::filesystem::path& root, const config::Config& c,
                             services::Manager* live);

// The running Nginx has taken the set: the trial's copies become the last
// good ones, but for the site files that set did not load as they are.
void placeCopies(const NginxTrial& trial, const std::vector<std::filesystem::path>& notLoaded);

// After the generated set failed in fault's file: the main file rewritten
// to swap every site file that is (or names) a failing file for its last
// good copy, or its site's maintenance page (gen::standInSiteText) when no
// copy passes, or to leave it out when neither does, until Nginx's
// test passes. Nothing when no such set passes (a failure in the main
// file, say); the main file is then left as generated.
std::optional<NginxFallback> writeFallbackMain(const std::filesystem::path& root,
                                               const config::Config& c, NginxFault fault);

// A refusal of a set that is kept anyway: where Nginx failed, its output,
// and the fallback when one passes.
NginxHeldBack heldBackWithFallback(const std::filesystem::path& root, const config::Config& c,
                                   std::string refused);

}  // namespace vq::txn
