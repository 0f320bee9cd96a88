#include "tools/tarvimo-host/script.h"

#include <cctype>
#include <utility>

namespace tarvimo::host {
namespace {

// Splits on blanks; double quotes group, with \" and \\ inside them. A "#" that starts a
// word outside quotes begins a comment that runs to the end of the line.
bool Tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
  std::string token;
  bool in_token = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && !in_token && c == '#') break;
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        token += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        token += c;
      }
    } else if (c == '"') {
      quoted = in_token = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_token) tokens.push_back(token);
      token.clear();
      in_token = false;
    } else {
      token += c;
      in_token = true;
    }
  }
  if (quoted) return error = "unterminated quote", false;
  if (in_token) tokens.push_back(token);
  return true;
}

bool SplitAssignment(const std::string& token, std::pair<std::string, std::string>& pair) {
  size_t eq = token.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  pair = {token.substr(0, eq), token.substr(eq + 1)};
  return true;
}

// The variable after "->"; false with `error` naming what is wrong around the arrow.
bool ParseResultVariable(const std::vector<std::string>& tokens, size_t arrow, Action& action,
                         std::string& error) {
  if (action.kind != Action::kRun) {
    return error = "'->' belongs to run only: call prints its result code itself", false;
  }
  if (arrow + 1 == tokens.size()) return error = "'->' has no variable name after it", false;
  for (size_t i = arrow + 1; i < tokens.size(); ++i) {
    if (tokens[i] == "->" || tokens[i].rfind("->", 0) == 0) {
      return error = "'->' is given twice: a command has one result variable", false;
    }
  }
  if (arrow + 2 != tokens.size()) {
    return error = "'-> " + tokens[arrow + 1] + "' must end the line, found '" + tokens[arrow + 2] +
                   "' after it",
           false;
  }
  if (tokens[arrow + 1].find('=') != std::string::npos) {
    return error = "'->' is followed by '" + tokens[arrow + 1] + "', not by a variable name", false;
  }
  action.resultVariable = tokens[arrow + 1];
  return true;
}

bool ParseCommand(const std::vector<std::string>& tokens, Action& action, std::string& error) {
  if (tokens.size() < 2 || tokens[1].find('.') == std::string::npos) {
    return error = "expected ALIAS.COMMAND", false;
  }
  action.target = tokens[1];
  action.resultVariable = action.kind == Action::kRun ? "rc" : "";
  for (size_t i = 2; i < tokens.size(); ++i) {
    if (tokens[i] == "->") return ParseResultVariable(tokens, i, action, error);
    if (tokens[i].rfind("->", 0) == 0) {
      return error = "'" + tokens[i] + "': put a blank between '->' and the variable name", false;
    }
    std::pair<std::string, std::string> argument;
    if (!SplitAssignment(tokens[i], argument)) {
      return error = "expected NAME=VALUE, found '" + tokens[i] + "'", false;
    }
    action.arguments.push_back(argument);
  }
  return true;
}

}  // namespace

bool ParseLine(const std::string& line, Action& action, bool& empty, std::string& error) {
  std::vector<std::string> tokens;
  action = Action{};
  empty = false;
  // echo takes the rest of the line as it stands, quotes and all.
  const size_t first = line.find_first_not_of(" \t");
  if (first != std::string::npos && line.compare(first, 4, "echo") == 0 &&
      (line.size() == first + 4 || std::isspace(static_cast<unsigned char>(line[first + 4])))) {
    action.kind = Action::kEcho;
    const size_t text = line.find_first_not_of(" \t", first + 4);
    if (text != std::string::npos) action.value = line.substr(text);
    return true;
  }
  if (!Tokenize(line, tokens, error)) return false;
  if (tokens.empty() || tokens[0][0] == '#') return empty = true, true;
  const std::string& verb = tokens[0];
  auto one_operand = [&](Action::Kind kind) {
    if (tokens.size() != 2) return error = verb + " takes one operand", false;
    action.kind = kind;
    action.target = tokens[1];
    return true;
  };
  if (verb == "load") return one_operand(Action::kLoad);
  if (verb == "unload") return one_operand(Action::kUnload);
  if (verb == "get") return one_operand(Action::kGet);
  if (verb == "set") {
    std::pair<std::string, std::string> assignment;
    if (!one_operand(Action::kSet)) return false;
    if (!SplitAssignment(tokens[1], assignment)) return error = "expected NAME=VALUE", false;
    action.target = assignment.first;
    action.value = assignment.second;
    return true;
  }
  if (verb == "wait") {
    action.kind = Action::kWait;
    if (tokens.size() == 2 && tokens[1] == "commands") return action.target = tokens[1], true;
    return tokens.size() == 1 || (error = "wait takes no operand or 'commands'", false);
  }
  if (verb == "exit") {
    action.kind = Action::kExit;
    return tokens.size() == 1 || (error = "exit takes no operand", false);
  }
  if (verb == "expect") {
    std::int32_t code = 0;
    if (!one_operand(Action::kExpect)) return false;
    if (!ParseCode(tokens[1], code)) return error = "expect takes a result code", false;
    return true;
  }
  if (verb == "run" || verb == "call") {
    action.kind = verb == "run" ? Action::kRun : Action::kCall;
    return ParseCommand(tokens, action, error);
  }
  return error = "unknown action '" + verb + "'", false;
}

bool ParseCode(const std::string& text, std::int32_t& code) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 9) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  code = static_cast<std::int32_t>(std::stol(digits)) * (negative ? -1 : 1);
  return true;
}

bool AttachExpectations(std::vector<Action>& actions, std::string& error) {
  std::vector<Action> kept;
  std::optional<std::int32_t> pending;
  for (Action& action : actions) {
    if (action.kind == Action::kExpect) {
      if (pending) return error = "expect follows expect with no run or call between", false;
      std::int32_t code = 0;
      ParseCode(action.target, code);
      pending = code;
      continue;
    }
    if (action.kind == Action::kRun || action.kind == Action::kCall) {
      action.expected = pending;
      pending.reset();
    }
    kept.push_back(std::move(action));
  }
  if (pending)
    return error = "expect " + std::to_string(*pending) + " has no run or call after it", false;
  actions = std::move(kept);
  return true;
}

std::string CommandLine(const Action& action) {
  std::string line = action.target;
  for (const auto& [name, value] : action.arguments) {
    line += " " + name + "=";
    if (!value.empty() && value.find_first_of(" \t\"\\") == std::string::npos) {
      line += value;
      continue;
    }
    line += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace tarvimo::host
