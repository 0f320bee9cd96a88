// CLocalHHLI: device access to a store file on a USB drive of this machine, with a stack of
// nested transactions over working copies of the memory.
//
// Transactions belong to the thread that began them. While a thread has a transaction open,
// the object is that thread's: the same thread may nest further transactions and call every
// operation, and any other thread that calls an operation or begins a transaction waits
// until the outermost transaction has been committed or aborted. A CommitTransaction or
// AbortTransaction from a thread that has no transaction open returns 1 at once and leaves
// the open transaction, whoever holds it, as it was.
//
// A thread that ends with transactions open gives the object up as it ends: its working
// copies are discarded unwritten, and the next caller works on the store file as it is.
// A thread that is killed (not ended) cannot give it up, and callers then wait for it.
// Destruction never waits: it discards every open working copy unwritten, whichever thread
// holds it. It must not run while another thread is inside a call of the object.
//
// The outermost transaction locks the store file from its load to its commit or abort, so
// that transactions of other processes, and of other objects on the same store, wait for it
// instead of overwriting what it wrote. A thread that holds a transaction of one object must
// therefore not use another object on the same store meanwhile: it would wait for itself.
//
// Writes never let the memory grow beyond MemoryRecord::kMaxWords words: a Write or Increment
// that reaches a position at or beyond it returns 1 and changes nothing. A Decrement never
// grows the memory, and every word beyond the limit reads 0: there it returns 6.
//
// A store whose payload holds units but no record reads as an empty memory, and every write
// into it fails with 1 and leaves the file as it is, for an administrator to look at: writing
// would replace the words that the damage left intact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/hhli.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "local/search_observer.h"
#include "local/store_file.h"

namespace tarvimo {

// Who holds a CLocalHHLI; shared with the exit hooks of the threads that held it.
struct LocalOwnership;

// Lists the attached devices that could hold a store, in drive-letter order.
using DeviceSearch = std::function<DeviceInfoList()>;

class CLocalHHLI : public CHHLI {
 public:
  // Uses the active key profile, the drive roots and the machine's drive search, and reports
  // the profile, the search and each store tried to the observer, which must outlive the
  // object. A run-time key profile that cannot be read or parsed leaves one line in the
  // debugger output naming the variable and the reason.
  explicit CLocalHHLI(LocalSearchObserver& observer = NoLocalSearchObserver());
  // The same with every source given, so that a store can be opened from anywhere, also
  // through files of the caller's own.
  CLocalHHLI(std::shared_ptr<const KeySource> keys, DeviceSearch search,
             DriveRootLocator locator = DriveRootOfLetter, MediumOpener opener = OpenPlatformFile,
             LocalSearchObserver& observer = NoLocalSearchObserver());
  ~CLocalHHLI() override;
  CLocalHHLI(const CLocalHHLI&) = delete;
  CLocalHHLI& operator=(const CLocalHHLI&) = delete;

  [[nodiscard]] HhliResult Initialize() override;
  [[nodiscard]] HhliResult Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  [[nodiscard]] HhliResult Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  [[nodiscard]] HhliResult GetUserSpaceSize(std::int32_t* pSize) override;
  [[nodiscard]] HhliResult Read(std::int32_t nStart, std::int32_t nCount,
                                std::uint16_t* arWORDS) override;
  [[nodiscard]] HhliResult Write(std::int32_t nStart, std::int32_t nCount,
                                 const std::uint16_t* arWORDS) override;
  // Waits while another thread has a transaction open (see above).
  [[nodiscard]] HhliResult BeginTransaction() override;
  [[nodiscard]] HhliResult CommitTransaction() override;
  HhliResult AbortTransaction() override;
  HhliResult GetPossibleDongleList(DeviceInfoList& list) override;
  [[nodiscard]] HhliResult GetDriveInfo(DeviceInfo& info) override;

 private:
  // One working copy; `loaded` is clear when it descends from a store that did not load,
  // and `writable` when the store's payload holds no record (HoldsUnitsWithoutRecord): neither
  // is ever written back.
  struct WorkingCopy {
    MemoryRecord record;
    bool loaded = true;
    bool writable = true;
  };

  enum class OwnTransaction { kLoaded, kNotLoaded, kNotOpen };

  // One hold of the object by the calling thread, for the length of one call.
  class Hold;
  // Waits until no other thread holds the object, then takes one hold of it.
  void Acquire();
  void Release();
  bool HeldByThisThread() const;

  // Begins an operation's own transaction and tells what its working copy holds.
  OwnTransaction BeginOwn();
  // A read-only operation fails when the store is open but no longer loads; before
  // Initialize the memory simply reads as empty.
  bool CanRead(OwnTransaction own) const;
  HhliResult Step(std::int32_t nPosition, std::uint16_t* wNewValue, int delta);
  HhliResult BeginWorkingCopy();
  HhliResult EndTransaction(bool commit);
  HhliResult Save(const WorkingCopy& copy);
  WorkingCopy& Top() { return transactions_.back(); }

  std::shared_ptr<LocalOwnership> ownership_;
  LocalSearchObserver* observer_;
  DeviceSearch search_;
  CStoreFile store_;
  bool initialized_ = false;
  std::vector<WorkingCopy> transactions_;
};

}  // namespace tarvimo
