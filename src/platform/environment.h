#pragma once
// Changes to this process's environment.

#include <optional>
#include <string>

namespace vq::platform {

// Sets the variable of this process to the UTF-8 value, or removes it for
// nothing; what environmentValue (platform/os.h) and started programs see.
// Not for while other threads read the environment.
void setEnvironmentValue(const char* name, const std::optional<std::string>& value);

}  // namespace vq::platform
