// Objects that are built on first use and never destroyed.
//
// A host may end its process with the module still loaded. The module's shut-down then runs
// after the exit handlers have destroyed ordinary static objects (on Linux from the loader's
// finalisers, on Windows after the process's other threads were ended), and command threads
// that are still running use the same objects. What the shut-down and those threads share
// lives here instead. Whatever such an object owns is released by the module's unload, so
// nothing is left behind when the module is unloaded properly.
#pragma once

#include <new>

namespace tarvimo {

// The one object of type T (one per type: give each use a type of its own).
template <typename T>
T& Immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

}  // namespace tarvimo
