/*
 * Spreads the numbers of one run over the calling thread and helper threads that sleep between
 * runs. run() publishes the job under mu_, wakes the helpers and works through take() itself, so a
 * run ends even without helpers. It then withdraws the job and waits until inside_ is zero, since
 * helpers reach the caller's job through a pointer.
 */
#include "util/ordered_jobs.h"

#include <exception>

namespace vq {

OrderedJobs::~OrderedJobs() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  begun_.notify_all();
  tasks_.stopAndJoin();
}

Status OrderedJobs::run(std::size_t count, const Job& job) {
  if (count == 0) return {};
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    failure_.reset();
    ++runs_;
  }
  if (count > 1 && !started_) {
    started_ = true;
    for (unsigned i = 0; i < helpers_; ++i) {
      if (!tasks_.start("ordered jobs", [this](std::stop_token) { help(); })) break;
    }
  }
  if (count > 1) begun_.notify_all();
  take(job, count);
  std::unique_lock lock(mu_);
  // No helper joins the run from here on; those inside finish their job.
  job_ = nullptr;
  ended_.wait(lock, [&] { return inside_ == 0; });
  if (failure_) return fail(std::move(failure_->second));
  return {};
}

void OrderedJobs::take(const Job& job, std::size_t count) {
  for (;;) {
    std::size_t k;
    {
      std::lock_guard lock(mu_);
      if (failure_ || next_ >= count) return;
      k = next_++;
    }
    Status st;
    try {
      st = job(k);
    } catch (const std::exception& e) {
      st = fail(e.what());
    }
    if (!st) {
      std::lock_guard lock(mu_);
      // Jobs end in any order: if 5 fails first and 3 later, 3 replaces it.
      if (!failure_ || k < failure_->first) failure_.emplace(k, st.error());
    }
  }
}

// Not woken by the stop token: see BackgroundTasks.
void OrderedJobs::help() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    begun_.wait(lock, [&] { return closing_ || (job_ && runs_ != seen); });
    if (closing_) return;
    // Without this, a helper back from take() would enter the same run again while job_ is still
    // set.
    seen = runs_;
    const Job* job = job_;
    const std::size_t count = count_;
    ++inside_;
    lock.unlock();
    take(*job, count);
    lock.lock();
    if (--inside_ == 0) ended_.notify_one();
  }
}

}  // namespace vq
