// The real tarvimo-service process over a store file, spoken to on real pipes with raw
// messages, and stopped as a user stops it.
#include "tests/service/service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/memory_record.h"
#include "platform/pipe.h"
#include "tests/local/store_fixture.h"
#include "tools/tarvimo-service/pipe_server.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/message.h"

namespace tarvimo::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvimo::testing::RecordOf;
using tarvimo::testing::ServiceProcess;
using tarvimo::testing::TestDevice;

constexpr char kDeviceId[] = "USB\\VID_1234&PID_5678\\0123456789AB";
// A client end of a service pipe that sends raw messages.
class RawClient {
 public:
  explicit RawClient(const char16_t* pipeName, const std::u16string& server = u".") {
    error_ =
        pipe_.Open(u"\\\\" + server + u"\\pipe\\" + pipeName, platform::PipeAccess::kReadWrite);
  }
  std::uint32_t OpenError() const { return error_; }

  bool Send(const WString& message) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : message.View()) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    std::size_t written = 0;
    return pipe_.Write(bytes.data(), bytes.size(), written) == platform::kPipeOk &&
           written == bytes.size();
  }

  // One response, read as the module reads it: one read of at most 8192 bytes.
  std::optional<WString> Receive() {
    std::vector<std::uint8_t> buffer(kMaxResponseBytes);
    std::size_t received = 0;
    if (pipe_.Read(buffer.data(), buffer.size(), received) != platform::kPipeOk) return {};
    std::u16string text;
    for (std::size_t i = 0; i + 1 < received; i += 2) {
      const auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
      if (unit == 0) break;
      text += unit;
    }
    return WString(std::u16string_view(text));
  }

  // The request with a "UID" first, and its response; empty when the exchange failed.
  std::optional<WString> Exchange(const char16_t* action, std::vector<WString> pairs = {}) {
    std::vector<WString> items = {
        u"UID", WString(std::to_string(++uid_).c_str()), u"ACTION", action, u"COMPUTER", u"TESTPC"};
    items.insert(items.end(), pairs.begin(), pairs.end());
    if (!Send(EncodeMessage(items))) return {};
    std::optional<WString> response = Receive();
    if (response && GetMessageValue(*response, u"UID", u"") != items[1]) return {};
    return response;
  }

  std::int32_t Result(const char16_t* action, std::vector<WString> pairs = {}) {
    const std::optional<WString> response = Exchange(action, std::move(pairs));
    return response ? GetMessageInt(*response, u"RESULT", u"-99") : -1;
  }

  void Close() { pipe_.Close(); }

 private:
  platform::Pipe pipe_;
  std::uint32_t error_ = 0;
  int uid_ = 0;
};

WString Words(const std::optional<WString>& response) {
  return response ? GetMessageValue(*response, u"arWORDS", u"") : WString(u"failed");
}

class ServiceProcessTest : public tarvimo::testing::StoreMachine {
 protected:
  void SetUp() override {
    StoreMachine::SetUp();
#ifndef _WIN32
    std::ofstream(root_ / "computer-name") << "TESTPC\n";
#endif
    MakeStore(device_, RecordOf({1, 2, 3}));
  }

  // Starts the service over the test's store and waits until it listens.
  std::unique_ptr<ServiceProcess> StartService(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--store", StorePath(device_).string(), "--device-id",
                                          kDeviceId};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto service = std::make_unique<ServiceProcess>(arguments, root_ / "service-output.txt");
    EXPECT_TRUE(service->Started());
    EXPECT_TRUE(service->AwaitOutput("listening on", 3)) << service->Output();
    return service;
  }

  std::vector<std::uint16_t> StoredWords() {
    CStoreFile store(keys_, Locator());
    Units payload;
    EXPECT_EQ(store.Open(&device_, CStoreFile::Access::kReadOnly, &payload),
              CStoreFile::OpenOutcome::kOpen);
    MemoryRecord record;
    UnpackRecord(payload, record);
    return record.words;
  }

  const DeviceInfo device_ = TestDevice('E');
};

TEST_F(ServiceProcessTest, ServesTheStoreOnTheLocalPipeAndStopsCleanly) {
  auto service = StartService();
  // The presence pipe opens the way the module's probe opens it.
  platform::Pipe probe;
  EXPECT_EQ(probe.Open(u"\\\\.\\pipe\\Quillonet Dongle Service", platform::PipeAccess::kWriteOnly),
            platform::kPipeOk);
  probe.Close();

  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Write", {u"nStart", u"4", u"nCount", u"2", u"arWORDS", u"000A000B"}),
            kHhliOk);
  const std::optional<WString> incremented = client.Exchange(u"Increment", {u"nPosition", u"0"});
  ASSERT_TRUE(incremented);
  EXPECT_EQ(GetMessageValue(*incremented, u"wNewValue", u""), u"2");
  EXPECT_EQ(Words(client.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"7"})),
            u"0002000200030000000A000B0000");
  // A message that is none, and the service still answers the next request.
  ASSERT_TRUE(client.Send(u"not a message"));
  const std::optional<WString> refused = client.Receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(GetMessageInt(*refused, u"RESULT", u""), kHhliBadArgument);
  EXPECT_EQ(client.Result(u"GetUserSpaceSize"), kHhliOk);
  client.Close();

  EXPECT_EQ(service->Stop(), 0) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{2, 2, 3, 0, 10, 11}));
  const std::string output = service->Output();
  EXPECT_EQ(ServiceProcess::Count(output, " UID "), 5u) << output;
  EXPECT_EQ(ServiceProcess::Count(output, "malformed request"), 1u) << output;
  EXPECT_EQ(output.find("000A"), std::string::npos) << output;
  EXPECT_NE(output.find("stopped"), std::string::npos) << output;
}

TEST_F(ServiceProcessTest, KeepsTwoClientsTransactionsApartAndAbortsAVanishedHolders) {
  auto service = StartService();
  RawClient holder(u"Quillonet USB Local Dongle Service");
  RawClient other(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);

  // The other client's write waits for the holder's transaction, then lands after it.
  std::future<std::int32_t> write = std::async(std::launch::async, [&] {
    return other.Result(u"Write", {u"nStart", u"1", u"nCount", u"1", u"arWORDS", u"0007"});
  });
  ASSERT_TRUE(service->AwaitOutput("waits for")) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(holder.Result(u"CommitTransaction"), kHhliOk);
  EXPECT_EQ(write.get(), kHhliOk);
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{9, 7, 3}));

  // A holder that vanishes inside its transaction loses it, and the next client goes on.
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"2", u"nCount", u"1", u"arWORDS", u"0005"}),
            kHhliOk);
  std::future<std::optional<WString>> read = std::async(std::launch::async, [&] {
    return other.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"3"});
  });
  ASSERT_TRUE(service->AwaitOutput("waits for", 2)) << service->Output();
  holder.Close();
  EXPECT_EQ(Words(read.get()), u"000900070003");
  EXPECT_TRUE(service->AwaitOutput("transaction(s) open: aborted")) << service->Output();
  EXPECT_EQ(other.Result(u"Increment", {u"nPosition", u"2"}), kHhliOk);

  EXPECT_EQ(service->Stop(), 0) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{9, 7, 4}));
}

TEST_F(ServiceProcessTest, DisconnectsAnIdleHolderAfterTheTransactionTimeout) {
  auto service = StartService({"--transaction-timeout", "1"});
  RawClient holder(u"Quillonet USB Local Dongle Service");
  RawClient other(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  EXPECT_EQ(Words(other.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"1"})), u"0001");
  EXPECT_NE(service->Output().find("disconnected"), std::string::npos) << service->Output();
  // The evicted holder's pipe is broken: its commit never reaches the store.
  EXPECT_NE(holder.Result(u"CommitTransaction"), kHhliOk);
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(service->Stop(), 0) << service->Output();
}

TEST_F(ServiceProcessTest, RefusesATooLongRequestAndGoesOnServing) {
  auto service = StartService();
  {
    RawClient client(u"Quillonet USB Local Dongle Service");
    std::u16string digits(kMaxRequestBytes / 2, u'0');  // twice as many bytes as taken
    ASSERT_TRUE(
        client.Send(EncodeMessage({u"UID", u"1", u"ACTION", u"Write", u"nStart", u"0", u"nCount",
                                   u"8192", u"arWORDS", WString(std::u16string_view(digits))})));
    const std::optional<WString> refused = client.Receive();
    if (refused) {
      EXPECT_EQ(GetMessageInt(*refused, u"RESULT", u""), kHhliBadArgument);
    }
    EXPECT_FALSE(client.Receive());  // closed by the service
  }
  // The largest read fits in the one read of 8192 bytes that a client makes.
  RawClient client(u"Quillonet USB Local Dongle Service");
  const std::optional<WString> read = client.Exchange(
      u"Read", {u"nStart", u"0", u"nCount", WString(std::to_string(kMaxReadWords).c_str())});
  ASSERT_TRUE(read);
  EXPECT_EQ(Words(read).Length(), 4 * kMaxReadWords);
  EXPECT_EQ(service->Stop(), 0) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{1, 2, 3}));
}

#ifndef _WIN32
// Under Wine a named server's pipe path is not reachable; on Linux it is the same socket
// below this computer's name.
TEST_F(ServiceProcessTest, AnswersOnTheNetworkPipeUnderThisComputersName) {
  auto service = StartService();
  RawClient client(u"Quillonet USB Network Dongle Service", u"TESTPC");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Decrement", {u"nPosition", u"2"}), kHhliOk);
  client.Close();
  EXPECT_EQ(service->Stop(), 0) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{1, 2, 2}));
}

TEST_F(ServiceProcessTest, StopsOnCtrlCWithAClientInsideATransaction) {
  auto service = StartService();
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  EXPECT_EQ(service->Interrupt(), 0) << service->Output();
  EXPECT_EQ(StoredWords(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_FALSE(client.Exchange(u"CommitTransaction"));
}
#endif

TEST_F(ServiceProcessTest, RefusesAStoreThatIsNotWhereItsDeviceKeepsIt) {
  const fs::path elsewhere = root_ / "copy.store";
  fs::copy_file(StorePath(device_), elsewhere);
  ServiceProcess service({"--store", elsewhere.string(), "--device-id", kDeviceId},
                         root_ / "service-output.txt");
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Output().find("its name derives from the device"), std::string::npos)
      << service.Output();
}

}  // namespace
}  // namespace tarvimo::service
