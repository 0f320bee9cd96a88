// The platform's named pipes, both ends, on real pipes (sockets on Linux).
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_fixture.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tarvimo::platform {
namespace {

class PipeTest : public testing::MachineFixture {
 protected:
  std::u16string Name() const { return u"Tarvimo Pipe Test " + testing::UniqueSuffix(); }
  static std::u16string Local(const std::u16string& name) { return u"\\\\.\\pipe\\" + name; }
};

std::string Text(const char* bytes, size_t n) {
  return std::string(bytes, n);
}

TEST_F(PipeTest, OneWriteIsOneMessageBothWays) {
  const std::u16string name = Name();
  PipeListener listener;
  ASSERT_EQ(listener.Listen(name), kPipeOk);
  std::thread server([&] {
    Pipe client;
    ASSERT_EQ(listener.Accept(client), kPipeOk);
    char buffer[64];
    size_t n = 0;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(client.Read(buffer, sizeof buffer, n), kPipeOk);
      std::string reply = "re:" + Text(buffer, n);
      size_t written = 0;
      ASSERT_EQ(client.Write(reply.data(), reply.size(), written), kPipeOk);
      EXPECT_EQ(written, reply.size());
    }
    EXPECT_EQ(client.Read(buffer, sizeof buffer, n), kErrorBrokenPipe);
  });
  {
    Pipe pipe;
    ASSERT_EQ(pipe.Open(Local(name), PipeAccess::kReadWrite), kPipeOk);
    size_t written = 0;
    char buffer[64];
    size_t n = 0;
    ASSERT_EQ(pipe.Write("one", 3, written), kPipeOk);
    ASSERT_EQ(pipe.Write("two!", 4, written), kPipeOk);
    ASSERT_EQ(pipe.Read(buffer, sizeof buffer, n), kPipeOk);
    EXPECT_EQ(Text(buffer, n), "re:one");
    ASSERT_EQ(pipe.Read(buffer, sizeof buffer, n), kPipeOk);
    EXPECT_EQ(Text(buffer, n), "re:two!");
  }
  server.join();
}

TEST_F(PipeTest, AMessageLongerThanTheBufferIsReported) {
  const std::u16string name = Name();
  PipeListener listener;
  ASSERT_EQ(listener.Listen(name), kPipeOk);
  std::thread server([&] {
    Pipe client;
    ASSERT_EQ(listener.Accept(client), kPipeOk);
    char buffer[8];
    size_t n = 0;
    EXPECT_EQ(client.Read(buffer, sizeof buffer, n), kErrorMoreData);
    EXPECT_EQ(n, sizeof buffer);
    // The server end drops the rest: the next message reads whole.
    ASSERT_EQ(client.Read(buffer, sizeof buffer, n), kPipeOk);
    EXPECT_EQ(Text(buffer, n), "next");
    std::string big(100, 'x');
    size_t written = 0;
    EXPECT_EQ(client.Write(big.data(), big.size(), written), kPipeOk);
    client.Read(buffer, sizeof buffer, n);  // until the client closes
  });
  Pipe pipe;
  ASSERT_EQ(pipe.Open(Local(name), PipeAccess::kReadWrite), kPipeOk);
  size_t written = 0;
  ASSERT_EQ(pipe.Write("0123456789", 10, written), kPipeOk);
  ASSERT_EQ(pipe.Write("next", 4, written), kPipeOk);
  char buffer[64];
  size_t n = 0;
  EXPECT_EQ(pipe.Read(buffer, sizeof buffer, n), kErrorMoreData);
  EXPECT_EQ(n, sizeof buffer);
  pipe.Close();
  server.join();
}

TEST_F(PipeTest, NobodyServingIsFileNotFound) {
  Pipe pipe;
  EXPECT_EQ(pipe.Open(Local(Name()), PipeAccess::kReadWrite), kErrorFileNotFound);
  EXPECT_FALSE(pipe.IsOpen());
  EXPECT_FALSE(WaitForPipe(Local(Name()), 1000)) << "a missing pipe is not waited for";
}

TEST_F(PipeTest, AClosedListenerFreesItsName) {
  const std::u16string name = Name();
  {
    PipeListener first;
    ASSERT_EQ(first.Listen(name), kPipeOk);
    PipeListener second;
    EXPECT_EQ(second.Listen(name), kErrorAccessDenied) << "the name is taken";
    Pipe probe;
    EXPECT_EQ(probe.Open(Local(name), PipeAccess::kWriteOnly), kPipeOk);
  }
  Pipe pipe;
  EXPECT_EQ(pipe.Open(Local(name), PipeAccess::kReadWrite), kErrorFileNotFound);
  PipeListener again;
  EXPECT_EQ(again.Listen(name), kPipeOk);
}

TEST_F(PipeTest, StopEndsABlockedAccept) {
  PipeListener listener;
  ASSERT_EQ(listener.Listen(Name()), kPipeOk);
  std::uint32_t result = kPipeOk;
  std::thread server([&] {
    Pipe client;
    result = listener.Accept(client);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.Stop();
  server.join();
  EXPECT_EQ(result, kErrorOperationAborted);
  Pipe client;
  EXPECT_EQ(listener.Accept(client), kErrorOperationAborted);
}

TEST_F(PipeTest, ShutdownEndsABlockedRead) {
  const std::u16string name = Name();
  PipeListener listener;
  ASSERT_EQ(listener.Listen(name), kPipeOk);
  Pipe pipe;
  std::thread opener([&] { ASSERT_EQ(pipe.Open(Local(name), PipeAccess::kReadWrite), kPipeOk); });
  Pipe client;
  ASSERT_EQ(listener.Accept(client), kPipeOk);
  opener.join();
  std::uint32_t result = kPipeOk;
  std::thread reader([&] {
    char buffer[16];
    size_t n = 0;
    result = client.Read(buffer, sizeof buffer, n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Shutdown();
  reader.join();
  EXPECT_EQ(result, kErrorOperationAborted);
  char buffer[16];
  size_t n = 0;
  EXPECT_NE(pipe.Read(buffer, sizeof buffer, n), kPipeOk) << "the client sees the pipe closed";
}

#ifndef _WIN32
// The stand-in's own mapping: the socket path, the computer name for ".", and its errors.
TEST_F(PipeTest, LinuxSocketsStandForThePipes) {
  WriteMachineFile("computer-name", "  pc7 \nsecond line\n");
  PipeListener listener;
  ASSERT_EQ(listener.Listen(u"Named"), kPipeOk);
  EXPECT_EQ(listener.Location(), machine_.string() + "/pipes/PC7/Named");
  Pipe pipe;
  EXPECT_EQ(pipe.Open(u"\\\\pc7\\PIPE\\Named", PipeAccess::kReadWrite), kPipeOk);
  EXPECT_EQ(pipe.Open(u"\\\\PC7\\pipe\\named", PipeAccess::kReadWrite), kErrorFileNotFound)
      << "the pipe name is taken exactly as given";
  for (const char16_t* bad : {u"\\\\\\pipe\\Named", u"\\\\..\\pipe\\Named", u"\\\\a/b\\pipe\\x",
                              u"\\\\PC7\\pipe\\..", u"\\\\PC7\\file\\Named", u"PC7\\pipe\\Named"}) {
    EXPECT_EQ(pipe.Open(bad, PipeAccess::kReadWrite), kErrorBadPathname)
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  }
}

TEST_F(PipeTest, LinuxFullBacklogIsABusyPipe) {
  std::filesystem::create_directories(machine_ / "pipes/BUSY");
  const std::string path = (machine_ / "pipes/BUSY/p").string();
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<Pipe> pipes(4);
  std::uint32_t last = kPipeOk;
  for (Pipe& pipe : pipes) {
    last = pipe.Open(u"\\\\busy\\pipe\\p", PipeAccess::kReadWrite);
    if (last != kPipeOk) break;
  }
  EXPECT_EQ(last, kErrorPipeBusy);
  EXPECT_TRUE(WaitForPipe(u"\\\\busy\\pipe\\p", 1000));
  ::close(fd);
}

TEST_F(PipeTest, LinuxStaleSocketFileIsReplaced) {
  std::filesystem::create_directories(machine_ / "pipes" / ComputerName());
  std::ofstream(machine_ / "pipes" / ComputerName() / "Stale").put('x');
  // A plain file is no socket: opening it is "not found", and a listener takes its place
  // only when it is a dead socket, never over a file of another kind.
  Pipe pipe;
  EXPECT_EQ(pipe.Open(u"\\\\.\\pipe\\Stale", PipeAccess::kReadWrite), kErrorFileNotFound);
  const std::string path = (machine_ / "pipes" / ComputerName() / "Dead").string();
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // bound, never listened: what a killed server leaves behind
  PipeListener listener;
  EXPECT_EQ(listener.Listen(u"Dead"), kPipeOk);
  EXPECT_EQ(pipe.Open(u"\\\\.\\pipe\\Dead", PipeAccess::kReadWrite), kPipeOk);
}
#endif

}  // namespace
}  // namespace tarvimo::platform
