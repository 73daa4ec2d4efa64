#include "base/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace vantik {
namespace {

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  switch (cp) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte order mark
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;  // embedding controls
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

void appendValue(std::string& out, const FmtArg& arg, char verb) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FmtArg::Nil>) {
          out += verb == 'q' ? "\"<nil>\"" : "<nil>";
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          if (verb == 'q') {
            out += quote(v);
          } else if (verb == 'd') {
            out += "%!d(string=";
            out += v;
            out += ")";
          } else {
            out += v;
          }
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          out += buf;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, const Error*>) {
          if (verb == 'q') {
            out += quote(v->message());
          } else {
            out += v->message();
          }
        }
      },
      arg.value());
}

std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *it++;
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr) {
      if (auto* e = std::get_if<const Error*>(&arg.value())) *wrapped = *e;
    }
    appendValue(out, arg, verb);
  }
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      appendValue(out, *it, 'v');
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kInvalid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += len;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          appendHex(out, "\\x", static_cast<uint32_t>(cp), 2);
        } else if (cp < 0x10000) {
          appendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
        } else {
          appendHex(out, "\\U", static_cast<uint32_t>(cp), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string formatList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error errorfList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string msg = formatImpl(fmt, args, &wrapped);
  if (wrapped != nullptr) return Error::withCause(std::move(msg), *wrapped);
  return Error(std::move(msg));
}

}  // namespace vantik
