#pragma once

#include <cstdint>

namespace tarvimo {

// The pseudo-random source of the store's random prefix: 0 to 65536 inclusive.
// The process-wide state is seeded from the tick count on the first call.
std::uint32_t RandomWord();

// One step of the generator, exposed so that its sequence can be checked.
std::uint32_t NextRandomState(std::uint32_t state);
std::uint32_t RandomValueOf(std::uint32_t state);

}  // namespace tarvimo
