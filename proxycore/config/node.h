// A JSON value together with its place in the document, so that every refusal
// names the setting ("outbounds[0].settings.servers[0].port: ..."). Internal
// to the loader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantik::proxycore::config {

class Node {
 public:
  Node(const JsonValue* value, std::string path) : v_(value), path_(std::move(path)) {}

  bool present() const { return v_ != nullptr && !v_->isNull(); }
  const JsonValue& value() const { return *v_; }
  const std::string& path() const { return path_; }

  // A member of an object (absent when this is not an object).
  Node operator[](std::string_view key) const;
  // An element of an array.
  Node at(size_t i) const;

  // "<path>: <what>"
  Error fail(std::string_view what) const;

  Result<const JsonValue::Object*> object() const;
  Result<const JsonValue::Array*> array() const;
  Result<std::string> string() const;
  // A string, or def when absent.
  Result<std::string> stringOr(std::string_view def) const;
  Result<bool> boolOr(bool def) const;
  // An integer from lo to hi.
  Result<int64_t> integer(int64_t lo, int64_t hi) const;
  // An array of strings; empty when absent.
  Result<std::vector<std::string>> strings() const;

 private:
  const JsonValue* v_;
  std::string path_;
};

}  // namespace vantik::proxycore::config
