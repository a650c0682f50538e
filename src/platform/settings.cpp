/*
 * Looks a setting's variable up by its table name; settingText falls back to the default, which
 * may be empty.
 */
#include "platform/settings.h"

#include "platform/os.h"

namespace vq::platform {

std::optional<std::string> settingFromEnv(Setting s) {
  auto v = environmentValue(settingName(s).data());
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string settingText(Setting s) {
  if (auto v = settingFromEnv(s)) return *v;
  return std::string(settingDefault(s));
}

}  // namespace vq::platform
