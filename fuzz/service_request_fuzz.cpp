// tarvimo-service's request handling from any text: the input is a run of requests in
// UTF-16, each ended by a null unit (the next request comes from the first client) or by
// U+0001 (from the second client), as clients send them over the pipe. Each input gets two
// new clients and fresh local access over a small store held in memory; the transaction
// time-out is 0, so a client that waits evicts the idle holder at once and one thread plays
// both clients. The service and its device thread live as long as the process: starting a
// thread for every input took a third of the run's time.
// Every response is one well-formed message that fits one pipe read, carries a "RESULT" and
// echoes the request's "UID"; and once both clients are gone, the store still loads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/forwarding_hhli.h"
#include "fuzz/fuzz_support.h"
#include "local/key_source.h"
#include "local/local_hhli.h"
#include "local/store_file.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/message.h"

namespace tarvimo::fuzz {
namespace {

// Writes stay below this position, so that no input makes the memory large.
constexpr std::int32_t kMaxPosition = 4096;
constexpr std::size_t kMaxRequests = 64;

// Local access whose writes stay in the first kMaxPosition words. Renew() has the next
// Initialize, which runs on the device thread, start over: the local access is destroyed
// there and a new one, over a store of `initial` bytes, replaces it.
class SmallDevice : public ForwardingHhli {
 public:
  SmallDevice(std::shared_ptr<const KeySource> keys, DeviceInfo device,
              std::vector<std::uint8_t> initial)
      : keys_(std::move(keys)), stick_(std::move(device)), initial_(std::move(initial)) {}
  void Renew() { renew_ = true; }
  const std::shared_ptr<MemoryFile>& File() const { return file_; }
  HhliResult Initialize() override {
    if (renew_.exchange(false)) StartOver();
    return device_->Initialize();
  }
  HhliResult Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return nPosition >= kMaxPosition ? kHhliBadArgument : device_->Increment(nPosition, wNewValue);
  }
  HhliResult Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override {
    return nPosition >= kMaxPosition ? kHhliBadArgument : device_->Decrement(nPosition, wNewValue);
  }
  HhliResult Write(std::int32_t nStart, std::int32_t nCount,
                   const std::uint16_t* arWORDS) override {
    if (nStart >= kMaxPosition || nCount > kMaxPosition) return kHhliBadArgument;
    return device_->Write(nStart, nCount, arWORDS);
  }

 private:
  void StartOver() {
    device_.reset();
    file_ = std::make_shared<MemoryFile>();
    file_->bytes = initial_;
    const DeviceInfo stick = stick_;
    device_ = std::make_unique<CLocalHHLI>(
        keys_, [stick] { return DeviceInfoList{stick}; }, DriveRootOfLetter, MemoryOpener(file_));
  }

  const std::shared_ptr<const KeySource> keys_;
  const DeviceInfo stick_;
  const std::vector<std::uint8_t> initial_;
  std::atomic<bool> renew_{false};
  std::shared_ptr<MemoryFile> file_;  // the store of the current local access
};

// The store of words 1, 2, 65535, 0 in memory. The file on the drive is only there to be
// found; every open of it reaches the memory.
struct StoreInMemory {
  StoreInMemory() : keys(KeySource::FromBuild()), device(StickOnDriveE()) {
    UsePrivateMachine();
    auto file = std::make_shared<MemoryFile>();
    CStoreFile store(keys, DriveRootOfLetter, MemoryOpener(file));
    MemoryRecord record;
    record.words = {1, 2, 65535, 0};
    Check(store.Create(device, PackRecord(record)) == CStoreFile::CreateOutcome::kCreated,
          "the store in memory is made");
    initial = file->bytes;
    std::ofstream placeholder(UsePrivateMachine() + "/drives/E/Security/" +
                              keys->StoreFileName(device).Narrow());
    Check(placeholder.good(), "the store's file is on the drive");
  }
  std::shared_ptr<const KeySource> keys;
  DeviceInfo device;
  std::vector<std::uint8_t> initial;
};

void CheckResponse(const WString& request, const WString& response) {
  Check((static_cast<std::size_t>(response.Length()) + 1) * 2 <= service::kMaxResponseBytes,
        "a response fits one pipe read");
  const std::vector<WString> items = GetMessageItems(response);
  Check(static_cast<std::int32_t>(items.size()) == GetMessageItemCount(response) &&
            EncodeMessage(items) == response,
        "a response is one well-formed message");
  Check(GetMessageValue(response, u"RESULT", u"none") != u"none", "a response has a RESULT");
  if (!items.empty() && items[0] == u"UID")
    Check(items[1] == GetMessageValue(request, u"UID", u""), "the response echoes the UID");
}

}  // namespace
}  // namespace tarvimo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using namespace tarvimo::fuzz;
  static StoreInMemory store;
  static SmallDevice* device = nullptr;
  // Never destroyed: its device thread stays parked until the process ends. Ending it at
  // exit would run after the slot that gives up the thread's holds had gone.
  static service::DeviceService& service = *[] {
    auto made = std::make_unique<SmallDevice>(store.keys, store.device, store.initial);
    device = made.get();
    return new service::DeviceService(std::move(made), std::chrono::milliseconds(0),
                                      service::LogSink());
  }();
  device->Renew();
  Check(service.InitializeDevice() == kHhliOk, "the service opens the store");
  {
    std::unique_ptr<service::ServiceConnection> clients[2] = {service.Connect({}),
                                                              service.Connect({})};
    const std::u16string units = UnitsOf(data, size);
    std::size_t start = 0;
    std::size_t requests = 0;
    for (std::size_t at = 0; at <= units.size() && requests < kMaxRequests; ++at) {
      if (at < units.size() && units[at] > u'\x01') continue;
      const int client = at < units.size() && units[at] == u'\x01' ? 1 : 0;
      const WString request(std::u16string_view(units).substr(start, at - start));
      start = at + 1;
      ++requests;
      CheckResponse(request, clients[client]->Handle(request));
      // The serving side closes an evicted client; it connects again.
      for (auto& other : clients) {
        if (other->Evicted()) other = service.Connect({});
      }
    }
  }
  // Both clients are gone, so the device thread is idle and the store is written out.
  CStoreFile check(store.keys, DriveRootOfLetter, MemoryOpener(device->File()));
  Check(check.Open(&store.device, CStoreFile::Access::kReadOnly) == CStoreFile::OpenOutcome::kOpen,
        "the store still loads");
  return 0;
}
