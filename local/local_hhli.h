// CLocalHHLI: device access to a store file on a USB drive of this machine, with a stack of
// nested transactions over working copies of the memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/hhli.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "local/store_file.h"

namespace tarvimo {

// Lists the attached devices that could hold a store, in drive-letter order.
using DeviceSearch = std::function<DeviceInfoList()>;

class CLocalHHLI : public CHHLI {
 public:
  // Uses the active key profile, the drive roots and the machine's drive search.
  CLocalHHLI();
  // The same with every source given, so that a store can be opened from anywhere.
  CLocalHHLI(std::shared_ptr<const KeySource> keys, DeviceSearch search,
             DriveRootLocator locator = DriveRootOfLetter);
  ~CLocalHHLI() override;
  CLocalHHLI(const CLocalHHLI&) = delete;
  CLocalHHLI& operator=(const CLocalHHLI&) = delete;

  std::int32_t Initialize() override;
  std::int32_t Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  std::int32_t Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  std::int32_t GetUserSpaceSize(std::int32_t* pSize) override;
  std::int32_t Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) override;
  std::int32_t Write(std::int32_t nStart, std::int32_t nCount,
                     const std::uint16_t* arWORDS) override;
  // A caller's transaction holds the object's lock from here to its matching outermost
  // Commit or Abort, so that other threads never interleave on the transaction stack.
  std::int32_t BeginTransaction() override;
  std::int32_t CommitTransaction() override;
  std::int32_t AbortTransaction() override;
  std::int32_t GetPossibleDongleList(DeviceInfoList& list) override;
  std::int32_t GetDriveInfo(DeviceInfo& info) override;

 private:
  // One working copy; `loaded` is clear when it descends from a store that did not load,
  // and such a copy is never written back.
  struct WorkingCopy {
    MemoryRecord record;
    bool loaded = true;
  };

  enum class OwnTransaction { kLoaded, kNotLoaded, kNotOpen };

  // Begins an operation's own transaction and tells what its working copy holds.
  OwnTransaction BeginOwn();
  // A read-only operation fails when the store is open but no longer loads; before
  // Initialize the memory simply reads as empty.
  bool CanRead(OwnTransaction own) const;
  std::int32_t Step(std::int32_t nPosition, std::uint16_t* wNewValue, int delta);
  WorkingCopy& Top() { return transactions_.back(); }

  std::recursive_mutex lock_;
  std::thread::id lockOwner_;
  DeviceSearch search_;
  CStoreFile store_;
  bool initialized_ = false;
  std::vector<WorkingCopy> transactions_;
};

}  // namespace tarvimo
