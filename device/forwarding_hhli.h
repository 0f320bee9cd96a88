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

  std::int32_t Initialize() override { return device_->Initialize(); }
  std::int32_t Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return device_->Increment(nPosition, wNewValue);
  }
  std::int32_t Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return device_->Decrement(nPosition, wNewValue);
  }
  std::int32_t GetUserSpaceSize(std::int32_t* pSize) override {
    return device_->GetUserSpaceSize(pSize);
  }
  std::int32_t Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) override {
    return device_->Read(nStart, nCount, arWORDS);
  }
  std::int32_t Write(std::int32_t nStart, std::int32_t nCount,
                     const std::uint16_t* arWORDS) override {
    return device_->Write(nStart, nCount, arWORDS);
  }
  std::int32_t BeginTransaction() override { return device_->BeginTransaction(); }
  std::int32_t CommitTransaction() override { return device_->CommitTransaction(); }
  std::int32_t AbortTransaction() override { return device_->AbortTransaction(); }
  std::int32_t GetPossibleDongleList(DeviceInfoList& list) override {
    return device_->GetPossibleDongleList(list);
  }
  std::int32_t GetDriveInfo(DeviceInfo& info) override { return device_->GetDriveInfo(info); }

 protected:
  // The access every call goes to; a decorator may replace it between calls.
  std::unique_ptr<CHHLI> device_;
};

}  // namespace tarvimo
