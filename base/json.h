// JSON value tree and the exact writer.
//
// The writer is compact and deterministic: objects are written either in their
// insertion order or with keys in ascending byte order. Strings use the
// standard escapes, plus \u003c \u003e \u0026 for < > &, \u2028 and \u2029
// for the line and paragraph separators, and U+FFFD for invalid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantik {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;  // insertion order; keys unique
  // Float holds any number that is not an integer fitting in 64 signed bits
  // (1.5, 1e3, 18446744073709551615); it keeps the number's text.
  enum class Type { Null, Bool, Int, String, Array, Object, Float };

  JsonValue() = default;  // null
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();                 // iterative, so deeply nested values cannot exhaust the stack
  JsonValue(std::nullptr_t) {}  // NOLINT
  JsonValue(bool b) : v_(b) {}  // NOLINT
  JsonValue(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  JsonValue(int64_t v) : v_(v) {}                        // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}               // NOLINT

  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue number(std::string text) { return JsonValue(FloatText{std::move(text)}); }
  static JsonValue array() { return JsonValue(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }
  bool isFloat() const { return type() == Type::Float; }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const std::string& asFloatText() const { return std::get<FloatText>(v_).text; }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Object access. set() replaces an existing member in place or appends one;
  // operator[] does the same, creating a null member (turning a null value into
  // an object first). find() returns nullptr when the key is absent.
  JsonValue& set(std::string_view key, JsonValue v);
  JsonValue& operator[](std::string_view key);
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool erase(std::string_view key);

  // Array append (turning a null value into an array first).
  JsonValue& push(JsonValue v);

  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  struct FloatText {
    std::string text;
    bool operator==(const FloatText&) const = default;
  };
  explicit JsonValue(Object o) : v_(std::move(o)) {}
  explicit JsonValue(FloatText f) : v_(std::move(f)) {}
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object, FloatText> v_;
};

enum class KeyOrder {
  Insertion,  // members as stored
  Sorted,     // keys in ascending byte order, at every level
};

// Appends s as a JSON string literal with the escapes described above.
void appendJsonString(std::string& out, std::string_view s);
void appendJson(std::string& out, const JsonValue& v, KeyOrder order);
std::string writeJson(const JsonValue& v, KeyOrder order = KeyOrder::Insertion);

// What the parser does with a key that occurs more than once in one object.
enum class RepeatedKeys {
  KeepLast,  // the last value, placed where the key last occurred
  KeepAll,   // every member in document order: the object then breaks the
             // unique-key rule (for readers that check each member in turn)
};

// Parses one JSON text. Integers that fit in 64 signed bits are Int, other
// numbers Float. Invalid UTF-8 inside strings is replaced by U+FFFD. A NUL
// byte anywhere is refused (JSON has no place for one outside a string, and
// none unescaped inside). Nesting deeper than kMaxJsonDepth is refused. Time
// is linear in the text's length, repeated keys included.
constexpr int kMaxJsonDepth = 10000;
Result<JsonValue> parseJson(std::string_view text, RepeatedKeys repeated = RepeatedKeys::KeepLast);

}  // namespace vantik
