#pragma once
// A minimal RESP2 client over one plain TCP connection to the local Redis.
// It knows no command: any list of arguments goes out, any reply comes back.
// A Client serves one task at a time and is never shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Commands a pipeline writes before it reads their replies, so that neither
// side buffers without bound.
inline constexpr size_t kPipelineBatch = 128;

Status shutdown(const std::string& addr, const std::string& password);

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Connects within connectLimit; sends AUTH only for a non-empty password
  // and SELECT only for a database above 0. A failed AUTH or SELECT closes
  // the connection before the error is answered.
  static Result<Client> dial(const std::string& addr, const std::string& password, int64_t database,
                             Duration connectLimit);

  // "空命令" for no arguments; otherwise one write, then one reply. A server's
  // error reply fails with kind kErrorReply and leaves the connection usable;
  // after any other failure (transport, time-out, a reply that breaks the
  // protocol) the stream cannot be trusted, so the connection is closed and
  // every later command fails at once.
  Result<Reply> call(const std::vector<std::string>& args);
  // The same, with the reply's texts kept within textBudget bytes together
  // (ReplyReader::readReply): for replies whose size the caller cannot know.
  Result<Reply> call(const std::vector<std::string>& args, size_t textBudget);

  // The commands back to back, one write per batch of kPipelineBatch, and
  // their replies in order: one answer per command, as Do would give it (an
  // empty command answers "空命令" and is not sent). Once the connection
  // fails, that answer and every later one carry the failure. The command
  // deadline bounds each wait: from the batch's write to its first reply,
  // then from one reply to the next.
  std::vector<Result<Reply>> pipeline(const std::vector<std::vector<std::string>>& commands);

  // Closing twice, or a client that never connected, is fine.
  Status close();

  const std::string& addr() const { return addr_; }

  // Test hook: the per-command deadline (kCommandDeadline by default).
  void setDeadlineForTest(Duration d) { deadline_ = d; }

 private:
  friend Status shutdown(const std::string& addr, const std::string& password);
  struct Conn;
  // One reply; a failure other than an error reply closes the connection.
  Result<Reply> readOne(size_t textBudget = SIZE_MAX);

  std::unique_ptr<Conn> conn_;
  std::string addr_;
  Duration deadline_ = kCommandDeadline;
};

// Asks the server at addr to shut down. A plain SHUTDOWN, so a server with
// save points writes its data first instead of losing what changed since the
// last save. The outcome is only the dial's or the write's failure: the
// caller watches the process to learn whether the server went away.
Status shutdown(const std::string& addr, const std::string& password);

}  // namespace vq::redisc
