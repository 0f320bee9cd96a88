#pragma once

#include <cstdint>

namespace tarvimo::blowfish {

// Initial subkeys and substitution boxes of Blowfish, before any key schedule.
extern const std::uint32_t kInitialP[18];
extern const std::uint32_t kInitialS[4][256];

}  // namespace tarvimo::blowfish
