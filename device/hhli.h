// CHHLI: the device access interface. The device memory it shows is one growable array of
// 16-bit words, addressed from 0, that reads as 0 at and beyond its end.
#pragma once

#include <cstdint>

#include "device/device_info.h"

namespace tarvimo {

// Result codes of the device access operations.
enum HhliResult : std::int32_t {
  kHhliOk = 0,
  kHhliBadArgument = 1,  // also: no transaction open, memory not loaded, exchange failed
  kHhliNoDevice = 4,
  kHhliNotOpenForWriting = 5,
  kHhliAlreadyZero = 6,
  kHhliAlreadyMaximum = 7,
  kHhliStoreNotLoaded = 9,
};

// Single operations are atomic by themselves. A caller that wants several to take effect
// together wraps them in BeginTransaction and exactly one CommitTransaction or
// AbortTransaction; the operations' own transactions then nest inside. No operation throws.
class CHHLI {
 public:
  virtual ~CHHLI() = default;

  // Makes the device usable; only after it returned 0 do the memory operations act on it.
  virtual std::int32_t Initialize() = 0;
  // wNewValue may be null; it is meaningful only when the result is 0.
  virtual std::int32_t Increment(std::int32_t nPosition, std::uint16_t* wNewValue) = 0;
  virtual std::int32_t Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) = 0;
  virtual std::int32_t GetUserSpaceSize(std::int32_t* pSize) = 0;
  // arWORDS holds nCount words.
  virtual std::int32_t Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) = 0;
  virtual std::int32_t Write(std::int32_t nStart, std::int32_t nCount,
                             const std::uint16_t* arWORDS) = 0;
  virtual std::int32_t BeginTransaction() = 0;
  virtual std::int32_t CommitTransaction() = 0;
  virtual std::int32_t AbortTransaction() = 0;
  virtual std::int32_t GetPossibleDongleList(DeviceInfoList& list) = 0;
  virtual std::int32_t GetDriveInfo(DeviceInfo& info) = 0;
};

}  // namespace tarvimo
