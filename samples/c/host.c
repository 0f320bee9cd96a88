/* A first host of the Tarvimo module, in C99, for Linux and Windows from this one file.
 *
 *   host MODULE        e.g. host ./libtarvimo.so   or   host.exe Tarvimo.dll
 *
 * It loads the module, creates the host window, loads the alias "dongle", initialises it and
 * runs memory commands, one at a time. After each it waits until every result has arrived
 * and checks each variable assignment the window received. It expects a fresh device whose
 * word 0 holds 7 (tarvimo-store create --words 7). Exit code 0 when everything was as
 * expected, 1 otherwise.
 *
 * Build: cc -I include samples/c/host.c -o host -ldl -lpthread        (Linux)
 *        x86_64-w64-mingw32-gcc -I include samples/c/host.c -o host.exe -loleaut32
 *        i686-w64-mingw32-gcc   -I include samples/c/host.c -o host.exe -loleaut32 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep and MSG_NOSIGNAL in strict C99 */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvimo.h"

#ifdef _WIN32
#include <windows.h>
/* After windows.h, whose types it uses: the system strings, also under WIN32_LEAN_AND_MEAN. */
#include <oleauto.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

/* ---- Text: the module speaks UTF-16; this host's own texts are all ASCII ------------- */

/* A system string holding an ASCII text (host guide, section 2: Texts and strings). */
static TarvimoBstr bstr_from_ascii(const char* text) {
  uint32_t i, n = (uint32_t)strlen(text);
#ifdef _WIN32
  TarvimoBstr s = SysAllocStringLen(NULL, n);
#else
  TarvimoBstr s = tarvimo_bstr_alloc(NULL, n);
#endif
  if (s == NULL) exit(2);
  for (i = 0; i < n; ++i) s[i] = (TarvimoChar)(unsigned char)text[i];
  return s;
}

static uint32_t bstr_length(const TarvimoChar* s) {
#ifdef _WIN32
  return s == NULL ? 0 : SysStringLen((TarvimoBstr)s);
#else
  return tarvimo_bstr_length(s);
#endif
}

static void bstr_free(TarvimoBstr s) {
#ifdef _WIN32
  SysFreeString(s);
#else
  tarvimo_bstr_free(s);
#endif
}

/* A null-terminated UTF-16 copy of an ASCII name, for Get, Set, OnLoad and OnUnload. */
static const TarvimoChar* wide(const char* text) {
  static TarvimoChar buffer[4][128];
  static int next;
  TarvimoChar* out = buffer[next++ % 4];
  size_t i;
  for (i = 0; text[i] != 0 && i + 1 < 128; ++i) out[i] = (TarvimoChar)(unsigned char)text[i];
  out[i] = 0;
  return out;
}

/* UTF-16 units to ASCII (anything else as '?'), at most size - 1 of them. */
static void to_ascii(const TarvimoChar* units, size_t n, char* out, size_t size) {
  size_t i;
  for (i = 0; i < n && i + 1 < size; ++i) out[i] = units[i] < 128 ? (char)units[i] : '?';
  out[i] = 0;
}

/* ---- Messages: a 10-digit item count, then each item as 10-digit length and text ---- */

/* Appends the message of `count` items to `out` (host guide, section 6: Messages and the
 * command text). */
static void encode_message(char* out, size_t size, int count, const char* const* items) {
  int i;
  size_t used = strlen(out);
  used += (size_t)snprintf(out + used, size - used, "%010d", count);
  for (i = 0; i < count && used < size; ++i) {
    used += (size_t)snprintf(out + used, size - used, "%010d%s", (int)strlen(items[i]), items[i]);
  }
}

/* The number in the 10 characters at `at`. */
static size_t count_field(const char* at) {
  char digits[11];
  memcpy(digits, at, 10);
  digits[10] = 0;
  return (size_t)strtoul(digits, NULL, 10);
}

/* Item `index` of a message in ASCII; "" when it has none. Reads never pass `length`. */
static void message_item(const char* message, size_t length, size_t index, char* out, size_t size) {
  size_t i, count = length >= 10 ? count_field(message) : 0, position = 10;
  out[0] = 0;
  for (i = 0; i < count && position + 10 <= length; ++i) {
    size_t item = count_field(message + position);
    position += 10;
    if (item > length - position) item = length - position;
    if (i == index) {
      if (item >= size) item = size - 1;
      memcpy(out, message + position, item);
      out[item] = 0;
      return;
    }
    position += item;
  }
}

/* ---- What the window received ---------------------------------------------------------- */

#define MAX_ASSIGNMENTS 16
static struct {
  char variable[64];
  char value[64];
} received[MAX_ASSIGNMENTS];
static int received_count;
static int failures;

/* The window's thread records what arrives and the main thread reads it: a lock keeps them
 * apart. */
#ifdef _WIN32
static CRITICAL_SECTION record_lock;
static void lock_records(void) {
  EnterCriticalSection(&record_lock);
}
static void unlock_records(void) {
  LeaveCriticalSection(&record_lock);
}
#else
static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock_records(void) {
  pthread_mutex_lock(&record_lock);
}
static void unlock_records(void) {
  pthread_mutex_unlock(&record_lock);
}
#endif

/* Host guide, section 8: Variable messages. One variable message: the tag, then the message of
 * variable and value. Anything else is recorded as an assignment of "?" so that the checks fail. */
static int32_t on_message(const TarvimoChar* units, size_t n) {
  char text[512];
  const size_t tag = TARVIMO_VARIABLE_TAG_LENGTH;
  int tagged;
  to_ascii(units, n, text, sizeof text);
  tagged = n >= tag && strncmp(text, TARVIMO_VARIABLE_TAG, tag) == 0;
  lock_records();
  if (received_count < MAX_ASSIGNMENTS) {
    char* variable = received[received_count].variable;
    char* value = received[received_count].value;
    if (tagged) {
      message_item(text + tag, strlen(text + tag), 0, variable, 64);
      message_item(text + tag, strlen(text + tag), 1, value, 64);
    } else {
      strcpy(variable, "?");
      value[0] = 0;
    }
    printf("  assign %s = \"%s\"\n", variable, value);
  }
  ++received_count;
  unlock_records();
  return tagged;
}

/* ---- The host window ----------------------------------------------------------------- */

#ifdef _WIN32
/* Host guide, section 4: The host window. A message-only window on a thread of its own, which keeps
 * pumping messages: the module's SendMessageA waits until this window procedure has returned. */
static HWND window;
static HANDLE window_ready;

static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const COPYDATASTRUCT* data = (const COPYDATASTRUCT*)lparam;
    return on_message((const TarvimoChar*)data->lpData, data->cbData / 2);
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

static DWORD WINAPI window_thread(LPVOID unused) {
  WNDCLASSW type;
  MSG message;
  (void)unused;
  memset(&type, 0, sizeof type);
  type.lpfnWndProc = window_procedure;
  type.hInstance = GetModuleHandleW(NULL);
  type.lpszClassName = L"TarvimoSampleHost";
  RegisterClassW(&type);
  window = CreateWindowW(L"TarvimoSampleHost", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                         type.hInstance, NULL);
  SetEvent(window_ready);
  while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

/* Plugin_Window takes the handle as signed decimal text; on 64-bit Windows the handle's
 * 32 bits are enough (the module sign-extends them). */
static int32_t open_window(void) {
  InitializeCriticalSection(&record_lock);
  window_ready = CreateEventW(NULL, TRUE, FALSE, NULL);
  CloseHandle(CreateThread(NULL, 0, window_thread, NULL, 0, NULL));
  WaitForSingleObject(window_ready, INFINITE);
  return (int32_t)(intptr_t)window;
}

static void close_window(void) {
  PostMessageW(window, WM_CLOSE, 0, 0);
}

static void sleep_ms(int ms) {
  Sleep((DWORD)ms);
}
#else
/* Host guide, section 4: The host window. A socket pair: the module writes to ends[1], whose
 * descriptor is the window handle; the reader thread reads each packet from ends[0] and answers it
 * with its 4-byte result, which the module waits for before it sends the next one. */
static int ends[2];
static pthread_t reader;

static void* read_packets(void* unused) {
  static unsigned char packet[1 << 16]; /* variable messages are far smaller */
  (void)unused;
  for (;;) {
    unsigned char reply[TARVIMO_WINDOW_REPLY_SIZE];
    int32_t result = 0;
    ssize_t n = recv(ends[0], packet, sizeof packet, 0);
    if (n <= 0) return NULL; /* the host closed the window */
    if ((size_t)n >= TARVIMO_WINDOW_HEADER_SIZE &&
        tarvimo_get_le32(packet) == TARVIMO_WM_COPYDATA) {
      size_t bytes = tarvimo_get_le32(packet + 12), i;
      TarvimoChar units[512];
      if (bytes > (size_t)n - TARVIMO_WINDOW_HEADER_SIZE)
        bytes = (size_t)n - TARVIMO_WINDOW_HEADER_SIZE;
      if (bytes / 2 > 512) bytes = 1024;
      for (i = 0; i < bytes / 2; ++i) { /* UTF-16LE */
        units[i] = (TarvimoChar)(packet[TARVIMO_WINDOW_HEADER_SIZE + 2 * i] |
                                 packet[TARVIMO_WINDOW_HEADER_SIZE + 2 * i + 1] << 8);
      }
      result = on_message(units, bytes / 2);
    }
    tarvimo_put_le32(reply, (uint32_t)result);
    send(ends[0], reply, sizeof reply, MSG_NOSIGNAL);
  }
}

static int32_t open_window(void) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return 0;
  pthread_create(&reader, NULL, read_packets, NULL);
  return ends[1];
}

static void close_window(void) {
  shutdown(ends[0], SHUT_RDWR);
  pthread_join(reader, NULL);
  close(ends[0]);
  close(ends[1]);
}

static void sleep_ms(int ms) {
  struct timespec pause;
  pause.tv_sec = 0;
  pause.tv_nsec = ms * 1000000L;
  nanosleep(&pause, NULL);
}
#endif

/* ---- The module -------------------------------------------------------------------------- */
/* Host guide, section 1: Loading the module and its six exports. */

static TarvimoGetFn Get_;
static TarvimoSetFn Set_;
static TarvimoAliasFn OnLoad_, OnUnload_;
static TarvimoDispatchFn Dispatch_;
static TarvimoDispatchSyncFn DispatchSync_;

#ifdef _WIN32
static HMODULE module;
#define SYMBOL(name) (void*)GetProcAddress(module, name)
#else
static void* module;
#define SYMBOL(name) dlsym(module, name)
#endif

static int load_module(const char* path) {
#ifdef _WIN32
  module = LoadLibraryA(path);
#else
  module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (module == NULL) return 0;
  /* Casting through a union keeps C99's object and function pointers apart. */
  {
    union {
      void* object;
      TarvimoGetFn get;
      TarvimoSetFn set;
      TarvimoAliasFn alias;
      TarvimoDispatchFn dispatch;
      TarvimoDispatchSyncFn dispatch_sync;
    } symbol;
    symbol.object = SYMBOL("Get"), Get_ = symbol.get;
    symbol.object = SYMBOL("Set"), Set_ = symbol.set;
    symbol.object = SYMBOL("OnLoad"), OnLoad_ = symbol.alias;
    symbol.object = SYMBOL("OnUnload"), OnUnload_ = symbol.alias;
    symbol.object = SYMBOL("Dispatch"), Dispatch_ = symbol.dispatch;
    symbol.object = SYMBOL("DispatchSync"), DispatchSync_ = symbol.dispatch_sync;
  }
  return Get_ && Set_ && OnLoad_ && OnUnload_ && Dispatch_ && DispatchSync_;
}

/* Unloading delivers what is still queued to the window, so the window goes after it (host
 * guide, section 10: Threads and unloading). */
static void unload_module(void) {
#ifdef _WIN32
  FreeLibrary(module);
#else
  dlclose(module);
#endif
}

/* Get: the module frees *value and stores a new string, which this host frees. Returns
 * Get's result; the text goes to `out` (host guide, section 3: Properties). */
static int32_t get(const char* name, char* out, size_t size) {
  TarvimoBstr value = NULL;
  int32_t result = Get_(wide(name), &value);
  to_ascii(value, bstr_length(value), out, size);
  bstr_free(value);
  return result;
}

/* Set: the string stays the caller's. */
static int32_t set(const char* name, const char* text) {
  TarvimoBstr value = bstr_from_ascii(text);
  int32_t result = Set_(wide(name), value);
  bstr_free(value);
  return result;
}

static void expect(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Host guide, section 9: Knowing that every result has arrived. Every result has arrived once
 * no command is pending and then no message is pending: a
 * command counts as pending until its results are queued, a message until the window has
 * it. Both are numeric properties: Get returns the number itself. */
static int wait_until_idle(void) {
  char text[32];
  int waited;
  for (waited = 0; waited < 30000; waited += 5) {
    if (get(TARVIMO_PROPERTY_COMMANDS_PENDING, text, sizeof text) == 0 &&
        get(TARVIMO_PROPERTY_MESSAGES_PENDING, text, sizeof text) == 0) {
      return 1;
    }
    sleep_ms(5);
  }
  return 0;
}

/* The command text: ALIAS.COMMAND, then the message of the result variable and the
 * argument pairs. */
static TarvimoBstr command_text(const char* target, int count, const char* const* items) {
  char text[1024];
  snprintf(text, sizeof text, "%s,", target);
  encode_message(text, sizeof text, count, items);
  return bstr_from_ascii(text);
}

/* Host guide, section 7: Running commands. Runs a command with Dispatch and checks the assignments
 * it delivers: `expected` holds variable and value pairs, the outputs first and the result variable
 * last. */
static void run(const char* target, int count, const char* const* items, int pairs,
                const char* const* expected) {
  TarvimoBstr command = command_text(target, count, items);
  int i;
  printf("run %s\n", target);
  lock_records();
  received_count = 0;
  unlock_records();
  expect(Dispatch_(command) == 0, "Dispatch returns 0");
  bstr_free(command); /* Dispatch leaves the command to its caller */
  expect(wait_until_idle(), "every result arrives");
  lock_records();
  expect(received_count == pairs, "as many assignments as expected");
  for (i = 0; i < pairs && i < received_count; ++i) {
    expect(strcmp(received[i].variable, expected[2 * i]) == 0, expected[2 * i]);
    expect(strcmp(received[i].value, expected[2 * i + 1]) == 0, expected[2 * i + 1]);
  }
  unlock_records();
}

/* Runs a command with DispatchSync: returns its code, and its result text in `out`. */
static int32_t call(const char* target, int count, const char* const* items, char* out,
                    size_t size) {
  TarvimoBstr command = command_text(target, count, items);
  TarvimoBstr result = bstr_from_ascii("untouched");
  int32_t code = DispatchSync_(command, &result);
  to_ascii(result, bstr_length(result), out, size);
  bstr_free(result); /* the module's text, or our own when the command did not run */
  bstr_free(command);
  printf("call %s -> %d, result text \"%s\"\n", target, (int)code, out);
  return code;
}

int main(int argc, char** argv) {
  char text[256], handle[16];
  int32_t window_handle;
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (!load_module(argv[1])) {
    fprintf(stderr, "cannot load the module's six exports from %s\n", argv[1]);
    return 2;
  }
  printf("Plugin_Version: %d", (int)get(TARVIMO_PROPERTY_VERSION, text, sizeof text));
  printf(" \"%s\"\n", text);
  expect(get("Plugin_Nonsense", text, sizeof text) == TARVIMO_REFUSED, "unknown property: 1");

  /* The window first, so that no result is lost. */
  window_handle = open_window();
  expect(window_handle != 0, "the window opens");
  snprintf(handle, sizeof handle, "%d", (int)window_handle);
  expect(set(TARVIMO_PROPERTY_WINDOW, handle) == 0, "Set Plugin_Window");
  expect(get(TARVIMO_PROPERTY_WINDOW, text, sizeof text) == window_handle, "Get gives the handle");

  expect(OnLoad_(wide("dongle")) == TARVIMO_OK, "OnLoad");
  {
    const char* items[] = {""}; /* no result variable: DispatchSync returns the code */
    expect(call("dongle.initialize", 1, items, text, sizeof text) == TARVIMO_OK, "initialize");
    expect(strcmp(text, "0000000000") == 0, "initialize assigns nothing");
  }
  {
    const char* items[] = {"w", "address", "3", "value", "70000"};
    const char* expected[] = {"w", "0"};
    run("dongle.writeMemory", 5, items, 1, expected); /* kept as 16 bits: 4464 */
  }
  {
    const char* items[] = {"r", "address", "3", "result", "v"};
    const char* expected[] = {"v", "4464", "r", "0"};
    run("dongle.readMemory", 5, items, 2, expected);
  }
  {
    const char* items[] = {"d", "address", "0", "result", "left"};
    const char* expected[] = {"left", "6", "d", "0"};
    run("dongle.decrementMemory", 5, items, 2, expected);
  }
  {
    const char* items[] = {"e", "address", "5", "value", "1"};
    const char* expected[] = {"e", "11"}; /* the user space is addresses 0 to 4 */
    run("dongle.writeUserMemory", 5, items, 1, expected);
  }
  {
    const char* items[] = {"r", "address", "3", "result", "v"};
    expect(call("dongle.readMemory", 5, items, text, sizeof text) == TARVIMO_ASYNC_ONLY,
           "the memory commands run only through Dispatch");
    expect(strcmp(text, "untouched") == 0, "*result left alone when the command did not run");
    expect(call("other.readMemory", 5, items, text, sizeof text) == TARVIMO_ALIAS_NOT_LOADED,
           "an alias that is not loaded");
  }
  expect(OnUnload_(wide("dongle")) == TARVIMO_OK, "OnUnload");
  unload_module();
  close_window();
  if (failures == 0) {
    printf("all as expected\n");
  } else {
    printf("%d checks failed\n", failures);
  }
  return failures == 0 ? 0 : 1;
}
