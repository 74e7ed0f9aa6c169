#pragma once
// The strict JSON reader: files and replies whose readers must refuse a key
// given twice, text after the value, null where nothing may be null, or
// nesting deeper than 127 levels. Numbers keep their kind: an integer stays
// an integer (unsigned or negative), anything with a fraction or an exponent
// is floating point, so the typed accessors below can tell "5" from "5.0".
//
// Error texts follow the usual wording of serialisation errors ("duplicate
// field `id` at line 1 column 17", "invalid type: null, expected u64"), so
// readers can hand them on unchanged.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

// Object members keep the order of the text.
using JsonValue = nlohmann::ordered_json;

struct StrictJsonOptions {
  // When false, a null anywhere in the text is an error.
  bool allow_null = false;
};

// Arrays and objects may nest 127 levels; the 128th (outermost counted as
// the first) is refused.
inline constexpr int kStrictJsonMaxDepth = 128;

// Parses one JSON value. Only space, tab, line feed and carriage return may
// surround it; a byte-order mark is not white space. Errors carry the suffix
// " at line L column C" (1-based; the column counts bytes).
Result<JsonValue> parse_strict_json(std::string_view text, StrictJsonOptions options = {});

// The value as error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// Typed reads of one value. Errors: "invalid type: <found>, expected <what>"
// for the wrong kind (floating point counts as the wrong kind for the integer
// readers), "invalid value: <found>, expected <what>" for an integer outside
// the type's range.
Result<std::uint64_t> json_u64(const JsonValue& value);
Result<std::uint32_t> json_u32(const JsonValue& value);
Result<std::uint8_t> json_u8(const JsonValue& value);
Result<std::int64_t> json_i64(const JsonValue& value);
Result<double> json_f64(const JsonValue& value);  // any number
Result<bool> json_bool(const JsonValue& value);
Result<std::string> json_string(const JsonValue& value);

}  // namespace ze
