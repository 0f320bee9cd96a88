#include "bench/allocation_count.h"

#include <atomic>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace tarvimo::bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
// Initial-exec storage of the program: reading it never allocates.
thread_local std::size_t thread_allocations = 0;

void Count() {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
}

}  // namespace

void StartCountingAllocations() {
  allocations = 0;
  counting = true;
}

std::size_t StopCountingAllocations() {
  counting = false;
  return allocations.load();
}

std::size_t ThisThreadAllocations() {
  return thread_allocations;
}

}  // namespace tarvimo::bench

extern "C" {

void* malloc(std::size_t size) {
  tarvimo::bench::Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  tarvimo::bench::Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  tarvimo::bench::Count();
  return __libc_realloc(block, size);
}

}  // extern "C"
