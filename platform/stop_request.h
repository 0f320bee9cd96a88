// A request to stop a program that runs in the foreground: Ctrl-C, and on Linux SIGTERM,
// or the program itself (a service control manager's stop).
#pragma once

namespace tarvimo::platform {

class StopRequest {
 public:
  // Takes over Ctrl-C (and SIGTERM). On Linux create it before any other thread: the
  // signals are blocked for this thread and every thread it starts, and taken by Wait.
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Blocks until a stop has been requested.
  void Wait();
  // Asks for a stop from any thread of the program.
  void Request();
};

}  // namespace tarvimo::platform
