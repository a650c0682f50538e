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
  // Wine's taskkill knows no /T, which the host's forced end passes; the
  // platform's tree kill ends the tree there too.
  handler.options.calls.killTree = vq::platform::killProcessTree;
  auto st = vq::svchost::runServiceHostWith("VarnokeHostTest", handler);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}
