/* tarvimo.h: what a host needs to load and drive the Tarvimo module (Tarvimo.dll on
 * Windows, libtarvimo.so on Linux). C99 and C++; no other header of the project is needed.
 *
 * docs/host-guide.md explains the calls in the order a host makes them. In short:
 *   - every text is UTF-16; TarvimoChar is WCHAR (wchar_t) on Windows and a 16-bit unit
 *     (char16_t in C++) on Linux;
 *   - strings passed as TarvimoBstr are system strings (BSTR): on Windows made with
 *     SysAllocStringLen and freed with SysFreeString; on Linux the layout below, made and freed
 *     with the tarvimo_bstr_* functions of this header;
 *   - the caller frees what Get and DispatchSync store in *value / *result; Set and Dispatch
 *     leave the caller's strings to the caller;
 *   - results of asynchronous commands arrive at the host window as variable messages
 *     (WM_COPYDATA on Windows, a socket packet on Linux; both below). */
#ifndef TARVIMO_H
#define TARVIMO_H

#include <stddef.h>
#include <stdint.h>
#if !defined(_WIN32)
#include <stdlib.h>
#include <string.h>
#endif

/* ---- Calling convention and text types ---------------------------------------------- */

/* The exports are __stdcall (WINAPI) on 32-bit Windows, the platform's default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TARVIMO_CALL __stdcall
#else
#define TARVIMO_CALL
#endif

#if defined(_WIN32)
/* The same types as <windows.h>'s WCHAR and BSTR (BSTR is OLECHAR*, OLECHAR is WCHAR). */
typedef wchar_t TarvimoChar;
#elif defined(__cplusplus)
typedef char16_t TarvimoChar;
#else
typedef uint16_t TarvimoChar; /* what C11's char16_t is on Linux */
#endif
typedef TarvimoChar* TarvimoBstr;

/* On Linux the Windows names too, unless the host has names of its own. */
#if !defined(_WIN32) && !defined(TARVIMO_NO_WINDOWS_NAMES)
typedef TarvimoChar WCHAR;
typedef TarvimoBstr BSTR;
#endif

/* UTF-16 literals of ASCII text where the compiler has them: TARVIMO_TEXT("abc"), or
 * TARVIMO_TEXT(TARVIMO_PROPERTY_WINDOW). C99 on Linux has none: convert at run time. */
#if defined(_WIN32)
#define TARVIMO_TEXT(ascii) L"" ascii
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define TARVIMO_TEXT(ascii) u"" ascii
#endif

/* ---- The six exports ------------------------------------------------------------------ */

/* Exported by name (undecorated, also on 32-bit Windows) and by these ordinals. */
#define TARVIMO_ORDINAL_GET 1
#define TARVIMO_ORDINAL_SET 2
#define TARVIMO_ORDINAL_ONLOAD 3
#define TARVIMO_ORDINAL_ONUNLOAD 4
#define TARVIMO_ORDINAL_DISPATCH 5
#define TARVIMO_ORDINAL_DISPATCHSYNC 6

/* Get(name, value): frees *value (null is fine), stores a new string the caller frees.
 * Returns 0, 1 for an unknown property, or the number of a numeric property. */
typedef int32_t(TARVIMO_CALL* TarvimoGetFn)(const TarvimoChar* name, TarvimoBstr* value);
/* Set(name, value): 0 accepted, 1 refused. The caller keeps and frees value. */
typedef int32_t(TARVIMO_CALL* TarvimoSetFn)(const TarvimoChar* name, TarvimoBstr value);
/* OnLoad(alias): 0 loaded, 1 refused. OnUnload(alias): 0 unloaded, 1 not loaded. */
typedef int32_t(TARVIMO_CALL* TarvimoAliasFn)(const TarvimoChar* alias);
/* Dispatch(command): runs the command on a thread of its own; 0, or -6 when none started.
 * The caller keeps and frees command. */
typedef int32_t(TARVIMO_CALL* TarvimoDispatchFn)(TarvimoBstr command);
/* DispatchSync(command, result): runs the command and waits; returns its result code.
 * When it ran (any code but -2, -3, -5), *result is freed and replaced by the result text,
 * which the caller frees; otherwise *result is left as it was. result must not be null. */
typedef int32_t(TARVIMO_CALL* TarvimoDispatchSyncFn)(TarvimoBstr command, TarvimoBstr* result);

/* The prototypes, for a host that links the module directly and for the module itself. Off
 * by default: a host's own functions named Get or Set would clash with them. */
#if defined(TARVIMO_DECLARE_EXPORTS)
#ifdef __cplusplus
extern "C" {
#endif
int32_t TARVIMO_CALL Get(const TarvimoChar* name, TarvimoBstr* value);
int32_t TARVIMO_CALL Set(const TarvimoChar* name, TarvimoBstr value);
int32_t TARVIMO_CALL OnLoad(const TarvimoChar* alias);
int32_t TARVIMO_CALL OnUnload(const TarvimoChar* alias);
int32_t TARVIMO_CALL Dispatch(TarvimoBstr command);
int32_t TARVIMO_CALL DispatchSync(TarvimoBstr command, TarvimoBstr* result);
#ifdef __cplusplus
}
#endif
#endif

/* ---- Properties (names compared ignoring case, never trimmed) --------------------------- */

#define TARVIMO_PROPERTY_NAME "Plugin_Name"       /* "Tarvimo" */
#define TARVIMO_PROPERTY_VERSION "Plugin_Version" /* the major version, e.g. "10" */
#define TARVIMO_PROPERTY_AUTHOR "Plugin_Author"
#define TARVIMO_PROPERTY_DESCRIPTION "Plugin_Description"
#define TARVIMO_PROPERTY_MIN_STUDIO_VER "Min_Studio_Ver" /* "03.01.0000" */
#define TARVIMO_PROPERTY_COMMANDS "Plugin_Commands"      /* command names joined by "," */
#define TARVIMO_PROPERTY_MANIFEST "Plugin_Manifest"      /* XML: commands, parameters, codes */
#define TARVIMO_PROPERTY_ALIASES "Plugin_Aliases"        /* loaded aliases, upper-cased */
/* Numeric: Get returns the number itself (and its decimal text), so non-zero is no error. */
#define TARVIMO_PROPERTY_COMMANDS_PENDING "Plugin_Commands_Pending" /* commands not finished */
#define TARVIMO_PROPERTY_MESSAGES_PENDING "Plugin_Messages_Pending" /* messages not delivered */
/* The host window as signed DECIMAL text ("1234", never "0x4D2": that reads as 0). */
#define TARVIMO_PROPERTY_WINDOW "Plugin_Window"
/* Set only: a message of moniker, path pairs that file arguments may start with. Get gives
 * "" and 1. */
#define TARVIMO_PROPERTY_MONIKER "Plugin_Moniker"

/* ---- Result codes ------------------------------------------------------------------------ */

/* Get, Set, OnLoad, OnUnload. */
#define TARVIMO_OK 0
/* Refused: an unknown property, one that cannot be set, the alias limit, an alias not loaded. */
#define TARVIMO_REFUSED 1

/* The framework's codes, the same for every command. */
#define TARVIMO_UNKNOWN_EXCEPTION (-1) /* the command failed in an unexpected way */
#define TARVIMO_ALIAS_NOT_LOADED (-2)  /* the alias of the command text is not loaded */
#define TARVIMO_NO_SUCH_COMMAND (-3)   /* no command of that name */
#define TARVIMO_COM_EXCEPTION (-4)     /* the command failed with a system (COM) error */
#define TARVIMO_ASYNC_ONLY (-5)        /* DispatchSync of a command that runs only by Dispatch */
#define TARVIMO_NO_WORKER_THREAD (-6)  /* no thread could be started for the command */

/* The memory commands' own codes (the manifest lists which command returns which). */
#define TARVIMO_UNEXPECTED_CONDITION 2 /* the device answered in an unexpected way */
#define TARVIMO_COULD_NOT_READ 5       /* no device open, or reading it failed */
#define TARVIMO_COULD_NOT_WRITE 6      /* no device open, or writing it failed */
#define TARVIMO_ADDRESS_NOT_VALID 11   /* address outside the memory or the user space */
#define TARVIMO_ALREADY_ZERO 12        /* decrement of a word that is already 0 */

/* ---- Messages: the list form of command texts, results and variable messages ----------- */

/* A message is a count of items as 10 zero-padded decimal digits, then each item as its
 * length in UTF-16 units (10 zero-padded digits) and its text:
 *   EncodeMessage("count", "5") = "0000000002" "0000000005count" "00000000015"
 * A command text is ALIAS "." COMMAND "," MESSAGE, the message's items being the result
 * variable, then argument name and value pairs. DispatchSync's result text is a message of
 * variable and value pairs. */
#define TARVIMO_COUNT_DIGITS 10

/* A variable message is this tag (32 UTF-16 units), then the message of two items: the
 * variable's name and its value. */
#define TARVIMO_VARIABLE_TAG "B9A8638E9F624A5796B7BAFF89AD132C"
#define TARVIMO_VARIABLE_TAG_LENGTH 32

/* ---- The host window ------------------------------------------------------------------- */

/* Windows: a window of the host's (a message-only window will do) receives each variable
 * message as WM_COPYDATA (0x4A), sent with SendMessageA: wParam 0, a COPYDATASTRUCT with
 * dwData 0, cbData the text's size in bytes and lpData the UTF-16 text, not null-terminated.
 * The window's thread must keep pumping messages: the module waits for each one.
 *
 * Linux: the window is an AF_UNIX SOCK_SEQPACKET socket pair of the host's; Plugin_Window is
 * the descriptor of the end the module writes to (> 0). Each message is one packet: the
 * header below in little-endian order, then cbData bytes of UTF-16LE text. The host must
 * answer every packet with one 4-byte packet, its little-endian int32 result: the module
 * waits for that answer, without time-out, before it sends the next message. */
#define TARVIMO_WM_COPYDATA 0x4A
#define TARVIMO_WINDOW_HEADER_SIZE 16
#define TARVIMO_WINDOW_REPLY_SIZE 4

typedef struct TarvimoWindowPacketHeader {
  uint32_t message; /* TARVIMO_WM_COPYDATA */
  uint32_t wParam;  /* 0 */
  uint32_t dwData;  /* 0 */
  uint32_t cbData;  /* bytes of text that follow: twice the number of UTF-16 units */
} TarvimoWindowPacketHeader;

/* Reads one little-endian uint32 of a packet. */
static inline uint32_t tarvimo_get_le32(const unsigned char* in) {
  return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
         ((uint32_t)in[3] << 24);
}

/* Writes one little-endian uint32, e.g. the reply to a packet. */
static inline void tarvimo_put_le32(unsigned char* out, uint32_t value) {
  out[0] = (unsigned char)value;
  out[1] = (unsigned char)(value >> 8);
  out[2] = (unsigned char)(value >> 16);
  out[3] = (unsigned char)(value >> 24);
}

/* ---- System strings on Linux ---------------------------------------------------------- */

#if !defined(_WIN32)
/* A BSTR on Linux is a malloc block: a little-endian uint32 byte length, the UTF-16 units,
 * one null unit; the BSTR points just past the length. Host and module share the layout, so
 * either may free what the other made. A null BSTR reads as empty. */
#define TARVIMO_BSTR_HEADER_SIZE 4

/* A new string of `length` units copied from `text` (or left undefined when text is null);
 * null when memory runs out. */
static inline TarvimoBstr tarvimo_bstr_alloc(const TarvimoChar* text, uint32_t length) {
  unsigned char* block;
  TarvimoChar* units;
  if (length > (UINT32_MAX - TARVIMO_BSTR_HEADER_SIZE - 2) / 4) return NULL;
  block = (unsigned char*)malloc(TARVIMO_BSTR_HEADER_SIZE + ((size_t)length + 1) * 2);
  if (block == NULL) return NULL;
  tarvimo_put_le32(block, length * 2);
  units = (TarvimoChar*)(void*)(block + TARVIMO_BSTR_HEADER_SIZE);
  if (text != NULL && length > 0) memcpy(units, text, (size_t)length * 2);
  units[length] = 0;
  return units;
}

/* Frees a string of the module's or the host's; null is fine. */
static inline void tarvimo_bstr_free(TarvimoBstr text) {
  if (text != NULL) free((unsigned char*)text - TARVIMO_BSTR_HEADER_SIZE);
}

/* The length in UTF-16 units; 0 for null. */
static inline uint32_t tarvimo_bstr_length(const TarvimoChar* text) {
  if (text == NULL) return 0;
  return tarvimo_get_le32((const unsigned char*)text - TARVIMO_BSTR_HEADER_SIZE) / 2;
}
#endif

#endif /* TARVIMO_H */
