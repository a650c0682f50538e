// The panel's service host under the Windows service manager, with a
// stand-in for the panel (vq_test_child.exe, which answers -root ROOT and
// -root ROOT stop) as its child.
//   vq_test_svchost.exe ROOT
#include <cstdio>

#include "platform/os.h"
#include "platform/process.h"
#include "svchost/svchost.h"

int main(int argc, char** argv) {
  vq::platform::prepareProcess();
  if (argc < 2) return 2;
  vq::svchost::Handler handler;
  handler.root = argv[1];
  handler.exe = vq::platform::executablePath()->parent_path() / "vq_test_child.exe";
  // The forced end is the one the program ships: taskkill, then the
  // platform's tree kill where taskkill fails (Wine's knows no /T).
  auto st = vq::svchost::runServiceHostWith("VarnokeHostTest", handler);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
