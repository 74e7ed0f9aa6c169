#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace ze {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: must parse
};

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, AcceptsOrRefusesWholeTexts) {
  const ParseCase cases[] = {
      {"object", R"({"a":1,"b":[true,false],"c":{"d":"x"}})", nullptr},
      {"surrounding white space", " \t\r\n{\"a\":1} \n\t\r", nullptr},
      {"same key in two objects", R"([{"a":1},{"a":2}])", nullptr},
      {"same key at two depths", R"({"a":{"a":1}})", nullptr},
      {"duplicate key", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"duplicate key in a nested object", "[\n{\"x\":1,\n\"x\":1}]",
       "duplicate field `x` at line 3 column 3"},
      {"null top level", "null", "invalid type: null, expected a value at line 1 column 4"},
      {"null inside", R"({"a":[1,null]})", "invalid type: null, expected a value at line 1 column 12"},
      {"trailing value", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing comma word", "1 x", "trailing characters at line 1 column 3"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only blanks", "  ", "EOF while parsing a value at line 1 column 2"},
      {"cut off", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"form feed is no white space", "\f1", "syntax error at line 1 column 1"},
      {"single quotes", "{'a':1}", "syntax error at line 1 column 2"},
      {"trailing comma", "[1,]", "syntax error at line 1 column 4"},
      {"comment", "1 // x", "trailing characters at line 1 column 3"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"NUL after the value", std::string("{}\0{", 4),
       "control character (\\u0000) is not allowed at line 1 column 3"},
      {"NUL inside a string", std::string("\"a\0\"", 4),
       "control character (\\u0000) is not allowed at line 1 column 3"},
      {"bad utf-8 in string", "\"\xC3\x28\"", "invalid string at line 1 column 3"},
      {"127 levels", nested(127), nullptr},
      {"128 levels", nested(128), "recursion limit exceeded at line 1 column 128"},
      {"128 levels of objects", std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(StrictJson, NullWhenAllowedAndOrderKept) {
  auto r = parse_strict_json(R"({"z":null,"a":1,"m":[null]})", StrictJsonOptions{.allow_null = true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["z"].is_null());
  std::string keys;
  for (auto& [k, v] : r->items()) keys += k;
  EXPECT_EQ(keys, "zam");
  EXPECT_EQ(r->dump(), R"({"z":null,"a":1,"m":[null]})");
}

TEST(StrictJson, ManyMembersAndDeepValuesBuildTheRightTree) {
  std::string text = "{";
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"deep\":" + std::string(100, '[') + "7" + std::string(100, ']') + "}";
  auto r = parse_strict_json(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 2001u);
  EXPECT_EQ((*r)["k1999"].get<int>(), 1999);
  const JsonValue* v = &(*r)["deep"];
  for (int i = 0; i < 100; ++i) v = &(*v)[0];
  EXPECT_EQ(v->get<int>(), 7);
}

struct NumberCase {
  const char* text;
  const char* u64;  // value as text, or the error
  const char* u32;
  const char* u8;
};

std::string show(const Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error();
}

TEST(StrictJson, IntegerReadersKeepKindAndRange) {
  const NumberCase cases[] = {
      {"0", "0", "0", "0"},
      {"255", "255", "255", "255"},
      {"256", "256", "256", "invalid value: integer `256`, expected u8"},
      {"4294967295", "4294967295", "4294967295", "invalid value: integer `4294967295`, expected u8"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u8"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u32",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32",
       "invalid type: floating point `1.8446744073709552e+19`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u8"},
      {"5.0", "invalid type: floating point `5.0`, expected u64",
       "invalid type: floating point `5.0`, expected u32", "invalid type: floating point `5.0`, expected u8"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected u8"},
      {"\"7\"", "invalid type: string \"7\", expected u64", "invalid type: string \"7\", expected u32",
       "invalid type: string \"7\", expected u8"},
      {"true", "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected u8"},
      {"[]", "invalid type: sequence, expected u64", "invalid type: sequence, expected u32",
       "invalid type: sequence, expected u8"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(show(json_u64(*v)), c.u64) << c.text;
    auto u32 = json_u32(*v);
    EXPECT_EQ(u32 ? std::to_string(*u32) : u32.error(), c.u32) << c.text;
    auto u8 = json_u8(*v);
    EXPECT_EQ(u8 ? std::to_string(*u8) : u8.error(), c.u8) << c.text;
  }
}

TEST(StrictJson, OtherReaders) {
  auto parsed = parse_strict_json(R"({"s":"x","b":false,"n":-3,"f":1.5,"o":{},"nul":null})",
                                  StrictJsonOptions{.allow_null = true});
  ASSERT_TRUE(parsed);
  const auto& v = *parsed;
  EXPECT_EQ(json_string(v["s"]).value(), "x");
  EXPECT_EQ(json_string(v["b"]).error(), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(json_string(v["nul"]).error(), "invalid type: null, expected a string");
  EXPECT_EQ(json_bool(v["b"]).value(), false);
  EXPECT_EQ(json_bool(v["o"]).error(), "invalid type: map, expected a boolean");
  EXPECT_EQ(json_i64(v["n"]).value(), -3);
  EXPECT_EQ(json_i64(v["f"]).error(), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(json_f64(v["f"]).value(), 1.5);
  EXPECT_EQ(json_f64(v["n"]).value(), -3.0);
  EXPECT_EQ(json_f64(v["s"]).error(), "invalid type: string \"x\", expected f64");
}

}  // namespace
}  // namespace ze
