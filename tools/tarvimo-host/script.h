// The host stand-in's script: one action a line, readable by a person.
//
//   # a comment
//   load ALIAS                     OnLoad
//   unload ALIAS                   OnUnload
//   get NAME                       Get, prints the text and the return code
//   set NAME=VALUE                 Set
//   run ALIAS.COMMAND [NAME=VALUE]... [-> VARIABLE]    Dispatch (asynchronous); the result
//                                  code is assigned to VARIABLE (default "rc")
//   call ALIAS.COMMAND [NAME=VALUE]...                 DispatchSync (synchronous)
//   wait                           waits until no command is pending and no message queued
//
// A value may be put in double quotes to hold blanks; inside quotes \" is a quote and \\ a
// backslash.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvimo::host {

struct Action {
  enum Kind { kLoad, kUnload, kGet, kSet, kRun, kCall, kWait } kind;
  std::string target;  // alias, property name, or ALIAS.COMMAND
  std::string value;   // the value of set
  std::vector<std::pair<std::string, std::string>> arguments;
  std::string resultVariable;
};

// Parses one line; returns false with `error` set for a malformed one. Blank and comment
// lines give no action (`empty` is set).
bool ParseLine(const std::string& line, Action& action, bool& empty, std::string& error);

}  // namespace tarvimo::host
