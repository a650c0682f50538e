#pragma once
// Helpers of the tests that run the real components on the generated files:
// finding a program (the test skips without it), a free loopback port, and
// a child process that the test always ends.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gen_test_util.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/ports.h"

namespace vq::gen::testing {

using test::findProgram;
using test::freeLoopbackPort;
using test::portOpen;
// A component started by a test, ended with it.
using Component = test::ChildProcess;

// Runs a program to its end (20 s at most); output and exit status.
inline platform::CommandOutput run(const fs::path& program, std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.envOverrides = std::move(env);
  spec.timeout = std::chrono::seconds(20);
  auto out = platform::runCommand(spec);
  if (!out) {
    platform::CommandOutput failed;
    failed.output = out.error().message;
    failed.status.code = -1;
    return failed;
  }
  return *out;
}

}  // namespace vq::gen::testing
