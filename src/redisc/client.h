#pragma once
// A minimal RESP2 client over one plain TCP connection to the local Redis.
// It knows no command: any list of arguments goes out, any reply comes back.
// A Client serves one task at a time and is never shared.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redisc/reply.h"
#include "util/error.h"

namespace vq::redisc {

using Duration = std::chrono::milliseconds;

// The deadline that covers one command's write and the reading of its whole
// reply, nested elements included.
inline constexpr Duration kCommandDeadline{5000};

Status Shutdown(const std::string& addr, const std::string& password);

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Connects within connectLimit; sends AUTH only for a non-empty password
  // and SELECT only for a database above 0. A failed AUTH or SELECT closes
  // the connection before the error is answered.
  static Result<Client> Dial(const std::string& addr, const std::string& password, int database,
                             Duration connectLimit);

  // "空命令" for no arguments; otherwise one write, then one reply.
  Result<Reply> Do(const std::vector<std::string>& args);

  // Closing twice, or a client that never connected, is fine.
  Status Close();

  const std::string& addr() const { return addr_; }

  // Test hook: the per-command deadline (kCommandDeadline by default).
  void setDeadlineForTest(Duration d) { deadline_ = d; }

 private:
  friend Status Shutdown(const std::string& addr, const std::string& password);
  struct Conn;
  std::unique_ptr<Conn> conn_;
  std::string addr_;
  Duration deadline_ = kCommandDeadline;
};

// Asks the server at addr to shut down. A plain SHUTDOWN, so a server with
// save points writes its data first instead of losing what changed since the
// last save. The outcome is only the dial's or the write's failure: the
// caller watches the process to learn whether the server went away.
Status Shutdown(const std::string& addr, const std::string& password);

}  // namespace vq::redisc
