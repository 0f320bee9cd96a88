// The host stand-in's script: one action a line, readable by a person.
//
//   # a comment; a "#" that starts a word outside quotes also ends an action's line
//   load ALIAS                     OnLoad
//   unload ALIAS                   OnUnload
//   get NAME                       Get, prints the text and the return code
//   set NAME=VALUE                 Set
//   run ALIAS.COMMAND [NAME=VALUE]... [-> VARIABLE]    Dispatch (asynchronous); the result
//                                  code is assigned to VARIABLE (default "rc"); consecutive
//                                  runs without a wait between them run at the same time
//   call ALIAS.COMMAND [NAME=VALUE]...                 DispatchSync (synchronous)
//   wait                           waits until no command is pending and no message queued
//   wait commands                  waits until no command is pending; messages may still be
//                                  on their way
//   exit                           ends the process at once, leaving the module loaded, as a
//                                  host that exits without unloading it does
//   echo TEXT                      prints TEXT as it stands, to explain what comes next
//   expect CODE                    the next run or call must give CODE (a run: as its
//                                  result code); every other one must give 0
//
// A value may be put in double quotes to hold blanks; inside quotes \" is a quote and \\ a
// backslash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvimo::host {

struct Action {
  enum Kind { kLoad, kUnload, kGet, kSet, kRun, kCall, kWait, kExit, kEcho, kExpect } kind;
  std::string target;  // alias, property name, ALIAS.COMMAND, or "commands" for wait
  std::string value;   // the value of set, the text of echo
  std::vector<std::pair<std::string, std::string>> arguments;
  std::string resultVariable;
  std::optional<std::int32_t> expected;  // of a run or call: the code an expect line gave
};

// Gives each run or call the code of the expect action before it, and takes the expect
// actions out. False with `error` for an expect that no run or call follows.
bool AttachExpectations(std::vector<Action>& actions, std::string& error);

// The code of an expect action: a decimal number, negative or not.
bool ParseCode(const std::string& text, std::int32_t& code);

// Parses one line; returns false with `error` set for a malformed one. Blank and comment
// lines give no action (`empty` is set).
bool ParseLine(const std::string& line, Action& action, bool& empty, std::string& error);

// The command of a run or call action as a script line would give it: ALIAS.COMMAND with
// its arguments, values quoted where they need it.
std::string CommandLine(const Action& action);

}  // namespace tarvimo::host
