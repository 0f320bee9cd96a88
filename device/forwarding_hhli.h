// ForwardingHhli: device access that hands every call to another one. A decorator derives
// from it and overrides only the calls it watches or limits.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "device/hhli.h"

namespace tarvimo {

class ForwardingHhli : public CHHLI {
 public:
  explicit ForwardingHhli(std::unique_ptr<CHHLI> device = nullptr) : device_(std::move(device)) {}

  [[nodiscard]] HhliResult Initialize() override { return device_->Initialize(); }
  [[nodiscard]] HhliResult Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return device_->Increment(nPosition, wNewValue);
  }
  [[nodiscard]] HhliResult Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return device_->Decrement(nPosition, wNewValue);
  }
  [[nodiscard]] HhliResult GetUserSpaceSize(std::int32_t* pSize) override {
    return device_->GetUserSpaceSize(pSize);
  }
  [[nodiscard]] HhliResult Read(std::int32_t nStart, std::int32_t nCount,
                                std::uint16_t* arWORDS) override {
    return device_->Read(nStart, nCount, arWORDS);
  }
  [[nodiscard]] HhliResult Write(std::int32_t nStart, std::int32_t nCount,
                                 const std::uint16_t* arWORDS) override {
    return device_->Write(nStart, nCount, arWORDS);
  }
  [[nodiscard]] HhliResult BeginTransaction() override { return device_->BeginTransaction(); }
  [[nodiscard]] HhliResult CommitTransaction() override { return device_->CommitTransaction(); }
  HhliResult AbortTransaction() override { return device_->AbortTransaction(); }
  HhliResult GetPossibleDongleList(DeviceInfoList& list) override {
    return device_->GetPossibleDongleList(list);
  }
  [[nodiscard]] HhliResult GetDriveInfo(DeviceInfo& info) override {
    return device_->GetDriveInfo(info);
  }

 protected:
  // The access every call goes to; a decorator may replace it between calls.
  std::unique_ptr<CHHLI> device_;
};

}  // namespace tarvimo
