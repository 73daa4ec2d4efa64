// The text of systemd unit files.
#include "platform/linux/unitfile.h"

#include <cerrno>
#include <utility>

#include "base/format.h"

namespace vantik::platform::unitfile {

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::None, EINVAL); }

// The command line as the Windows service manager reads it: the program name
// runs to the next quote when it begins with one (nothing is escaped in it),
// otherwise to the first blank; arguments follow the standard rules.
std::vector<std::string> splitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < s.size() && blank(s[i])) ++i;
  if (i == s.size()) return out;
  std::string prog;
  if (s[i] == '"') {
    size_t end = s.find('"', i + 1);
    if (end == std::string_view::npos) end = s.size();
    prog = s.substr(i + 1, end - i - 1);
    i = end < s.size() ? end + 1 : end;
  } else {
    while (i < s.size() && !blank(s[i])) prog.push_back(s[i++]);
  }
  out.push_back(std::move(prog));
  for (;;) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !blank(s[i]))) {
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(s[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One ExecStart argument: double-quoted with C escapes, specifiers (%) and
// variables ($) doubled so that systemd expands neither.
std::string systemdQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '%':
      case '$':
        out.push_back(c);
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> execStartOf(std::string_view commandLine) {
  auto args = splitCommandLine(commandLine);
  if (args.empty() || !args[0].starts_with('/')) {
    return invalid(format("service command line %q: not an absolute path", commandLine));
  }
  std::string out;
  for (const auto& a : args) {
    if (hasControl(a)) return invalid(format("service command line %q: control character", a));
    if (!out.empty()) out.push_back(' ');
    out += systemdQuote(a);
  }
  return out;
}

// The reverse of execStartOf, for ExecStart lines as this file writes them and
// for plain ones (words, quotes, backslash escapes).
std::vector<std::string> splitExecStart(std::string_view v) {
  std::vector<std::string> raw;
  size_t i = 0;
  while (i < v.size() && std::string_view("@-:+!").find(v[i]) != std::string_view::npos) ++i;
  for (;;) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == v.size()) break;
    std::string arg;
    char quote = 0;
    while (i < v.size() && (quote != 0 || (v[i] != ' ' && v[i] != '\t'))) {
      char c = v[i++];
      if (c == '\\' && i < v.size()) {
        char e = v[i++];
        arg.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else {
        arg.push_back(c);
      }
    }
    raw.push_back(std::move(arg));
  }
  for (auto& a : raw) {
    std::string u;
    for (size_t k = 0; k < a.size(); ++k) {
      u.push_back(a[k]);
      if ((a[k] == '%' || a[k] == '$') && k + 1 < a.size() && a[k + 1] == a[k]) ++k;
    }
    a = std::move(u);
  }
  return raw;
}

// A one-line unit value with specifiers escaped.
Result<std::string> unitText(std::string_view what, std::string_view text) {
  if (hasControl(text) || text.ends_with('\\')) {
    return invalid(format("%s %q cannot be written to a unit file", what, text));
  }
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string unescapeText(std::string_view v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    out.push_back(v[k]);
    if (v[k] == '%' && k + 1 < v.size() && v[k + 1] == '%') ++k;
  }
  return out;
}

}  // namespace vantik::platform::unitfile
