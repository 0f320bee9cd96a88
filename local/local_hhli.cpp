#include "local/local_hhli.h"

#include <algorithm>
#include <limits>
#include <new>

#include "local/drive_search.h"

namespace tarvimo {
namespace {

constexpr std::int64_t kMaxPositions = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;

std::shared_ptr<const KeySource> ActiveKeys() {
  std::string why;
  return KeySource::Active(why);  // null keys leave every store unloadable
}

}  // namespace

CLocalHHLI::CLocalHHLI() : CLocalHHLI(ActiveKeys(), SearchMachineDrives) {}

CLocalHHLI::CLocalHHLI(std::shared_ptr<const KeySource> keys, DeviceSearch search,
                       DriveRootLocator locator)
    : search_(std::move(search)), store_(std::move(keys), std::move(locator)) {}

CLocalHHLI::~CLocalHHLI() {
  // Open transactions are discarded unwritten. Their locks are released when they belong
  // to this thread, since a mutex must not be destroyed while held.
  if (!transactions_.empty() && lockOwner_ == std::this_thread::get_id()) {
    for (std::size_t i = 0; i < transactions_.size(); ++i) lock_.unlock();
  }
  store_.Close();
}

std::int32_t CLocalHHLI::Initialize() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DeviceInfoList candidates;
  GetPossibleDongleList(candidates);
  std::int32_t result = kHhliNoDevice;
  for (const DeviceInfo& candidate : candidates) {
    switch (store_.Open(&candidate)) {
      case CStoreFile::OpenOutcome::kOpen:
        initialized_ = true;
        return kHhliOk;
      case CStoreFile::OpenOutcome::kNotLoaded:
        store_.Close();
        result = std::max<std::int32_t>(result, kHhliStoreNotLoaded);
        break;
      case CStoreFile::OpenOutcome::kNoStoreFile:
        break;
    }
  }
  return result;
}

std::int32_t CLocalHHLI::BeginTransaction() {
  lock_.lock();
  lockOwner_ = std::this_thread::get_id();
  try {
    WorkingCopy copy;
    std::int32_t result = kHhliOk;
    if (!transactions_.empty()) {
      copy = Top();
    } else {
      Units payload;
      if (store_.Load(&payload)) {
        UnpackRecord(payload, copy.record);  // a payload without the magic is an empty memory
      } else {
        copy.loaded = false;
        result = kHhliBadArgument;
      }
    }
    transactions_.push_back(std::move(copy));
    return result;
  } catch (const std::bad_alloc&) {
    lock_.unlock();
    return kHhliBadArgument;
  }
}

std::int32_t CLocalHHLI::CommitTransaction() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (transactions_.empty()) return kHhliBadArgument;
  WorkingCopy innermost = std::move(Top());
  transactions_.pop_back();
  lock_.unlock();  // the hold taken by the matching BeginTransaction
  if (!transactions_.empty()) {
    Top() = std::move(innermost);
    return kHhliOk;
  }
  if (!innermost.loaded) return kHhliBadArgument;  // never replace a store that did not load
  try {
    return store_.Save(PackRecord(innermost.record)) ? kHhliOk : kHhliBadArgument;
  } catch (const std::bad_alloc&) {
    return kHhliBadArgument;
  }
}

std::int32_t CLocalHHLI::AbortTransaction() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (transactions_.empty()) return kHhliBadArgument;
  transactions_.pop_back();
  lock_.unlock();
  return kHhliOk;
}

CLocalHHLI::OwnTransaction CLocalHHLI::BeginOwn() {
  const std::size_t depth = transactions_.size();
  BeginTransaction();
  if (transactions_.size() == depth) return OwnTransaction::kNotOpen;
  return Top().loaded ? OwnTransaction::kLoaded : OwnTransaction::kNotLoaded;
}

bool CLocalHHLI::CanRead(OwnTransaction own) const {
  return own == OwnTransaction::kLoaded || (own == OwnTransaction::kNotLoaded && !initialized_);
}

std::int32_t CLocalHHLI::Step(std::int32_t nPosition, std::uint16_t* wNewValue, int delta) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized_) return kHhliNotOpenForWriting;
  if (nPosition < 0) return kHhliBadArgument;
  const OwnTransaction own = BeginOwn();
  if (own != OwnTransaction::kLoaded) {
    if (own == OwnTransaction::kNotLoaded) AbortTransaction();
    return kHhliBadArgument;
  }
  const std::uint16_t limit = delta > 0 ? 0xFFFF : 0;
  const std::uint16_t value = Top().record.WordAt(nPosition);
  if (wNewValue != nullptr) *wNewValue = value;
  if (value == limit) {
    AbortTransaction();
    return delta > 0 ? kHhliAlreadyMaximum : kHhliAlreadyZero;
  }
  const auto changed = static_cast<std::uint16_t>(value + delta);
  try {
    Top().record.SetWordAt(static_cast<std::size_t>(nPosition), changed);
  } catch (const std::bad_alloc&) {
    AbortTransaction();
    return kHhliBadArgument;
  }
  const std::int32_t result = CommitTransaction();
  if (result == kHhliOk && wNewValue != nullptr) *wNewValue = changed;
  return result;
}

std::int32_t CLocalHHLI::Increment(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(nPosition, wNewValue, +1);
}

std::int32_t CLocalHHLI::Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(nPosition, wNewValue, -1);
}

std::int32_t CLocalHHLI::GetUserSpaceSize(std::int32_t* pSize) {
  if (pSize == nullptr) return kHhliBadArgument;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const OwnTransaction own = BeginOwn();
  const bool readable = CanRead(own);
  if (readable) *pSize = static_cast<std::int32_t>(Top().record.words.size());
  if (own != OwnTransaction::kNotOpen) AbortTransaction();
  return readable ? kHhliOk : kHhliBadArgument;
}

std::int32_t CLocalHHLI::Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) {
  if (arWORDS == nullptr || nCount < 0 || nStart < 0) return kHhliBadArgument;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const OwnTransaction own = BeginOwn();
  const bool readable = CanRead(own);
  if (readable) {
    const MemoryRecord& record = Top().record;
    for (std::int32_t i = 0; i < nCount; ++i) arWORDS[i] = record.WordAt(std::int64_t{nStart} + i);
  }
  if (own != OwnTransaction::kNotOpen) AbortTransaction();
  return readable ? kHhliOk : kHhliBadArgument;
}

std::int32_t CLocalHHLI::Write(std::int32_t nStart, std::int32_t nCount,
                               const std::uint16_t* arWORDS) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized_) return kHhliNotOpenForWriting;
  if (arWORDS == nullptr || nCount < 1 || nStart < 0) return kHhliBadArgument;
  const std::int64_t end = std::int64_t{nStart} + nCount;
  if (end > kMaxPositions) return kHhliBadArgument;
  const OwnTransaction own = BeginOwn();
  if (own != OwnTransaction::kLoaded) {
    if (own == OwnTransaction::kNotLoaded) AbortTransaction();
    return kHhliBadArgument;
  }
  Units& words = Top().record.words;
  try {
    if (static_cast<std::uint64_t>(end) > words.size())
      words.resize(static_cast<std::size_t>(end), 0);
  } catch (const std::bad_alloc&) {
    AbortTransaction();
    return kHhliBadArgument;
  }
  std::copy(arWORDS, arWORDS + nCount, words.begin() + nStart);
  return CommitTransaction();
}

std::int32_t CLocalHHLI::GetPossibleDongleList(DeviceInfoList& list) {
  try {
    for (DeviceInfo& device : search_()) {
      if (device.IsSerialNumberGenerated == 0) list.push_back(std::move(device));
    }
  } catch (const std::exception&) {
    // A search that failed, or a list that could not grow, keeps what the list holds.
  }
  return kHhliOk;
}

std::int32_t CLocalHHLI::GetDriveInfo(DeviceInfo& info) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const DeviceInfo* device = store_.Device();
  if (device == nullptr) return kHhliNoDevice;
  info = *device;
  return kHhliOk;
}

}  // namespace tarvimo
