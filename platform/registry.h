// The registry below HKEY_LOCAL_MACHINE: keys with typed values.
//
// On Windows these are the real registry calls. On Linux a file-backed store
// under a root directory (/var/lib/vantik/registry by default) keeps the same
// model: a key path such as "SYSTEM\CurrentControlSet\Services\X" (separators
// are backslashes, names compare without regard to ASCII letter case), each key
// holding named values of a type, in the order they were first written. Every
// change is written atomically (a new file renamed over the old one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantik::platform {

enum class RegType : uint32_t {
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
};

struct RegValue {
  std::string name;
  RegType type = RegType::String;
  // String and ExpandString: one UTF-8 text; MultiString: the list; Dword: the number.
  std::string text;
  std::vector<std::string> list;
  uint32_t number = 0;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual Result<void> setString(std::string_view name, std::string_view value) = 0;
  virtual Result<void> setExpandString(std::string_view name, std::string_view value) = 0;
  virtual Result<void> setDword(std::string_view name, uint32_t value) = 0;
  virtual Result<void> setMultiString(std::string_view name,
                                      const std::vector<std::string>& value) = 0;
  // Reads one value; ErrorKind::NotFound when it does not exist.
  virtual Result<RegValue> value(std::string_view name) = 0;
  // Every value of the key, in the order written (Linux) or enumerated (Windows).
  virtual Result<std::vector<RegValue>> values() = 0;
};

enum class RegAccess { Read, SetValue, All };

struct CreatedKey {
  std::unique_ptr<RegistryKey> key;
  bool existed = false;  // the key was there already (REG_OPENED_EXISTING_KEY)
};

// Creates the key (and missing parents) or opens it when it exists.
Result<CreatedKey> createKey(std::string_view path, RegAccess access);
// Opens an existing key; ErrorKind::NotFound when it does not exist.
Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, RegAccess access);
// Deletes a key that has no subkeys (RegDeleteKey); NotFound when it does not exist.
Result<void> deleteKey(std::string_view path);

// The Linux store's root directory (default /var/lib/vantik/registry). Tests
// point it at a directory of their own; it has no effect on Windows.
void setRegistryRoot(std::string path);

}  // namespace vantik::platform
