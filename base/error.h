// Error values and results. Nothing in our own code throws: operations that can
// fail return a Result<T> (a value or an Error), and a step that wraps a lower
// error writes "prefix: cause" while keeping the cause reachable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantik {

// Coarse classification that callers may test for without matching texts.
enum class ErrorKind {
  None,
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  Timeout,           // an I/O deadline passed
  Eof,               // the peer closed the stream
  Closed,            // the object was closed locally
  NotFound,          // a file, key or object does not exist
  AlreadyExists,     // what was to be created is there already
  Unsupported,       // the system lacks the call or the feature
  Empty,             // nothing to take now (a packet ring with no packet waiting)
  Full,              // no room now (a packet ring with no space for the packet)
  PermissionDenied,  // the peer or the caller lacks the rights asked for
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, int64_t code = 0)
      : msg_(std::move(message)), kind_(kind), code_(code) {}

  // "prefix: cause", with the cause kept reachable.
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.msg_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // An error with a message of its own that keeps `cause` reachable.
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  // Native error code (errno, Win32 error), 0 when none.
  int64_t code() const { return code_; }
  ErrorKind kind() const { return kind_; }

  // True when this error or any error in its cause chain has the kind.
  bool is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }
  // The first native code in the cause chain, 0 when none.
  int64_t nativeCode() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ != 0) return e->code_;
    }
    return 0;
  }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::None;
  int64_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  // The error, or none, as a value (for %v formatting and storage).
  const std::optional<Error>& err() const { return e_; }

 private:
  std::optional<Error> e_;
};

inline Result<void> success() { return Result<void>(); }

}  // namespace vantik
