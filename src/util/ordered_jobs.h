#pragma once
// Numbered jobs run side by side on a few threads and answered as if they
// had run one after another: each thread takes the next number, none is
// taken once one has failed, and the answer is the failure of the lowest
// number. Every job before that one has then run; some after it may have
// run too (they are not undone).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "util/background.h"
#include "util/error.h"

namespace vq {

class OrderedJobs {
 public:
  using Job = std::function<Status(std::size_t)>;

  // helpers threads beside the caller's own, started at the first run of
  // more than one job; none (or none to be had): the caller runs them all.
  explicit OrderedJobs(unsigned helpers) : helpers_(helpers) {}
  ~OrderedJobs();
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Runs job(0) to job(count - 1) and returns once every job taken has
  // ended. An exception that leaves a job is its failure.
  Status run(std::size_t count, const Job& job);

 private:
  // Takes numbers of the current run until none is left or one has failed.
  void take(const Job& job, std::size_t count);
  void help();

  const unsigned helpers_;
  bool started_ = false;  // the caller's own
  std::mutex mu_;         // guards everything below
  std::condition_variable begun_;
  std::condition_variable ended_;
  const Job* job_ = nullptr;  // the current run's, while it takes helpers
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::uint64_t runs_ = 0;  // runs begun
  unsigned inside_ = 0;     // helpers inside the current run
  std::optional<std::pair<std::size_t, Error>> failure_;
  bool closing_ = false;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

}  // namespace vq
