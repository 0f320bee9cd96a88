#include "local/local_hhli.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "local/drive_search.h"
#include "platform/debug_output.h"
#include "platform/thread_exit.h"

namespace tarvimo {

struct LocalOwnership {
  std::mutex mutex;  // held only to read or change the fields below
  std::condition_variable released;
  std::thread::id owner;
  std::size_t holds = 0;   // the owner's calls in progress and its open transactions
  bool abandoned = false;  // the owner ended with transactions open
  // The object's store, whose lock an owner that ends gives up; null once the object goes.
  CStoreFile* store = nullptr;
};

namespace {

constexpr std::int64_t kMaxWords = static_cast<std::int64_t>(MemoryRecord::kMaxWords);

// The objects that one thread holds through open transactions, given up as the thread ends.
// It records its thread's id when made: at the end of a thread, the thread's own identity
// may already be gone.
class ThreadExitHook {
 public:
  // Runs on the ending thread (or, on Windows, when the module unloads).
  static void GiveUp(void* data) {
    const ThreadExitHook* hook = static_cast<ThreadExitHook*>(data);
    for (const std::weak_ptr<LocalOwnership>& weak : hook->held_) {
      const std::shared_ptr<LocalOwnership> ownership = weak.lock();
      if (!ownership) continue;
      std::lock_guard<std::mutex> lock(ownership->mutex);
      if (ownership->holds == 0 || ownership->owner != hook->thread_) continue;
      ownership->holds = 0;
      ownership->owner = std::thread::id();
      ownership->abandoned = true;
      // Other processes and objects wait for the store no longer. Nobody else is inside a
      // call of the object: they all wait for this mutex.
      if (ownership->store != nullptr) ownership->store->Unlock();
      ownership->released.notify_all();
    }
    delete hook;
  }

  void Remember(const std::shared_ptr<LocalOwnership>& ownership) {
    held_.erase(
        std::remove_if(held_.begin(), held_.end(),
                       [](const std::weak_ptr<LocalOwnership>& weak) { return weak.expired(); }),
        held_.end());
    for (const std::weak_ptr<LocalOwnership>& weak : held_) {
      if (weak.lock() == ownership) return;
    }
    held_.push_back(ownership);
  }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  std::vector<std::weak_ptr<LocalOwnership>> held_;
};

// Only threads that begin transactions of their own get a hook. A thread whose hook cannot
// be stored keeps its holds if it ends with a transaction open, as a killed thread does.
void RememberUntilThreadExit(const std::shared_ptr<LocalOwnership>& ownership) {
  static platform::ThreadExitSlot slot(ThreadExitHook::GiveUp);
  auto* hook = static_cast<ThreadExitHook*>(slot.Get());
  if (hook == nullptr) {
    hook = new ThreadExitHook();
    if (!slot.Set(hook)) {
      delete hook;
      return;
    }
  }
  hook->Remember(ownership);
}

// Null keys leave every store unloadable; the reason goes to the debugger output, since
// Initialize reports nothing to the script. It names the variable, never a value.
std::shared_ptr<const KeySource> ActiveKeys(LocalSearchObserver& observer) {
  std::string why;
  std::shared_ptr<const KeySource> keys = KeySource::Active(why);
  if (!keys) {
    const std::u16string line = u"Tarvimo: " + std::u16string(WString(why.c_str()).View()) + u"\n";
    platform::OutputDebugText(line.data(), line.size());
  }
  observer.KeyProfile(keys.get(), why);
  return keys;
}

}  // namespace

class CLocalHHLI::Hold {
 public:
  explicit Hold(CLocalHHLI& object) : object_(object) { object_.Acquire(); }
  ~Hold() { object_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CLocalHHLI& object_;
};

CLocalHHLI::CLocalHHLI(LocalSearchObserver& observer)
    : CLocalHHLI(
          ActiveKeys(observer), [&observer] { return SearchMachineDrives(observer); },
          DriveRootOfLetter, OpenPlatformFile, observer) {}

CLocalHHLI::CLocalHHLI(std::shared_ptr<const KeySource> keys, DeviceSearch search,
                       DriveRootLocator locator, MediumOpener opener, LocalSearchObserver& observer)
    : ownership_(std::make_shared<LocalOwnership>()),
      observer_(&observer),
      search_(std::move(search)),
      store_(std::move(keys), std::move(locator), std::move(opener)) {
  ownership_->store = &store_;
}

CLocalHHLI::~CLocalHHLI() {
  // Never waits for a transaction, and holds no lock that could outlive the object: open
  // transactions are discarded unwritten, whichever thread began them.
  {
    std::lock_guard<std::mutex> lock(ownership_->mutex);
    ownership_->store = nullptr;
  }
  transactions_.clear();
  store_.Close();
}

void CLocalHHLI::Acquire() {
  const std::thread::id me = std::this_thread::get_id();
  LocalOwnership& ownership = *ownership_;
  std::unique_lock<std::mutex> lock(ownership.mutex);
  ownership.released.wait(lock, [&] { return ownership.holds == 0 || ownership.owner == me; });
  ownership.owner = me;
  ++ownership.holds;
  if (ownership.abandoned) {
    ownership.abandoned = false;
    transactions_.clear();  // the working copies of a thread that ended without ending them
  }
}

void CLocalHHLI::Release() {
  LocalOwnership& ownership = *ownership_;
  std::lock_guard<std::mutex> lock(ownership.mutex);
  if (--ownership.holds > 0) return;
  ownership.owner = std::thread::id();
  ownership.released.notify_all();
}

bool CLocalHHLI::HeldByThisThread() const {
  LocalOwnership& ownership = *ownership_;
  std::lock_guard<std::mutex> lock(ownership.mutex);
  return ownership.holds > 0 && ownership.owner == std::this_thread::get_id();
}

HhliResult CLocalHHLI::Initialize() {
  Hold hold(*this);
  DeviceInfoList candidates;
  GetPossibleDongleList(candidates);
  HhliResult result = kHhliNoDevice;
  for (const DeviceInfo& candidate : candidates) {
    const CStoreFile::OpenOutcome outcome = store_.Open(&candidate);
    observer_->StoreTried(candidate, store_.PathFor(candidate), outcome, store_.LastProblem(),
                          store_.LastReason());
    switch (outcome) {
      case CStoreFile::OpenOutcome::kOpen:
        initialized_ = true;
        return kHhliOk;
      case CStoreFile::OpenOutcome::kNotLoaded:
        store_.Close();
        result = kHhliStoreNotLoaded;  // a store that does not load outranks no device
        break;
      case CStoreFile::OpenOutcome::kNoStoreFile:
        break;
    }
  }
  return result;
}

HhliResult CLocalHHLI::BeginTransaction() {
  Acquire();  // kept by the transaction until it ends
  try {
    RememberUntilThreadExit(ownership_);
  } catch (const std::bad_alloc&) {
    Release();
    return kHhliBadArgument;
  }
  const std::size_t depth = transactions_.size();
  const HhliResult result = BeginWorkingCopy();
  if (transactions_.size() == depth) Release();
  return result;
}

HhliResult CLocalHHLI::CommitTransaction() {
  // Only a thread's own transaction can end here; this thread holds the object when it has one.
  if (!HeldByThisThread()) return kHhliBadArgument;
  const HhliResult result = EndTransaction(true);
  Release();
  return result;
}

HhliResult CLocalHHLI::AbortTransaction() {
  if (!HeldByThisThread()) return kHhliBadArgument;
  const HhliResult result = EndTransaction(false);
  Release();
  return result;
}

HhliResult CLocalHHLI::BeginWorkingCopy() {
  try {
    WorkingCopy copy;
    HhliResult result = kHhliOk;
    if (!transactions_.empty()) {
      copy = Top();
    } else {
      // The outermost transaction keeps the store locked until it ends, so that no other
      // process or object changes the store between this load and the commit.
      Units payload;
      if (store_.Lock() && store_.Load(&payload)) {
        UnpackRecord(payload, copy.record);  // a payload without the magic is an empty memory
        copy.writable = !HoldsUnitsWithoutRecord(payload);
      } else {
        copy.loaded = false;
        result = kHhliBadArgument;
      }
    }
    transactions_.push_back(std::move(copy));
    return result;
  } catch (const std::bad_alloc&) {
    if (transactions_.empty()) store_.Unlock();
    return kHhliBadArgument;
  }
}

HhliResult CLocalHHLI::EndTransaction(bool commit) {
  if (transactions_.empty()) return kHhliBadArgument;
  WorkingCopy innermost = std::move(Top());
  transactions_.pop_back();
  if (!transactions_.empty()) {
    if (commit) Top() = std::move(innermost);
    return kHhliOk;
  }
  const HhliResult result = commit ? Save(innermost) : kHhliOk;
  store_.Unlock();
  return result;
}

HhliResult CLocalHHLI::Save(const WorkingCopy& copy) {
  // Never replace a store that did not load, nor one whose words could not be read.
  if (!copy.loaded || !copy.writable) return kHhliBadArgument;
  try {
    return store_.Save(PackRecord(copy.record)) ? kHhliOk : kHhliBadArgument;
  } catch (const std::bad_alloc&) {
    return kHhliBadArgument;
  }
}

CLocalHHLI::OwnTransaction CLocalHHLI::BeginOwn() {
  const std::size_t depth = transactions_.size();
  BeginWorkingCopy();
  if (transactions_.size() == depth) return OwnTransaction::kNotOpen;
  return Top().loaded ? OwnTransaction::kLoaded : OwnTransaction::kNotLoaded;
}

bool CLocalHHLI::CanRead(OwnTransaction own) const {
  return own == OwnTransaction::kLoaded || (own == OwnTransaction::kNotLoaded && !initialized_);
}

HhliResult CLocalHHLI::Step(std::int32_t nPosition, std::uint16_t* wNewValue, int delta) {
  Hold hold(*this);
  if (!initialized_) return kHhliNotOpenForWriting;
  // Only an increment can grow the memory; beyond the limit a decrement finds a 0 word.
  if (nPosition < 0 || (delta > 0 && nPosition >= kMaxWords)) return kHhliBadArgument;
  const OwnTransaction own = BeginOwn();
  if (own != OwnTransaction::kLoaded) {
    if (own == OwnTransaction::kNotLoaded) EndTransaction(false);
    return kHhliBadArgument;
  }
  const std::uint16_t limit = delta > 0 ? 0xFFFF : 0;
  const std::uint16_t value = Top().record.WordAt(nPosition);
  if (wNewValue != nullptr) *wNewValue = value;
  if (value == limit) {
    EndTransaction(false);
    return delta > 0 ? kHhliAlreadyMaximum : kHhliAlreadyZero;
  }
  const auto changed = static_cast<std::uint16_t>(value + delta);
  try {
    Top().record.SetWordAt(static_cast<std::size_t>(nPosition), changed);
  } catch (const std::bad_alloc&) {
    EndTransaction(false);
    return kHhliBadArgument;
  }
  const HhliResult result = EndTransaction(true);
  if (result == kHhliOk && wNewValue != nullptr) *wNewValue = changed;
  return result;
}

HhliResult CLocalHHLI::Increment(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(nPosition, wNewValue, +1);
}

HhliResult CLocalHHLI::Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(nPosition, wNewValue, -1);
}

HhliResult CLocalHHLI::GetUserSpaceSize(std::int32_t* pSize) {
  if (pSize == nullptr) return kHhliBadArgument;
  Hold hold(*this);
  const OwnTransaction own = BeginOwn();
  const bool readable = CanRead(own);
  if (readable) *pSize = static_cast<std::int32_t>(Top().record.words.size());
  if (own != OwnTransaction::kNotOpen) EndTransaction(false);
  return readable ? kHhliOk : kHhliBadArgument;
}

HhliResult CLocalHHLI::Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) {
  if (arWORDS == nullptr || nCount < 0 || nStart < 0) return kHhliBadArgument;
  Hold hold(*this);
  const OwnTransaction own = BeginOwn();
  const bool readable = CanRead(own);
  if (readable) {
    const MemoryRecord& record = Top().record;
    for (std::int32_t i = 0; i < nCount; ++i) arWORDS[i] = record.WordAt(std::int64_t{nStart} + i);
  }
  if (own != OwnTransaction::kNotOpen) EndTransaction(false);
  return readable ? kHhliOk : kHhliBadArgument;
}

HhliResult CLocalHHLI::Write(std::int32_t nStart, std::int32_t nCount,
                             const std::uint16_t* arWORDS) {
  Hold hold(*this);
  if (!initialized_) return kHhliNotOpenForWriting;
  if (arWORDS == nullptr || nCount < 1 || nStart < 0) return kHhliBadArgument;
  const std::int64_t end = std::int64_t{nStart} + nCount;
  if (end > kMaxWords) return kHhliBadArgument;
  const OwnTransaction own = BeginOwn();
  if (own != OwnTransaction::kLoaded) {
    if (own == OwnTransaction::kNotLoaded) EndTransaction(false);
    return kHhliBadArgument;
  }
  Units& words = Top().record.words;
  try {
    if (static_cast<std::uint64_t>(end) > words.size())
      words.resize(static_cast<std::size_t>(end), 0);
  } catch (const std::bad_alloc&) {
    EndTransaction(false);
    return kHhliBadArgument;
  }
  std::copy(arWORDS, arWORDS + nCount, words.begin() + nStart);
  return EndTransaction(true);
}

HhliResult CLocalHHLI::GetPossibleDongleList(DeviceInfoList& list) {
  try {
    for (DeviceInfo& device : search_()) {
      if (device.IsSerialNumberGenerated == 0) {
        list.push_back(std::move(device));
      } else {
        observer_->DeviceSkipped(device);
      }
    }
  } catch (const std::exception&) {
    // A search that failed, or a list that could not grow, keeps what the list holds.
  }
  return kHhliOk;
}

HhliResult CLocalHHLI::GetDriveInfo(DeviceInfo& info) {
  Hold hold(*this);
  const DeviceInfo* device = store_.Device();
  if (device == nullptr) return kHhliNoDevice;
  info = *device;
  return kHhliOk;
}

}  // namespace tarvimo
