// CHHLI: the device access interface. The device memory it shows is one growable array of
// 16-bit words, addressed from 0, that reads as 0 at and beyond its end.
#pragma once

#include <cstdint>

#include "device/device_info.h"

namespace tarvimo {

// Result codes of the device access operations, the one set that the module, the device
// service and its clients use. A code that another side sends and that has no name here still
// passes through unchanged: the enum holds every 32-bit value.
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
// A result that tells whether an operation took effect must be looked at; that of an abort
// or of the device list may be dropped.
class CHHLI {
 public:
  virtual ~CHHLI() = default;

  // Makes the device usable; only after it returned kHhliOk do the memory operations act on it.
  [[nodiscard]] virtual HhliResult Initialize() = 0;
  // wNewValue may be null; it is meaningful only when the result is 0.
  [[nodiscard]] virtual HhliResult Increment(std::int32_t nPosition, std::uint16_t* wNewValue) = 0;
  [[nodiscard]] virtual HhliResult Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) = 0;
  [[nodiscard]] virtual HhliResult GetUserSpaceSize(std::int32_t* pSize) = 0;
  // arWORDS holds nCount words.
  [[nodiscard]] virtual HhliResult Read(std::int32_t nStart, std::int32_t nCount,
                                        std::uint16_t* arWORDS) = 0;
  [[nodiscard]] virtual HhliResult Write(std::int32_t nStart, std::int32_t nCount,
                                         const std::uint16_t* arWORDS) = 0;
  [[nodiscard]] virtual HhliResult BeginTransaction() = 0;
  [[nodiscard]] virtual HhliResult CommitTransaction() = 0;
  virtual HhliResult AbortTransaction() = 0;
  virtual HhliResult GetPossibleDongleList(DeviceInfoList& list) = 0;
  [[nodiscard]] virtual HhliResult GetDriveInfo(DeviceInfo& info) = 0;
};

}  // namespace tarvimo
