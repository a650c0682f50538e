#pragma once
// Raw deflate of content in pieces on several threads at once. A piece
// after its entry's first is primed with the 32 KiB of content just before
// it, and every piece but the entry's last ends on a byte boundary (a sync
// flush), so the pieces joined in order make one deflate stream, nearly the
// bytes one compressor would have written alone.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "util/background.h"

namespace vq::archive {

struct DeflatePiece {
  std::string in;      // the content
  std::string window;  // up to 32 KiB of content before it; empty for an entry's first
  bool last = false;   // the entry's last piece: ends the stream
  // Filled by the pool:
  std::string out;        // the compressed bytes
  std::uint32_t crc = 0;  // CRC-32 of in
  bool ok = false;
  bool done = false;  // under the pool's lock
};

class DeflatePool {
 public:
  // threads 0 compresses each piece in submit itself.
  DeflatePool(int level, unsigned threads);
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  void submit(std::shared_ptr<DeflatePiece> piece);
  // Returns once the piece has been compressed (or has failed: ok false).
  void wait(const std::shared_ptr<DeflatePiece>& piece);

  // The window the next piece of the same entry needs after this content.
  static void slideWindow(std::string& window, std::string_view content);

 private:
  void run();

  int level_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<DeflatePiece>> queue_;
  bool closing_ = false;
  bool threaded_ = false;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

}  // namespace vq::archive
