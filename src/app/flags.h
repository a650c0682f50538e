#pragma once
// The command line: flags first (one or two leading dashes, a text flag's
// value after '=' or as the next argument), then plain arguments. Errors and
// the usage listing read as operators of such programs know them.

#include <string>
#include <string_view>
#include <vector>

namespace vq::app {

struct Flags {
  std::string root;                 // -root: the root folder
  bool boot = false;                // -boot: accepted and ignored
  bool service = false;             // -service: run under the service host
  std::string svcname = "Varnoke";  // -svcname: the service name
  std::vector<std::string> plain;   // the arguments after the flags
};

struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Flags flags;
  // For kHelp and kError: what goes to standard error (the complaint, then
  // the usage listing).
  std::string text;
  // The exit status for kHelp (0) and kError (2).
  int exitCode = 0;
};

// program is the program path as invoked (argv[0]); args the rest.
ParseResult parseFlags(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and every flag with its help text.
std::string usageText(std::string_view program);

// The stop mode: the first plain argument is exactly "stop".
bool isStopMode(const Flags& flags);

// The login-code mode: the first plain argument is exactly "login-code".
bool isLoginCodeMode(const Flags& flags);

}  // namespace vq::app
