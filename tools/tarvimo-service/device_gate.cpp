// The device gate: requests wait in line for their turn on the device thread, a holder's
// transactions keep the others out, and an idle or overlong holder is evicted.
#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "tools/tarvimo-service/request_handler.h"

namespace tarvimo::service {
namespace {

constexpr char kHeldTooLong[] = "kept others waiting for the longest hold";

}  // namespace

// One request (or close) waiting for its turn on the device thread. It lives on the stack
// of the thread that waits for it.
struct DeviceService::Job {
  ServiceConnection* connection = nullptr;  // null: the service's own work
  const Work* work = nullptr;
  bool closing = false;
  ServiceClock::TimePoint arrived{};
  bool announced = false;  // its wait for an idle holder has been logged
  // Where the requester waits: its connection's, or the service's for its own work. Not the
  // gate's mutex, so that a woken requester does not contend for it with the device thread.
  std::mutex* mutex = nullptr;
  std::condition_variable* done = nullptr;
  bool finished = false;  // guarded by `*mutex`, as `ran`
  bool ran = false;
};

void DeviceService::RefuseRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  refusing_ = true;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = **it;
    if (job.connection != nullptr && !job.closing) {
      it = jobs_.erase(it);
      Finish(job, false);
    } else {
      ++it;
    }
  }
}

bool DeviceService::RunInTurn(ServiceConnection* connection, const Work& work, bool closing) {
  Job job;
  job.connection = connection;
  job.work = &work;
  job.closing = closing;
  job.mutex = connection != nullptr ? &connection->turnMutex_ : &ownMutex_;
  job.done = connection != nullptr ? &connection->turnDone_ : &ownDone_;
  std::unique_lock<std::mutex> lock(mutex_);
  if (connection != nullptr && (connection->evicted_ || (refusing_ && !closing))) return false;
  job.arrived = clock_->Now();
  jobs_.push_back(&job);
  jobsChanged_.notify_one();
  lock.unlock();
  std::unique_lock<std::mutex> finishing(*job.mutex);
  job.done->wait(finishing, [&] { return job.finished; });
  return job.ran;
}

// The first job in line that may run now: turns go in order, so that no connection waits
// while later ones keep taking the device; only an idle holder's transactions keep the
// others out.
DeviceService::Job* DeviceService::NextJob() const {
  for (Job* job : jobs_) {
    if (job->connection == nullptr || holder_ == nullptr || holder_ == job->connection) return job;
  }
  return nullptr;
}

void DeviceService::Serve(CHHLI& device) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      jobsChanged_.wait(lock);
    } else if (Job* waiter = HeldTooLong()) {
      EvictHolder(lock, device, *waiter->connection, kHeldTooLong);
    } else if (Job* job = NextJob()) {
      RunJob(lock, device, *job);
    } else {
      AwaitIdleHolder(lock, device);
    }
  }
}

void DeviceService::RunJob(std::unique_lock<std::mutex>& lock, CHHLI& device, Job& job) {
  ServiceConnection* connection = job.connection;
  TakeFromLine(job);
  if (connection != nullptr && connection->evicted_) return Finish(job, false);
  active_ = connection;
  lock.unlock();
  try {
    (*job.work)(device);
  } catch (const std::exception&) {
    // Device operations do not throw; a request's own step that ran out of memory leaves
    // its result at its failure value.
  }
  lock.lock();
  active_ = nullptr;
  if (connection != nullptr && connection->depth_ > 0) {
    holder_ = connection;
    holderIdleSince_ = clock_->Now();
  } else if (connection != nullptr && holder_ == connection) {
    holder_ = nullptr;
  }
  // The requester's wake holds up no one waiting for the gate. Meanwhile its connection
  // is not destroyed: the connection's end waits for `waking_` to clear.
  if (connection != nullptr) connection->waking_ = true;
  lock.unlock();
  Finish(job, true);
  lock.lock();
  if (connection == nullptr) return;
  connection->waking_ = false;
  if (connection->closed_) wakeEnded_.notify_all();
}

void DeviceService::TakeFromLine(Job& job) {
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
}

// The job out of line: its thread is woken, and may return as soon as `*job.mutex` is free;
// the job is gone then.
void DeviceService::Finish(Job& job, bool ran) {
  std::lock_guard<std::mutex> lock(*job.mutex);
  job.ran = ran;
  job.finished = true;
  job.done->notify_all();  // the service's own jobs share one condition
}

void DeviceService::AwaitIdleHolder(std::unique_lock<std::mutex>& lock, CHHLI& device) {
  for (Job* job : jobs_) {
    if (job->announced || job->connection == nullptr) continue;
    job->announced = true;
    try {
      Log("#" + std::to_string(job->connection->id_) + " waits for #" +
          std::to_string(holder_->id_) + ", which holds a transaction");
    } catch (const std::exception&) {
      // No memory for the line: the device thread's loop goes on without it.
    }
  }
  Job& first = *jobs_.front();
  const ServiceClock::TimePoint idleDeadline = std::max(first.arrived, holderIdleSince_) + timeout_;
  const ServiceClock::TimePoint holdDeadline = first.arrived + limits_.maxHold;
  const ServiceClock::TimePoint now = clock_->Now();
  if (now >= holdDeadline) return EvictHolder(lock, device, *first.connection, kHeldTooLong);
  if (now >= idleDeadline)
    return EvictHolder(lock, device, *first.connection, "held a transaction idle");
  clock_->WaitUntil(jobsChanged_, lock, std::min(idleDeadline, holdDeadline));
}

DeviceService::Job* DeviceService::HeldTooLong() const {
  if (holder_ == nullptr) return nullptr;
  for (Job* job : jobs_) {
    if (job->connection == nullptr || job->connection == holder_) continue;
    return clock_->Now() >= job->arrived + limits_.maxHold ? job : nullptr;
  }
  return nullptr;
}

void DeviceService::EvictHolder(std::unique_lock<std::mutex>& lock, CHHLI& device,
                                const ServiceConnection& evictor, const char* why) {
  ServiceConnection& holder = *holder_;
  const std::int32_t depth = std::exchange(holder.depth_, 0);
  const std::uint64_t holderId = holder.id_;
  std::function<void()> disconnect = holder.disconnect_;
  holder.evicted_ = true;
  ++evictions_;
  holder_ = nullptr;
  const std::uint64_t evictorId = evictor.id_;
  lock.unlock();
  for (std::int32_t i = 0; i < depth; ++i) device.AbortTransaction();
  try {
    Log("#" + std::to_string(holderId) + " " + why + " while #" + std::to_string(evictorId) +
        " waited: " + std::to_string(depth) + " transaction(s) aborted, disconnected");
  } catch (const std::exception&) {
    // No memory for the line: the device thread's loop goes on without it.
  }
  if (disconnect) disconnect();
  lock.lock();
}

}  // namespace tarvimo::service
