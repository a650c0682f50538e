#pragma once
// libcurl's process-wide set-up, done once before the first handle of any
// of this unit's clients.

namespace vq::fetch {

void curlGlobalInit();

}  // namespace vq::fetch
