#include "common/strict_json.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ze {
namespace {

// Walks the text for the parser and remembers how many bytes it has handed
// out, so errors raised from the SAX callbacks can name a position too.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const {
    auto read = static_cast<std::size_t>(p_ - base_) + 1;
    if (read > *consumed_) *consumed_ = read;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

std::string position_suffix(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

using ObjectStorage = std::vector<std::pair<const std::string, JsonValue>>;

class StrictBuilder {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  explicit StrictBuilder(StrictJsonOptions options) : options_(options) {}

  bool null() {
    if (!options_.allow_null) return refuse("invalid type: null, expected a value");
    return add(JsonValue(nullptr));
  }
  bool boolean(bool v) { return add(JsonValue(v)); }
  bool number_integer(number_integer_t v) { return add(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(JsonValue(v)); }
  bool string(string_t& v) { return add(JsonValue(std::move(v))); }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& frame = frames_.back();
    if (!frame.keys.insert(k).second) return refuse(fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_.empty()) return false;
    if (have_root_ && frames_.empty()) {
      error_ = "trailing characters";
    } else {
      std::string_view what = e.what();
      if (what.find("unexpected end of input") != std::string_view::npos ||
          what.find("<end of input>") != std::string_view::npos) {
        error_ = "EOF while parsing a value";
      } else if (what.find("invalid string") != std::string_view::npos) {
        error_ = "invalid string";
      } else if (what.find("invalid number") != std::string_view::npos) {
        error_ = "invalid number";
      } else {
        error_ = "syntax error";
      }
    }
    return false;
  }

  const std::string& error() const { return error_; }
  JsonValue take_root() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue* value;
    std::unordered_set<std::string> keys;
  };

  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished value into its parent and returns where it now lives.
  JsonValue* place(JsonValue&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return &root_;
    }
    JsonValue& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<JsonValue::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // Keys are already known to be new: append without the linear lookup.
    auto& members = static_cast<ObjectStorage&>(parent.get_ref<JsonValue::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  bool add(JsonValue&& v) {
    place(std::move(v));
    return true;
  }

  bool open(JsonValue&& container) {
    if (frames_.size() + 1 >= static_cast<std::size_t>(kStrictJsonMaxDepth))
      return refuse("recursion limit exceeded");
    JsonValue* where = place(std::move(container));
    frames_.push_back(Frame{where, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  StrictJsonOptions options_;
  JsonValue root_;
  bool have_root_ = false;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string error_;
};

std::string float_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::unexpected<std::string> wrong_type(const JsonValue& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

std::unexpected<std::string> wrong_value(const JsonValue& v, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected));
}

template <class T>
Result<T> unsigned_in_range(const JsonValue& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return wrong_value(v, name);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) return wrong_value(v, name);  // negative
  return wrong_type(v, name);
}

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view text, StrictJsonOptions options) {
  std::size_t consumed = 0;
  StrictBuilder builder(options);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  // The library would skip a byte-order mark; a strict reader does not.
  bool ok = !text.starts_with("\xEF\xBB\xBF");
  // The library ends its input at a NUL byte, so whatever follows one would
  // go unread; JSON has no place for a raw NUL anyway.
  if (const std::size_t nul = text.find('\0'); ok && nul != std::string_view::npos) {
    return fail("control character (\\u0000) is not allowed" + position_suffix(text, nul + 1));
  }
  if (ok) {
    ok = JsonValue::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } else {
    consumed = 1;
  }
  if (!ok) {
    std::string error = builder.error().empty() ? std::string("expected value") : builder.error();
    return fail(error + position_suffix(text, consumed));
  }
  return builder.take_root();
}

std::string describe_json_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case JsonValue::value_t::string:
      return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::uint64_t> json_u64(const JsonValue& v) {
  return unsigned_in_range<std::uint64_t>(v, "u64");
}
Result<std::uint32_t> json_u32(const JsonValue& v) {
  return unsigned_in_range<std::uint32_t>(v, "u32");
}
Result<std::uint8_t> json_u8(const JsonValue& v) {
  return unsigned_in_range<std::uint8_t>(v, "u8");
}

Result<std::int64_t> json_i64(const JsonValue& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong_value(v, "i64");
    return static_cast<std::int64_t>(n);
  }
  return wrong_type(v, "i64");
}

Result<double> json_f64(const JsonValue& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return wrong_type(v, "f64");
}

Result<bool> json_bool(const JsonValue& v) {
  if (v.is_boolean()) return v.get<bool>();
  return wrong_type(v, "a boolean");
}

Result<std::string> json_string(const JsonValue& v) {
  if (v.is_string()) return v.get<std::string>();
  return wrong_type(v, "a string");
}

}  // namespace ze
