#pragma once
// The service actions this process has carried out, counted, so that what
// the overview keeps of the component states is read again after one.

#include <cstdint>

namespace vq::features::services {

uint64_t serviceActionCount();
// After a start, stop, restart or reload, whatever its outcome.
void noteServiceAction();

}  // namespace vq::features::services
