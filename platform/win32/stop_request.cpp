/*
 * Turns console control events and calls to Request into one event that releases Wait. The handle
 * is shared by the whole file, since the console callback takes no context, so only one
 * StopRequest may exist at a time.
 */
#include "platform/stop_request.h"

#include <windows.h>

namespace tarvimo::platform {
namespace {

HANDLE stopEvent = nullptr;  // manual reset: once asked, a stop stays asked

BOOL WINAPI OnConsoleControl(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopRequest::StopRequest() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequest::~StopRequest() {
  // Unregistered before the handle is closed, so that later console events do not signal a closed
  // handle.
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  CloseHandle(stopEvent);
  stopEvent = nullptr;
}

void StopRequest::Wait() {
  WaitForSingleObject(stopEvent, INFINITE);
}

void StopRequest::Request() {
  SetEvent(stopEvent);
}

}  // namespace tarvimo::platform
