#include "proxycore/config/node.h"

#include "base/format.h"

namespace vantik::proxycore::config {

Node Node::operator[](std::string_view key) const {
  const JsonValue* m = v_ != nullptr && v_->isObject() ? v_->find(key) : nullptr;
  return Node(m, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
}

Node Node::at(size_t i) const {
  const JsonValue* m =
      v_ != nullptr && v_->isArray() && i < v_->asArray().size() ? &v_->asArray()[i] : nullptr;
  return Node(m, format("%s[%d]", path_, i));
}

Error Node::fail(std::string_view what) const {
  return Error(format("%s: %s", path_.empty() ? std::string("the document") : path_, what));
}

Result<const JsonValue::Object*> Node::object() const {
  if (!present()) return fail("is missing");
  if (!v_->isObject()) return fail("must be an object");
  return &v_->asObject();
}

Result<const JsonValue::Array*> Node::array() const {
  if (!present()) return fail("is missing");
  if (!v_->isArray()) return fail("must be an array");
  return &v_->asArray();
}

Result<std::string> Node::string() const {
  if (!present()) return fail("is missing");
  if (!v_->isString()) return fail("must be a string");
  return v_->asString();
}

Result<std::string> Node::stringOr(std::string_view def) const {
  if (!present()) return std::string(def);
  return string();
}

Result<bool> Node::boolOr(bool def) const {
  if (!present()) return def;
  if (!v_->isBool()) return fail("must be true or false");
  return v_->asBool();
}

Result<int64_t> Node::integer(int64_t lo, int64_t hi) const {
  if (!present()) return fail("is missing");
  if (!v_->isInt() || v_->asInt() < lo || v_->asInt() > hi) {
    return fail(format("must be a whole number from %d to %d", lo, hi));
  }
  return v_->asInt();
}

Result<std::vector<std::string>> Node::strings() const {
  std::vector<std::string> out;
  if (!present()) return out;
  if (!v_->isArray()) return fail("must be an array of strings");
  for (size_t i = 0; i < v_->asArray().size(); ++i) {
    auto s = at(i).string();
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vantik::proxycore::config
