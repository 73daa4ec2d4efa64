// The file-backed registry store's names and key file: key paths and names
// checked and put in their canonical (directory) form, and the "@key.json"
// document of a key read and written. No I/O; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace vantik::platform::regfile {

// Whether two names are equal without regard to ASCII case.
bool equalFold(std::string_view a, std::string_view b);
// An invalid-argument error (EINVAL) with this message.
Error invalidArg(std::string message);
// The key path's components, in the caller's spelling.
Result<std::vector<std::string>> splitPath(std::string_view path);
// The directory name of a key name: never empty, ".", ".." or '@'-led.
Result<std::string> canonicalName(std::string_view name);
// Errors for a value name, and for a text value, the registry would refuse.
Result<void> checkValueName(std::string_view name);
Result<void> checkText(std::string_view name, std::string_view text);

// A key's "@key.json": its spelling and its values in first-written order.
struct KeyData {
  std::string name;
  std::vector<RegValue> values;
};

std::string encodeKey(const KeyData& k);
// where names the key in errors.
Result<KeyData> decodeKey(std::string_view text, std::string_view where);

}  // namespace vantik::platform::regfile
