#include "base/json.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/utf8.h"

namespace vantik {

JsonValue::~JsonValue() {
  if (!isArray() && !isObject()) return;
  // Move nested containers out into a list and free them one level at a time.
  std::vector<JsonValue> pending;
  auto detach = [&pending](JsonValue& v) {
    if (v.isArray()) {
      for (auto& e : v.asArray()) {
        if (e.isArray() || e.isObject()) pending.push_back(std::move(e));
      }
      v.asArray().clear();
    } else if (v.isObject()) {
      for (auto& m : v.asObject()) {
        if (m.second.isArray() || m.second.isObject()) pending.push_back(std::move(m.second));
      }
      v.asObject().clear();
    }
  };
  detach(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

JsonValue& JsonValue::set(std::string_view key, JsonValue v) {
  JsonValue& slot = (*this)[key];
  slot = std::move(v);
  return slot;
}

JsonValue& JsonValue::operator[](std::string_view key) {
  if (isNull()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  for (auto& [k, val] : obj) {
    if (k == key) return val;
  }
  obj.emplace_back(std::string(key), JsonValue());
  return obj.back().second;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& [k, val] : asObject()) {
    if (k == key) return &val;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

bool JsonValue::erase(std::string_view key) {
  if (!isObject()) return false;
  auto& obj = asObject();
  auto it = std::find_if(obj.begin(), obj.end(), [&](const Member& m) { return m.first == key; });
  if (it == obj.end()) return false;
  obj.erase(it);
  return true;
}

JsonValue& JsonValue::push(JsonValue v) {
  if (isNull()) v_ = Array{};
  auto& arr = std::get<Array>(v_);
  arr.push_back(std::move(v));
  return arr.back();
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t len;
    char32_t cp = utf8::decode(s, i, len);
    if (cp == utf8::kInvalid) {
      flush(i);
      out += "\xEF\xBF\xBD";
      start = i += len;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += len;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

void appendJson(std::string& out, const JsonValue& v, KeyOrder order) {
  switch (v.type()) {
    case JsonValue::Type::Null:
      out += "null";
      return;
    case JsonValue::Type::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case JsonValue::Type::Int:
      out += std::to_string(v.asInt());
      return;
    case JsonValue::Type::String:
      appendJsonString(out, v.asString());
      return;
    case JsonValue::Type::Float:
      out += v.asFloatText();
      return;
    case JsonValue::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, e, order);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Type::Object: {
      const auto& obj = v.asObject();
      std::vector<const JsonValue::Member*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      if (order == KeyOrder::Sorted) {
        std::sort(members.begin(), members.end(),
                  [](const JsonValue::Member* a, const JsonValue::Member* b) {
                    return a->first <
                           b->first;  // byte order: std::string compares as unsigned char
                  });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, m->first);
        out.push_back(':');
        appendJson(out, m->second, order);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string writeJson(const JsonValue& v, KeyOrder order) {
  std::string out;
  appendJson(out, v, order);
  return out;
}

namespace {

// Builds a JsonValue directly from nlohmann's SAX events, so no intermediate
// tree is made and the nesting depth is bounded.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(RepeatedKeys repeated) : repeated_(repeated) {}

  bool null() override { return put(JsonValue()); }
  bool boolean(bool b) override { return put(JsonValue(b)); }
  bool number_integer(number_integer_t v) override { return put(JsonValue(int64_t{v})); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(JsonValue::number(std::to_string(v)));
    }
    return put(JsonValue(static_cast<int64_t>(v)));
  }
  bool number_float(number_float_t, const string_t& text) override {
    return put(JsonValue::number(text));
  }
  bool string(string_t& s) override { return put(JsonValue(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary value"); }
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  JsonValue take() { return std::move(root_); }
  const std::string& error() const { return err_; }

 private:
  // Objects up to this many members are searched for a repeated key member by
  // member; larger ones through an index of their keys.
  static constexpr size_t kScanLimit = 16;

  // One open array or object.
  struct Frame {
    JsonValue* value;
    std::unordered_map<std::string, size_t> index;  // key -> position, once indexed
    std::vector<size_t> superseded;                 // positions of members a later repeat replaced
  };

  bool fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
    return false;
  }
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->isArray()) return &top.value->push(std::move(v));
    auto& obj = top.value->asObject();
    if (repeated_ == RepeatedKeys::KeepLast) {
      if (top.index.empty() && obj.size() < kScanLimit) {
        auto it = std::find_if(obj.begin(), obj.end(),
                               [&](const JsonValue::Member& m) { return m.first == key_; });
        if (it != obj.end()) obj.erase(it);  // a repeated key counts where it last occurs
        if (obj.size() + 1 == kScanLimit) {
          for (size_t i = 0; i < obj.size(); ++i) top.index.emplace(obj[i].first, i);
          top.index.emplace(key_, obj.size());
        }
      } else {
        auto [it, fresh] = top.index.try_emplace(key_, obj.size());
        if (!fresh) {  // dropped when the object closes; its value is freed now
          top.superseded.push_back(it->second);
          obj[it->second].second = JsonValue();
          it->second = obj.size();
        }
      }
    }
    obj.emplace_back(std::move(key_), std::move(v));
    return &obj.back().second;
  }
  bool put(JsonValue v) {
    place(std::move(v));
    return true;
  }
  bool open(JsonValue v) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) return fail("nesting too deep");
    JsonValue* placed = place(std::move(v));
    stack_.push_back(Frame{placed, {}, {}});
    return true;
  }
  bool close() {
    Frame& top = stack_.back();
    if (!top.superseded.empty()) {
      auto& obj = top.value->asObject();
      auto& gone = top.superseded;
      std::sort(gone.begin(), gone.end());
      size_t kept = 0, g = 0;
      for (size_t i = 0; i < obj.size(); ++i) {
        if (g < gone.size() && gone[g] == i) {
          ++g;
          continue;
        }
        if (kept != i) obj[kept] = std::move(obj[i]);
        ++kept;
      }
      obj.erase(obj.begin() + static_cast<std::ptrdiff_t>(kept), obj.end());
    }
    stack_.pop_back();
    return true;
  }

  RepeatedKeys repeated_;
  JsonValue root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string err_;
};

}  // namespace

Result<JsonValue> parseJson(std::string_view text, RepeatedKeys repeated) {
  // The parser takes a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) return Error("invalid JSON: NUL byte");
  std::string clean;
  if (!utf8::valid(text)) {
    clean = utf8::sanitize(text);
    text = clean;
  }
  TreeBuilder builder(repeated);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return Error("invalid JSON: " + (builder.error().empty() ? "parse failed" : builder.error()));
  }
  return builder.take();
}

}  // namespace vantik
