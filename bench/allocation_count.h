// Heap allocations counted in the whole benchmark process: the program replaces malloc,
// calloc and realloc with counting forwards to the C library's own allocator, so that the
// blocks of the loaded module (its system strings come from malloc, its C++ objects from
// operator new, which uses malloc) are counted on every thread alike. free is the C
// library's, which owns every block. Counting costs one relaxed load per allocation while off.
#pragma once

#include <cstddef>

namespace tarvimo::bench {

// Starts counting from zero, on every thread.
void StartCountingAllocations();
// Stops counting; the allocations since the start, on all threads.
std::size_t StopCountingAllocations();
// Allocations made on the calling thread while counting, since it began to run.
std::size_t ThisThreadAllocations();

}  // namespace tarvimo::bench
