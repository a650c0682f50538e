/*
 * Compresses pieces of content into raw deflate data on worker threads. Each piece carries its own
 * input, preceding window and result, so workers share only the queue and the done flags, both
 * under mu_. A submitted piece belongs to its worker until wait returns; only then are its output,
 * CRC and ok flag settled. When no thread could be started, submit does the work itself.
 */
#include "archive/deflate_pool.h"

#include <zlib.h>

#include <algorithm>

namespace vq::archive {

namespace {

constexpr std::size_t kWindow = 32 * 1024;

// One compressor per thread, reset for each piece: setting one up costs
// more than compressing a small file.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Negative window bits give raw deflate without zlib's header and checksum, hence the separate
    // CRC over the input.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void compress(DeflatePiece& p) {
    p.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.in.data()), static_cast<uInt>(p.in.size())));
    p.ok = ok_ && run(p);
  }

 private:
  bool run(DeflatePiece& p) {
    if (deflateReset(&z_) != Z_OK) return false;
    // The reset forgets any earlier dictionary, so the window must be set again here, before the
    // first deflate call.
    if (!p.window.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(p.window.data()),
                             static_cast<uInt>(p.window.size())) != Z_OK) {
      return false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(p.in.data());
    z_.avail_in = static_cast<uInt>(p.in.size());
    // The bound holds for the final block; a sync flush's marker fits in the
    // margin, and more room is added should it not.
    std::size_t room = deflateBound(&z_, static_cast<uLong>(p.in.size())) + 64;
    // A sync flush ends on a byte boundary without marking a final block, so the next piece's
    // output can follow directly.
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    bool complete = false, failed = false;
    p.out.clear();
    while (!complete && !failed) {
      const std::size_t used = p.out.size();
      // room is the total size, not an increment: with 1000 bytes filled, the next round asks for
      // 66536 and writes from offset 1000.
      p.out.resize_and_overwrite(room, [&](char* buf, std::size_t n) {
        z_.next_out = reinterpret_cast<Bytef*>(buf + used);
        z_.avail_out = static_cast<uInt>(n - used);
        const int rc = deflate(&z_, flush);
        // A sync flush that fills the buffer may have more to give, so it counts as complete only
        // with room left.
        complete =
            rc == Z_STREAM_END || (!p.last && rc == Z_OK && z_.avail_in == 0 && z_.avail_out > 0);
        // No progress with room left would repeat for ever.
        failed = (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ||
                 (rc == Z_BUF_ERROR && z_.avail_out > 0);
        return n - z_.avail_out;
      });
      room += 64 * 1024;
    }
    return complete;
  }

  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

DeflatePool::DeflatePool(int level, unsigned threads) : level_(level) {
  for (unsigned i = 0; i < threads; ++i) {
    if (!tasks_.start("zip compressor", [this](std::stop_token) { run(); })) break;
    threaded_ = true;
  }
}

DeflatePool::~DeflatePool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Pieces still queued are dropped and never become done, so nobody may be waiting for one.
    queue_.clear();
  }
  ready_.notify_all();
  tasks_.stopAndJoin();
}

void DeflatePool::submit(std::shared_ptr<DeflatePiece> piece) {
  if (!threaded_) {
    Deflater(level_).compress(*piece);
    piece->done = true;
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(piece));
  }
  ready_.notify_one();
}

void DeflatePool::wait(const std::shared_ptr<DeflatePiece>& piece) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return piece->done; });
}

void DeflatePool::run() {
  Deflater deflater(level_);
  for (;;) {
    std::shared_ptr<DeflatePiece> piece;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (closing_) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      deflater.compress(*piece);
    } catch (const std::exception&) {
      piece->ok = false;  // out of memory: the packer reports it, never waits for ever
    }
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a waiter cannot miss it between its test and its sleep.
      piece->done = true;
    }
    done_.notify_all();
  }
}

void DeflatePool::slideWindow(std::string& window, std::string_view content) {
  if (content.size() >= kWindow) {
    window.assign(content.substr(content.size() - kWindow));
    return;
  }
  window.append(content);
  // A 30 KB window given 5 KB of content loses its oldest 3 KB.
  if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
}

}  // namespace vq::archive
