#include "util/control_text.h"

#include <utility>

namespace tarvimo {
namespace {

// The length field: 1 to 8 decimal digits, then the line feed.
constexpr std::size_t kMaxLengthDigits = 8;

// Reads the length field at the start of `received`: the text's length and where its bytes
// start. Looks at the field's bytes only, so that a reader may ask after every read.
bool ReadLengthField(const std::string& received, std::size_t& length, std::size_t& start) {
  length = 0;
  for (std::size_t i = 0; i < received.size() && i <= kMaxLengthDigits; ++i) {
    if (received[i] == '\n') {
      start = i + 1;
      return i > 0 && length <= kMaxControlText;
    }
    if (received[i] < '0' || received[i] > '9') return false;
    length = length * 10 + static_cast<std::size_t>(received[i] - '0');
  }
  return false;
}

}  // namespace

std::string FrameControlText(const std::string& text) {
  return std::to_string(text.size()) + "\n" + text;
}

bool IsWholeControlText(const std::string& received) {
  std::size_t length = 0;
  std::size_t start = 0;
  return ReadLengthField(received, length, start) && received.size() - start >= length;
}

bool TakeControlText(const std::string& received, std::string& text) {
  std::size_t length = 0;
  std::size_t start = 0;
  if (!ReadLengthField(received, length, start) || received.size() - start < length) return false;
  text = received.substr(start, length);
  return true;
}

bool StartControlServer(platform::ControlServer& server, const std::u16string& name,
                        std::function<std::string(const std::string& question)> answer,
                        std::string& why) {
  return server.Start(
      name, IsWholeControlText,
      [answer = std::move(answer)](const std::string& received) {
        std::string question;
        TakeControlText(received, question);
        return FrameControlText(answer(question));
      },
      why);
}

bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why, std::string* answeredBy) {
  std::string received;
  if (!platform::AskControl(name, FrameControlText(question), IsWholeControlText, received, why,
                            answeredBy))
    return false;
  TakeControlText(received, answer);
  return true;
}

}  // namespace tarvimo
