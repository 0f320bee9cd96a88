#!/usr/bin/env python3
"""A first host of the Tarvimo module in Python, with ctypes, for Linux.

    python3 host.py path/to/libtarvimo.so

Loads the module, creates the host window, loads the alias "dongle", initialises it and runs
memory commands one at a time; after each it waits until every result has arrived and checks
the variable assignments the window received. It expects a fresh device whose word 0 holds 7
(tarvimo-store create --words 7). Exit code 0 when everything was as expected, 1 otherwise.
What a Python host must mind (allocator, loader, interpreter lock, unloading): host guide,
section 12: Python hosts.
"""
import ctypes
import socket
import struct
import sys
import threading
import time

TAG = "B9A8638E9F624A5796B7BAFF89AD132C"  # in front of every variable message
WM_COPYDATA = 0x4A
HEADER = struct.Struct("<IIII")  # message, wParam, dwData, cbData; then cbData bytes

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]


# Host guide, section 2: Texts and strings.
# A BSTR on Linux is a malloc block: uint32 byte length (little-endian), the UTF-16LE units,
# one null unit; the BSTR points just past the length. Either side may free it with free().
def bstr(text):
    data = text.encode("utf-16-le")
    block = libc.malloc(4 + len(data) + 2)
    ctypes.memmove(block, struct.pack("<I", len(data)) + data + b"\0\0", 4 + len(data) + 2)
    return ctypes.c_void_p(block + 4)


def bstr_text(pointer):
    if not pointer:
        return ""
    length = struct.unpack("<I", ctypes.string_at(pointer - 4, 4))[0]
    return ctypes.string_at(pointer, length).decode("utf-16-le")


def bstr_free(pointer):
    if pointer:
        libc.free(pointer - 4)


def wide(text):
    """A null-terminated UTF-16 name, for Get, Set, OnLoad and OnUnload."""
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


def encode(*items):
    """Host guide, section 6: Messages and the command text.
    A message: 10-digit item count, then each item as 10-digit length and text."""
    return "%010d" % len(items) + "".join("%010d%s" % (len(i), i) for i in items)


def decode(message):
    items, position = [], 10
    for _ in range(int(message[:10] or 0)):
        length = int(message[position:position + 10] or 0)
        items.append(message[position + 10:position + 10 + length])
        position += 10 + length
    return items


class Window:
    """Host guide, section 4: The host window.
    The host window: a SOCK_SEQPACKET socket pair. The module writes packets to the end
    whose descriptor is Plugin_Window; a thread reads each one and answers it with a 4-byte
    result, which the module waits for before it sends the next."""

    def __init__(self):
        self.ours, self.modules = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.received = []
        self.reader = threading.Thread(target=self.read_packets)
        self.reader.start()

    def handle(self):
        return self.modules.fileno()

    def read_packets(self):
        while True:
            packet = self.ours.recv(1 << 16)
            if not packet:
                return  # closed
            message, _, _, size = HEADER.unpack_from(packet)
            result = 0
            text = packet[HEADER.size:HEADER.size + size].decode("utf-16-le")
            if message == WM_COPYDATA and text.startswith(TAG):
                variable, value = (decode(text[len(TAG):]) + ["", ""])[:2]
                print('  assign %s = "%s"' % (variable, value))
                self.received.append((variable, value))
                result = 1
            self.ours.send(struct.pack("<i", result))

    def close(self):
        self.ours.shutdown(socket.SHUT_RDWR)
        self.reader.join()
        self.ours.close()
        self.modules.close()


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("Get", "Set", "OnLoad", "OnUnload", "Dispatch", "DispatchSync"):
            getattr(self.lib, name).restype = ctypes.c_int32
        self.lib.Get.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        self.lib.Set.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        self.lib.OnLoad.argtypes = self.lib.OnUnload.argtypes = [ctypes.c_char_p]
        self.lib.Dispatch.argtypes = [ctypes.c_void_p]
        self.lib.DispatchSync.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]

    def get(self, name):
        """Get frees *value and stores a new string, which the caller frees."""
        value = ctypes.c_void_p()
        result = self.lib.Get(wide(name), ctypes.byref(value))
        text = bstr_text(value.value)
        bstr_free(value.value)
        return result, text

    def set(self, name, text):
        value = bstr(text)  # Set leaves it to the caller
        result = self.lib.Set(wide(name), value)
        bstr_free(value.value)
        return result

    def dispatch(self, command):
        text = bstr(command)  # so does Dispatch
        result = self.lib.Dispatch(text)
        bstr_free(text.value)
        return result

    def dispatch_sync(self, command):
        """Returns the code and the result text (None when the command did not run)."""
        text, result = bstr(command), ctypes.c_void_p()
        code = self.lib.DispatchSync(text, ctypes.byref(result))
        bstr_free(text.value)
        pairs = decode(bstr_text(result.value)) if result.value else None
        bstr_free(result.value)
        return code, pairs

    def wait_until_idle(self, seconds=30):
        """Host guide, section 9: Knowing that every result has arrived.
        No command pending, then no message pending: every result has arrived. The two
        are numeric properties, so Get returns the number itself."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.get("Plugin_Commands_Pending")[0] == 0 and \
                    self.get("Plugin_Messages_Pending")[0] == 0:
                return True
            time.sleep(0.005)
        return False


failures = 0


def expect(ok, what):
    global failures
    if not ok:
        print("FAILED:", what)
        failures += 1


def command(target, *items):
    return target + "," + encode(*items)


def run(module, window, expected, target, *items):
    """Host guide, section 7: Running commands.
    Dispatch, then check the assignments: the outputs first, the result variable last."""
    print("run", target)
    window.received.clear()
    expect(module.dispatch(command(target, *items)) == 0, "Dispatch returns 0")
    expect(module.wait_until_idle(), "every result arrives")
    expect(window.received == expected, "%s: %s" % (target, expected))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: host.py MODULE")
    module = Module(sys.argv[1])
    print("Plugin_Version:", module.get("Plugin_Version"))
    expect(module.get("Plugin_Nonsense") == (1, ""), "an unknown property gives 1")

    window = Window()  # before anything runs, so that no result is lost
    expect(module.set("Plugin_Window", str(window.handle())) == 0, "Set Plugin_Window")
    expect(module.lib.OnLoad(wide("dongle")) == 0, "OnLoad")
    expect(module.dispatch_sync(command("dongle.initialize", "")) == (0, []), "initialize")

    run(module, window, [("rc", "0")], "dongle.writeUserMemory", "rc", "address", "2",
        "value", "-1")
    run(module, window, [("u", "65535"), ("rc", "0")], "dongle.readUserMemory", "rc",
        "address", "2", "result", "u")
    run(module, window, [("left", "6"), ("rc", "0")], "dongle.decrementMemory", "rc",
        "address", "0", "result", "left")
    run(module, window, [("rc", "11")], "dongle.readUserMemory", "rc", "address", "5",
        "result", "u")
    expect(module.dispatch_sync(command("dongle.readMemory", "rc", "address", "0"))[0] == -5,
           "the memory commands run only through Dispatch")

    expect(module.lib.OnUnload(wide("dongle")) == 0, "OnUnload")
    window.close()
    print("all as expected" if failures == 0 else "%d checks failed" % failures)
    sys.exit(0 if failures == 0 else 1)


if __name__ == "__main__":
    main()
