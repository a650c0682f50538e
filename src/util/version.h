#pragma once

#include <string_view>

namespace vq {

// The panel's version, shown by the start-up banner and the overview.
inline constexpr std::string_view kPanelVersion = "1.0.0";

}  // namespace vq
