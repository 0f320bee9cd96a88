// The byte form of the messages on the device service's pipes, the same in both directions:
// the message's UTF-16 units, little-endian, then one null unit, written as one pipe message.
// A reader takes the units up to the first null unit or the end of what it read; an odd last
// byte belongs to no unit. A request as the module sends it carries the pair "UID" and the
// module's request number in front of its own items. The module and the service both speak
// this form, and so do the peers that stand in for either of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

// The pipes of a device service.
inline constexpr char16_t kPresencePipe[] = u"Quillonet Dongle Service";
inline constexpr char16_t kNetworkPipe[] = u"Quillonet USB Network Dongle Service";
inline constexpr char16_t kLocalPipe[] = u"Quillonet USB Local Dongle Service";

// A response is one read of at most this many bytes: 4095 units and the null.
inline constexpr std::size_t kMaxPipeResponseBytes = 8192;

// Appends the byte form of `message` to `bytes`.
void EncodePipeMessage(std::u16string_view message, std::vector<std::uint8_t>& bytes);
// Appends the byte form of `request` with the pair "UID" `id` in front of its items: the
// item count that `request` gives (read as GetMessageItemCount reads it, a negative one as
// 0) raised by 2, the pair, then all that followed the count in `request`.
void EncodePipeRequest(const WString& request, std::u16string_view id,
                       std::vector<std::uint8_t>& bytes);

// The message that the first `size` bytes at `bytes` hold.
WString DecodePipeMessage(const std::uint8_t* bytes, std::size_t size);
inline WString DecodePipeMessage(const std::vector<std::uint8_t>& bytes) {
  return DecodePipeMessage(bytes.data(), bytes.size());
}
// The same for a message read straight into `units` (`size` bytes of it): the units are put
// in this machine's order in place, and the message is given as a view into `units`.
std::u16string_view DecodePipeMessageInPlace(char16_t* units, std::size_t size);

}  // namespace tarvimo
