#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  int code = vq::app::runMain(vq::platform::commandLineArguments(argc, argv));
  // Background tasks (the delayed start, sweepers) may still run: end the
  // process without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
