// Text formatting with the placeholders used throughout the engine's messages:
//   %s  a text unchanged          %d  a decimal integer
//   %v  a value in its usual form (an error as its message, no error as "<nil>")
//   %q  a text in double quotes with backslash escapes
//   %w  like %v; errorf keeps the wrapped error as the cause
//   %%  a percent sign
// A placeholder without a matching argument writes "%!x(MISSING)"; surplus
// arguments are appended as "%!(EXTRA ...)", so a mismatch is visible, never fatal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace vantik {

class FmtArg {
 public:
  struct Nil {};
  using Value = std::variant<Nil, std::string_view, int64_t, uint64_t, double, bool, const Error*>;

  FmtArg(std::string_view s) : v_(s) {}                        // NOLINT
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}    // NOLINT
  FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}  // NOLINT
  FmtArg(bool b) : v_(b) {}                                    // NOLINT
  FmtArg(double d) : v_(d) {}                                  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  FmtArg(const Error& e) : v_(&e) {}       // NOLINT
  FmtArg(const std::optional<Error>& e) {  // NOLINT
    if (e) v_ = &*e;
  }
  FmtArg(const Result<void>& r) {  // NOLINT
    if (!r.ok()) v_ = &r.error();
  }
  FmtArg(std::nullptr_t) {}  // NOLINT: an absent error

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string formatList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatList(fmt, {FmtArg(args)...});
}

// Go-style quoting: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN for non-printable code points.
std::string quote(std::string_view s);

// An Error with the formatted message. The argument consumed by the first %w,
// when it is an error, becomes the cause.
Error errorfList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return errorfList(fmt, {FmtArg(args)...});
}

}  // namespace vantik
