/*
 * Parses the command line from one table of flags, which also produces the usage listing.
 * parseFlags walks the arguments, looks each name up in the table and stores the value through the
 * row's member pointer, stopping at the first argument that is not a flag. What remains becomes
 * the plain arguments, whose first entry the mode tests read. A bad flag ends parsing at once with
 * a complaint, the usage text and status 2.
 */
#include "app/flags.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace vq::app {

namespace {

enum class FlagKind { kText, kSwitch };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  // Only printed by usageText. The value in force comes from the member's initializer in Flags, so
  // the two must be changed together.
  std::string_view defaultValue;  // shown for text flags that have one
  std::string_view help;
  // Each row sets the one pointer that matches its kind; parseFlags uses it without a null check.
  std::string Flags::*text = nullptr;
  bool Flags::*on = nullptr;
};

// In alphabetical order, the order of the usage listing.
const FlagDef kFlags[] = {
    {"boot", FlagKind::kSwitch, "", "兼容旧参数：面板启动后总会自动拉起全部已部署服务", nullptr,
     &Flags::boot},
    {"root", FlagKind::kText, "", "面板根目录", &Flags::root, nullptr},
    {"service", FlagKind::kSwitch, "",
     "以 Windows 服务方式运行（由服务管理器调用，一般无需手动使用）", nullptr, &Flags::service},
    {"svcname", FlagKind::kText, "Varnoke", "Windows 服务名（需与 sc 注册的服务名一致）",
     &Flags::svcname, nullptr},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The truth values a switch accepts after '='.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

// A text in double quotes with its quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ParseResult failure(std::string_view program, std::string complaint) {
  ParseResult r;
  r.kind = ParseResult::Kind::kError;
  r.text = complaint + "\n" + usageText(program);
  r.exitCode = 2;
  return r;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}", f.name);
    if (f.kind == FlagKind::kText) out += " string";
    out += "\n    \t";
    out += f.help;
    if (f.kind == FlagKind::kText && !f.defaultValue.empty()) {
      out += fmt::format(" (default {})", quoted(f.defaultValue));
    }
    out += "\n";
  }
  return out;
}

ParseResult parseFlags(std::string_view program, const std::vector<std::string>& args) {
  ParseResult r;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // An empty argument or a lone "-" is plain and ends the flags too.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, fmt::format("bad flag syntax: {}", s));
    }
    // Keeps "-root=" (an empty value) apart from "-root" (no value, so the next argument is
    // taken). Only the first '=' splits: "-root=a=b" gives "a=b".
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    // Help is not in the table, so it is recognised only after the lookup fails.
    if (!def) {
      if (name == "h" || name == "help") {
        r.kind = ParseResult::Kind::kHelp;
        r.text = usageText(program);
        r.exitCode = 0;
        return r;
      }
      return failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->kind == FlagKind::kSwitch) {
      // A bare switch means true and never takes the next argument: in "-boot false" the word
      // "false" ends the flags and becomes the first plain argument.
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return failure(program, fmt::format("invalid boolean value {} for -{}: parse error",
                                              quoted(*value), name));
        }
        on = *b;
      }
      r.flags.*(def->on) = on;
    } else {
      if (!value) {
        if (i + 1 >= args.size())
          return failure(program, fmt::format("flag needs an argument: -{}", name));
        // Taken even when it starts with a dash: "-root -boot" sets root to "-boot" and leaves
        // boot off.
        value = args[++i];
      }
      r.flags.*(def->text) = std::string(*value);
    }
  }
  // Here i is the first argument not consumed: for "-boot stop" it is 1, so plain holds just
  // "stop".
  r.flags.plain.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

bool isStopMode(const Flags& flags) {
  return !flags.plain.empty() && flags.plain.front() == "stop";
}

bool isLoginCodeMode(const Flags& flags) {
  return !flags.plain.empty() && flags.plain.front() == "login-code";
}

}  // namespace vq::app
