// The texts of the local control channel (platform/control_channel.h), the same on every
// platform, in both directions: a text's length in decimal, a line feed, then its bytes. A
// reader thus tells a whole question or answer from one cut short by a stop or a broken
// channel, which would otherwise look whole, and neither end needs to close its side to end
// what it says.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/control_channel.h"

namespace tarvimo {

// The longest text of either direction.
inline constexpr std::size_t kMaxControlText = 64 << 20;

std::string FrameControlText(const std::string& text);
// True once `received` holds a whole framed text, which then goes to `text`.
bool TakeControlText(const std::string& received, std::string& text);
bool IsWholeControlText(const std::string& received);

// Starts `server` on the channel `name`: `answer` gets each whole question and gives its
// answer, both as texts. As ControlServer::Start.
bool StartControlServer(platform::ControlServer& server, const std::u16string& name,
                        std::function<std::string(const std::string& question)> answer,
                        std::string& why);
// Asks the program that serves the channel `name`; as platform::AskControl, with the texts.
bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why, std::string* answeredBy = nullptr);

}  // namespace tarvimo
