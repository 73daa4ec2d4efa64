// The registry below HKEY_LOCAL_MACHINE, always its 64-bit view. Errors of the
// system calls carry the system's text for the code as their whole message.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using win::fromWide;
using win::systemError;
using win::toWide;

constexpr size_t kMaxKeyName = 255;      // UTF-16 units per key name
constexpr size_t kMaxValueName = 16383;  // UTF-16 units per value name

Error invalidArg(std::string message) {
  return Error(std::move(message), ErrorKind::None, ERROR_INVALID_PARAMETER);
}

// The key path in wide form, after the same checks as on every platform: names
// separated by single backslashes, none empty, "." or "..", no '/' or NUL.
Result<std::wstring> keyPath(std::string_view path) {
  auto bad = [&](std::string_view why) {
    return invalidArg(format("invalid registry key path %q: %s", path, why));
  };
  if (path.empty()) return bad("empty");
  auto w = toWide(path);
  if (!w.ok()) return bad("not UTF-8");
  size_t start = 0;
  for (;;) {
    size_t end = w->find(L'\\', start);
    std::wstring_view part(w->data() + start,
                           (end == std::wstring::npos ? w->size() : end) - start);
    if (part.empty()) return bad("empty key name");
    if (part == L"." || part == L"..") return bad("relative key name");
    if (part.find(L'/') != std::wstring_view::npos) return bad("'/' in a key name");
    if (part.find(L'\0') != std::wstring_view::npos) return bad("NUL in a key name");
    if (part.size() > kMaxKeyName) return bad("key name too long");
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return w;
}

Result<std::wstring> valueName(std::string_view name) {
  auto w = toWide(name);
  if (!w.ok() || w->find(L'\0') != std::wstring::npos || w->size() > kMaxValueName) {
    return invalidArg(format("invalid registry value name %q", name));
  }
  return w;
}

Result<std::wstring> valueText(std::string_view name, std::string_view text) {
  auto w = toWide(text);
  if (!w.ok() || w->find(L'\0') != std::wstring::npos) {
    return invalidArg(format("invalid data for registry value %q", name));
  }
  return w;
}

REGSAM samOf(RegAccess access) {
  switch (access) {
    case RegAccess::Read:
      return KEY_READ | KEY_WOW64_64KEY;
    case RegAccess::SetValue:
      return KEY_SET_VALUE | KEY_WOW64_64KEY;
    case RegAccess::All:
      break;
  }
  return KEY_ALL_ACCESS | KEY_WOW64_64KEY;
}

// Strings of REG_SZ data: up to the first NUL (the terminator, when the data has one).
std::string textOf(const BYTE* data, DWORD size) {
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  w = w.substr(0, w.find(L'\0'));
  return fromWide(w);
}

// The list form of REG_MULTI_SZ: NUL-terminated strings, ended by an empty one.
std::vector<std::string> listOf(const BYTE* data, DWORD size) {
  std::vector<std::string> out;
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  while (!w.empty()) {
    size_t nul = w.find(L'\0');
    std::wstring_view s = w.substr(0, nul);
    if (s.empty()) break;
    out.push_back(fromWide(s));
    if (nul == std::wstring_view::npos) break;
    w.remove_prefix(nul + 1);
  }
  return out;
}

RegValue decode(std::string name, DWORD type, const BYTE* data, DWORD size) {
  RegValue v;
  v.name = std::move(name);
  v.type = static_cast<RegType>(type);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      v.text = textOf(data, size);
      break;
    case REG_MULTI_SZ:
      v.list = listOf(data, size);
      break;
    case REG_DWORD: {
      uint8_t b[4] = {0, 0, 0, 0};
      std::memcpy(b, data, size < 4 ? size : 4);
      v.number = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
      break;
    }
    default:
      break;  // a type the engine does not use: its data is not decoded
  }
  return v;
}

class WinKey : public RegistryKey {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  ~WinKey() override { ::RegCloseKey(key_); }

  Result<void> setString(std::string_view name, std::string_view value) override {
    return setText(name, value, REG_SZ);
  }
  Result<void> setExpandString(std::string_view name, std::string_view value) override {
    return setText(name, value, REG_EXPAND_SZ);
  }
  Result<void> setDword(std::string_view name, uint32_t value) override {
    auto n = valueName(name);
    if (!n.ok()) return n.error();
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                          static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    return set(*n, REG_DWORD, data, sizeof data);
  }
  Result<void> setMultiString(std::string_view name,
                              const std::vector<std::string>& value) override {
    auto n = valueName(name);
    if (!n.ok()) return n.error();
    std::wstring data;
    for (const auto& s : value) {
      // An empty string would end the list.
      if (s.empty()) return invalidArg(format("invalid data for registry value %q", name));
      auto w = valueText(name, s);
      if (!w.ok()) return w.error();
      data += *w;
      data.push_back(L'\0');
    }
    data.push_back(L'\0');
    return set(*n, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
               data.size() * sizeof(wchar_t));
  }

  Result<RegValue> value(std::string_view name) override {
    auto n = valueName(name);
    if (!n.ok()) return n.error();
    std::vector<BYTE> buf(256);
    DWORD type = 0;
    for (;;) {
      DWORD size = static_cast<DWORD>(buf.size());
      LSTATUS rc = ::RegQueryValueExW(key_, n->c_str(), nullptr, &type, buf.data(), &size);
      if (rc == ERROR_SUCCESS) {
        return decode(storedName(*n, name), type, buf.data(), size);
      }
      if (rc != ERROR_MORE_DATA) return systemError(static_cast<DWORD>(rc));
      buf.resize(size > buf.size() ? size : buf.size() * 2);
    }
  }

  Result<std::vector<RegValue>> values() override {
    DWORD count = 0, maxName = 0, maxData = 0;
    LSTATUS rc = ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &count, &maxName, &maxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    std::vector<wchar_t> nameBuf(maxName + 1);
    std::vector<BYTE> dataBuf(maxData > 0 ? maxData : 1);
    std::vector<RegValue> out;
    for (DWORD i = 0;;) {
      DWORD nameLen = static_cast<DWORD>(nameBuf.size());
      DWORD size = static_cast<DWORD>(dataBuf.size());
      DWORD type = 0;
      rc =
          ::RegEnumValueW(key_, i, nameBuf.data(), &nameLen, nullptr, &type, dataBuf.data(), &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {  // a value grew or appeared meanwhile
        nameBuf.resize(nameBuf.size() < kMaxValueName + 1 ? kMaxValueName + 1 : nameBuf.size());
        dataBuf.resize(size > dataBuf.size() ? size : dataBuf.size() * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
      out.push_back(
          decode(fromWide(std::wstring_view(nameBuf.data(), nameLen)), type, dataBuf.data(), size));
      ++i;
    }
    return out;
  }

 private:
  Result<void> setText(std::string_view name, std::string_view value, DWORD type) {
    auto n = valueName(name);
    if (!n.ok()) return n.error();
    auto w = valueText(name, value);
    if (!w.ok()) return w.error();
    // With the terminating NUL.
    return set(*n, type, reinterpret_cast<const BYTE*>(w->c_str()),
               (w->size() + 1) * sizeof(wchar_t));
  }

  Result<void> set(const std::wstring& name, DWORD type, const BYTE* data, size_t size) {
    if (size > MAXDWORD) return invalidArg("registry value too large");
    LSTATUS rc = ::RegSetValueExW(key_, name.c_str(), 0, type, data, static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    return success();
  }

  // The value's name as the registry keeps it (names compare without regard
  // to letter case); the caller's spelling when it cannot be listed.
  std::string storedName(const std::wstring& wanted, std::string_view given) {
    std::vector<wchar_t> buf(kMaxValueName + 1);
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(buf.size());
      LSTATUS rc = ::RegEnumValueW(key_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      if (::CompareStringOrdinal(buf.data(), static_cast<int>(len), wanted.data(),
                                 static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
        return fromWide(std::wstring_view(buf.data(), len));
      }
    }
    return std::string(given);
  }

  const HKEY key_;
};

}  // namespace

void setRegistryRoot(std::string) {}

Result<CreatedKey> createKey(std::string_view path, RegAccess access) {
  auto w = keyPath(path);
  if (!w.ok()) return w.error();
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, w->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        samOf(access), nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
  CreatedKey out;
  out.key = std::make_unique<WinKey>(key);
  out.existed = disposition == REG_OPENED_EXISTING_KEY;
  return out;
}

Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, RegAccess access) {
  auto w = keyPath(path);
  if (!w.ok()) return w.error();
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, w->c_str(), 0, samOf(access), &key);
  if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
  return std::unique_ptr<RegistryKey>(new WinKey(key));
}

Result<void> deleteKey(std::string_view path) {
  auto w = keyPath(path);
  if (!w.ok()) return w.error();
  LSTATUS rc = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, w->c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
  return success();
}

}  // namespace vantik::platform
