#include "plugin/manifest.h"

#include <algorithm>
#include <vector>

#include "plugin/error_codes.h"
#include "plugin/registry.h"

namespace tarvimo {
namespace {

// The value goes in as it stands, so any encoding must be done before the call. The leading space
// lets results be appended one after another.
WString Attribute(const char16_t* name, const WString& value) {
  return WString(u" ") + name + u"=\"" + value + u"\"";
}

WString ErrorLine(int32_t code, const WString& message) {
  // The encoded text is a temporary that lives until the end of this full expression, so the
  // pointer stays valid while the line is formatted.
  return WString::Formatted(u"      <error code=\"%d\" description=\"%s\"/>\n", code,
                            PercentEncode(message).Data());
}

WString ErrorsAttribute(const CommandDescriptor& descriptor) {
  std::vector<int32_t> codes;
  for (const ErrorRecord& error : descriptor.errors) codes.push_back(error.code);
  std::sort(codes.begin(), codes.end());
  WString list;
  for (int32_t code : codes) {
    if (!list.IsEmpty()) list += u',';
    list += DecimalText(code);
  }
  return Attribute(u"errors", list);
}

// An indexed parameter named key is written as key*. A type other than in or out adds no type
// attribute.
WString ParameterLine(const ParamDescriptor& param) {
  WString line = u"        <parameter name=\"" + XmlEscape(param.name);
  if (param.indexed) line += u'*';
  line += u"\" description=\"" + PercentEncode(param.description) + u"\"";
  if (param.type == kParamIn) line += u" type=\"IN\"";
  if (param.type == kParamOut) line += u" type=\"OUT\"";
  if (param.filespec) line += u" filespec=\"TRUE\"";
  if (param.indexed) line += u" indexed=\"TRUE\"";
  // The flag decides, not the text: an empty default still writes the attribute and keeps the
  // parameter from being marked required.
  if (param.hasDefault) {
    // C escapes go in before the percent-encoding, so a reader has to undo them in the opposite
    // order.
    line += Attribute(u"default", PercentEncode(CEscape(param.defaultValue)));
  } else {
    line += u" required=\"TRUE\"";
  }
  if (!param.values.IsEmpty()) line += Attribute(u"values", PercentEncode(CEscape(param.values)));
  return line + u"/>\n";
}

WString CommandElement(const HandlerEntry& entry) {
  const CommandDescriptor* d = FindDescriptor(entry.name);
  const WString async = entry.asyncOnly ? WString(u" async=\"TRUE\"") : WString();
  // A handler without a descriptor is still listed, with just its name and the async mark.
  if (d == nullptr)
    return u"      <command name=\"" + XmlEscape(entry.name) + u"\"" + async + u"/>\n";
  WString element = u"      <command name=\"" + XmlEscape(d->name) + u"\"";
  if (!d->description.IsEmpty())
    element += Attribute(u"description", PercentEncode(d->description));
  element += async;
  if (!d->added.IsEmpty()) element += Attribute(u"added", d->added);
  if (!d->deprecated.IsEmpty()) {
    element += Attribute(u"deprecated", d->deprecated);
    if (!d->replacement.IsEmpty()) element += Attribute(u"replacement", d->replacement);
  }
  if (d->excludedfromas3) element += u" excludedfromas3=\"true\"";
  if (d->hidden) element += u" hidden=\"true\"";
  if (!d->errors.empty()) element += ErrorsAttribute(*d);
  element += u">\n";
  for (const ParamDescriptor& param : d->parameters) element += ParameterLine(param);
  return element + u"      </command>\n";
}

}  // namespace

WString BuildManifest() {
  // Property names are stored in upper case, hence the capitals in this key.
  WString name = Registry().properties.Find(u"PLUGIN_NAME").value_or(WString());
  WString text = u"<SWFStudio>\n  <" + name + u">\n    <errors>\n";
  Registry().errors.ForEach(
      [&](int32_t code, const WString& message) { text += ErrorLine(code, message); });
  for (const FrameworkError& error : kFrameworkErrors) text += ErrorLine(error.code, error.message);
  text += u"    </errors>\n    <commands>\n";
  Registry().handlers.ForEach(
      [&](const WString&, const HandlerEntry& entry) { text += CommandElement(entry); });
  return text + u"    </commands>\n  </" + name + u">\n</SWFStudio>\n";
}

}  // namespace tarvimo
