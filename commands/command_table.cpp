// The registrations of Initialize and the memory commands: descriptions, parameters and
// error codes as the host's manifest shows them.
#include "commands/commands.h"

namespace tarvimo {
namespace {

// Each text is used by at least two describers below, so changing one changes the manifest entry
// of several commands.
const char16_t kUnexpected[] = u"An unexpected condition occured.";
const char16_t kReadFailed[] = u"Could not read from the security device.";
const char16_t kWriteFailed[] = u"Could not write to the security device.";
const char16_t kBadAddress[] = u"The address requested is not valid.";
const char16_t kAtZero[] = u"The value at the requested address is already at 0.  Can't decrement.";

// Declares one input argument. The `values` text only describes a range: the handlers check
// addresses themselves in GeneralPosition and UserPosition, so editing it here changes no check.
void In(CommandRegistration& r, const char16_t* name, const char16_t* description,
        const char16_t* values) {
  r.AddParam(name, description, 0, 0, kParamIn, 0, u"", values);
}
// The name "result" has to stay equal to the one that ReadWord, DecrementWord and
// GetMemorySizeCommand pass to SetOutput.
void Out(CommandRegistration& r, const char16_t* description) {
  r.AddParam(u"result", description, 0, 0, kParamOut, 0, u"", u"");
}

// Empty because InitializeCommand reads no argument, sets no output and returns 0 even when no
// connection could be opened.
void DescribeInitialize(CommandRegistration&) {}

// No upper limit is named: words at and beyond the end of the device memory read as 0.
// GeneralPosition still refuses addresses above kHighestGeneralAddress.
void DescribeReadMemory(CommandRegistration& r) {
  In(r, u"address", u"Address to read from.", u"0 or greater");
  Out(r, u"The value of the specified memory address.");
}

// A value outside 0-65535 is not refused with an error: Value keeps its low 16 bits, so 65536 is
// written as 0.
void DescribeWriteMemory(CommandRegistration& r) {
  In(r, u"address", u"Address to write to.", u"0-40");
  In(r, u"value", u"Numeric value to write.", u"0-65535");
  r.AddError(kAddressNotValid, kBadAddress);
  r.AddError(kCouldNotWrite, kWriteFailed);
}

// DecrementWord returns kCouldNotWrite when there is no connection, and kUnexpectedCondition for a
// device result other than success or already zero.
void DescribeDecrementMemory(CommandRegistration& r) {
  In(r, u"address", u"Address of the counter to decrement.", u"0-40");
  Out(r, u"The new value of the specified memory.");
  r.AddError(kAddressNotValid, kBadAddress);
  r.AddError(kCouldNotWrite, kWriteFailed);
  r.AddError(kAlreadyZero, kAtZero);
  r.AddError(kUnexpectedCondition, kUnexpected);
}

// The one error covers both a missing connection and a failed size query.
void DescribeGetMemorySize(CommandRegistration& r) {
  Out(r, u"The number of memory addresses in use.");
  r.AddError(kCouldNotRead, kReadFailed);
}

// The range 0-4 mirrors kUserSpaceWords, which is 5; the two have to change together.
void DescribeReadUserMemory(CommandRegistration& r) {
  In(r, u"address", u"Address to read from.", u"0-4");
  Out(r, u"The value of the specified memory address.");
  r.AddError(kAddressNotValid, kBadAddress);
  r.AddError(kCouldNotRead, kReadFailed);
}

// A missing value argument is also reported as kCouldNotWrite.
void DescribeWriteUserMemory(CommandRegistration& r) {
  In(r, u"address", u"Address to write to.", u"0-4");
  In(r, u"value", u"Numeric value to write.", u"0-65535");
  r.AddError(kAddressNotValid, kBadAddress);
  r.AddError(kCouldNotWrite, kWriteFailed);
}

// Same errors as DecrementMemory, since both handlers run DecrementWord and differ only in how the
// address is mapped.
void DescribeDecrementUserMemory(CommandRegistration& r) {
  In(r, u"address", u"Address of the counter to decrement.", u"0-4");
  Out(r, u"The new value of the specified memory.");
  r.AddError(kAddressNotValid, kBadAddress);
  r.AddError(kCouldNotWrite, kWriteFailed);
  r.AddError(kAlreadyZero, kAtZero);
  r.AddError(kUnexpectedCondition, kUnexpected);
}

}  // namespace

// Each entry ties a script name to its describer and its handler. The describers share one
// signature, as do the handlers, so a mismatched pair still compiles and only shows as a manifest
// that contradicts the behaviour.
void AddDeviceCommands(RegistrationList& list) {
  AddCommand(list, u"Initialize", DescribeInitialize,
             u"Opens the connection to the security device: through a device service on the "
             u"network, else on this computer.",
             InitializeCommand, 0);
  AddCommand(list, u"ReadMemory", DescribeReadMemory,
             u"Read the contents of the security devices's memory.", ReadMemoryCommand, 1);
  AddCommand(list, u"WriteMemory", DescribeWriteMemory, u"Write to the security devices's memory.",
             WriteMemoryCommand, 1);
  AddCommand(list, u"DecrementMemory", DescribeDecrementMemory,
             u"Decrement the contents of the security devices's memory.", DecrementMemoryCommand,
             1);
  AddCommand(list, u"GetMemorySize", DescribeGetMemorySize,
             u"Returns the number of memory addresses in use.", GetMemorySizeCommand, 1);
  AddCommand(list, u"ReadUserMemory", DescribeReadUserMemory,
             u"Read the contents of the security devices's 'User Space'.", ReadUserMemoryCommand,
             1);
  AddCommand(list, u"WriteUserMemory", DescribeWriteUserMemory,
             u"Write to the security devices's 'User Space'.", WriteUserMemoryCommand, 1);
  AddCommand(list, u"DecrementUserMemory", DescribeDecrementUserMemory,
             u"Decrement the contents of the security devices's 'User Space'.",
             DecrementUserMemoryCommand, 1);
}

}  // namespace tarvimo
