#pragma once
// The RESP2 wire format: encoding a command and reading one reply through a
// 4096-byte buffer over any byte source, so the parser can be fed from a
// socket or, in tests, from canned chunks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redisc/reply.h"
#include "util/error.h"

namespace vq::redisc {

// Where reply bytes come from. readSome blocks until at least one byte is
// available and answers how many bytes it stored (never 0), or the
// transport's error (closed connection, deadline).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> readSome(std::span<char> into) = 0;
};

// Bounds that keep a corrupt or hostile peer from exhausting memory or the
// stack. Redis itself never sends a bulk string above 512 MiB.
inline constexpr size_t kMaxLine = 1 << 20;
inline constexpr int64_t kMaxBulk = 512ll << 20;
inline constexpr int64_t kMaxArray = 1ll << 24;
inline constexpr int kMaxDepth = 64;

// The error kind of a server's error reply ("-ERR ..."): the connection is
// still in step with the server. Any other failure of readReply (transport,
// protocol) leaves the stream at an unknown place.
inline constexpr std::string_view kErrorReply = "reply";

// "*N\r\n" then "$len\r\narg\r\n" per argument, built in one buffer so a
// command goes out with one write.
std::string encodeCommand(const std::vector<std::string>& args);

class ReplyReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit ReplyReader(ByteSource& source) : source_(source) {}

  // Reads exactly one reply, nested elements included. A top-level error
  // reply fails with kind kErrorReply; one nested in an array does not, as
  // the array's remaining elements are left unread.
  Result<Reply> readReply();
  // The same, keeping at most textBudget bytes of all its texts together:
  // the first texts whole, then the one that reaches the bound cut, then
  // the rest empty, each cut one with its full length. The bytes are still
  // read off the wire, so the stream stays in step, but a reply of many
  // large elements holds no more than the budget.
  Result<Reply> readReply(size_t textBudget);

 private:
  Result<Reply> readReplyAt(int depth);
  // n bytes and the CR LF behind them, of which the first `keep` are kept.
  Status readBulk(size_t n, size_t keep, std::string& out);
  // Up to and including the next LF, with trailing CR/LF removed.
  Result<std::string> readLine();
  Status fill();

  ByteSource& source_;
  char buf_[kBufferSize];
  size_t begin_ = 0;          // first unread byte in buf_
  size_t end_ = 0;            // one past the last buffered byte
  size_t budget_ = SIZE_MAX;  // bytes of texts the current reply may still keep
};

}  // namespace vq::redisc
