#pragma once
// What a hosted site's code can do to a folder it owns while the panel walks
// it: exchange two of its entries (a folder and a link to somewhere the
// site may not go) over and over with renameat2(RENAME_EXCHANGE), through
// a descriptor of the folder, so it keeps doing so after the panel has
// moved the folder elsewhere (into the recycle bin).

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq::test {

class SwapLoop {
 public:
  SwapLoop(const std::filesystem::path& folder,
           std::vector<std::pair<std::string, std::string>> pairs)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), pairs_(std::move(pairs)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (const auto& [a, b] : pairs_)
          ::renameat2(fd_, a.c_str(), fd_, b.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~SwapLoop() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;

  bool holding() const { return fd_ >= 0; }

 private:
  int fd_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::jthread thread_;
};

// The pairs ("d0", "l0") … of count folders and links.
inline std::vector<std::pair<std::string, std::string>> folderLinkPairs(int count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; ++i)
    out.emplace_back("d" + std::to_string(i), "l" + std::to_string(i));
  return out;
}

}  // namespace vq::test
