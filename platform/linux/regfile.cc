// The file-backed registry store's names and key file.
#include "platform/linux/regfile.h"

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace vantik::platform::regfile {

namespace {

constexpr size_t kMaxKeyName = 255;      // as the Windows registry
constexpr size_t kMaxValueName = 16383;  // as the Windows registry

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (utf8::decode(s, i, len) == utf8::kInvalid) return false;
    i += len;
  }
  return true;
}

const char* typeName(RegType t) {
  switch (t) {
    case RegType::String:
      return "REG_SZ";
    case RegType::ExpandString:
      return "REG_EXPAND_SZ";
    case RegType::Dword:
      return "REG_DWORD";
    case RegType::MultiString:
      return "REG_MULTI_SZ";
  }
  return "?";
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

Error invalidArg(std::string message) { return Error(std::move(message), ErrorKind::None, EINVAL); }

// The key path's components, in the caller's spelling.
Result<std::vector<std::string>> splitPath(std::string_view path) {
  auto bad = [&](std::string_view why) {
    return invalidArg(format("invalid registry key path %q: %s", path, why));
  };
  if (path.empty()) return bad("empty");
  if (!validUtf8(path)) return bad("not UTF-8");
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return bad("empty key name");
    if (part == "." || part == "..") return bad("relative key name");
    if (part.find('/') != std::string_view::npos) return bad("'/' in a key name");
    if (part.find('\0') != std::string_view::npos) return bad("NUL in a key name");
    if (part.size() > kMaxKeyName) return bad("key name too long");
    out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The directory name of a key name: never empty, ".", ".." or '@'-led.
Result<std::string> canonicalName(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : name) {
    char c = lowerAscii(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '_' ||
        c == '-' || c == '{' || c == '}') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  if (out.size() > kMaxKeyName) {
    return invalidArg(format("invalid registry key name %q: too long", name));
  }
  return out;
}

Result<void> checkValueName(std::string_view name) {
  if (name.size() > kMaxValueName || name.find('\0') != std::string_view::npos ||
      !validUtf8(name)) {
    return invalidArg(format("invalid registry value name %q", name));
  }
  return success();
}

Result<void> checkText(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !validUtf8(text)) {
    return invalidArg(format("invalid data for registry value %q", name));
  }
  return success();
}

std::string encodeKey(const KeyData& k) {
  std::string out = "{\"name\":";
  appendJsonString(out, k.name);
  out += ",\"values\":[";
  bool first = true;
  for (const RegValue& v : k.values) {
    JsonValue o = JsonValue::object();
    o.set("name", v.name);
    o.set("type", typeName(v.type));
    switch (v.type) {
      case RegType::String:
      case RegType::ExpandString:
        o.set("data", v.text);
        break;
      case RegType::Dword:
        o.set("data", static_cast<int64_t>(v.number));
        break;
      case RegType::MultiString: {
        JsonValue list = JsonValue::array();
        for (const auto& s : v.list) list.push(s);
        o.set("data", std::move(list));
        break;
      }
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJson(out, o, KeyOrder::Insertion);
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

Result<KeyData> decodeKey(std::string_view text, std::string_view where) {
  auto corrupt = [&](std::string_view why) {
    return Error(format("registry key %q is damaged: %s", where, why), ErrorKind::None, EINVAL);
  };
  auto doc = parseJson(text);
  if (!doc.ok()) return corrupt(doc.error().message());
  const JsonValue* name = doc->isObject() ? doc->find("name") : nullptr;
  const JsonValue* values = doc->isObject() ? doc->find("values") : nullptr;
  if (name == nullptr || !name->isString() || values == nullptr || !values->isArray()) {
    return corrupt("no name or values");
  }
  KeyData k;
  k.name = name->asString();
  for (const JsonValue& item : values->asArray()) {
    const JsonValue* vn = item.isObject() ? item.find("name") : nullptr;
    const JsonValue* vt = item.isObject() ? item.find("type") : nullptr;
    const JsonValue* vd = item.isObject() ? item.find("data") : nullptr;
    if (vn == nullptr || !vn->isString() || vt == nullptr || !vt->isString() || vd == nullptr) {
      return corrupt("malformed value");
    }
    RegValue v;
    v.name = vn->asString();
    const std::string& t = vt->asString();
    if ((t == "REG_SZ" || t == "REG_EXPAND_SZ") && vd->isString()) {
      v.type = t == "REG_SZ" ? RegType::String : RegType::ExpandString;
      v.text = vd->asString();
    } else if (t == "REG_DWORD" && vd->isInt() && vd->asInt() >= 0 &&
               vd->asInt() <= int64_t{0xFFFFFFFF}) {
      v.type = RegType::Dword;
      v.number = static_cast<uint32_t>(vd->asInt());
    } else if (t == "REG_MULTI_SZ" && vd->isArray()) {
      v.type = RegType::MultiString;
      for (const JsonValue& s : vd->asArray()) {
        if (!s.isString()) return corrupt("malformed value");
        v.list.push_back(s.asString());
      }
    } else {
      return corrupt(format("value %q has a bad type or data", v.name));
    }
    k.values.push_back(std::move(v));
  }
  return k;
}

}  // namespace vantik::platform::regfile
