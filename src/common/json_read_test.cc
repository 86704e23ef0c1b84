/*
 * Feeds short JSON texts to the readers and compares what comes back with an exact expected
 * string. The tests are tables: a loop parses the text of a row, runs the reader on it and prints
 * that text on a mismatch, so the failing row can be found. Outcome turns a JsonResult of any type
 * used here into one string, which lets accepted values and failure texts share a column. Some
 * enum cases call ReadEnumVariant directly, because a parsed object cannot hold a key without a
 * value.
 */
#include "src/common/json_read.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/common/json_text.h"

namespace corvane::common {
namespace {

using nlohmann::json;

// The written value or the failure text of a reader.
template <typename T>
std::string Outcome(const JsonResult<T>& result) {
  // The prefix keeps a failure apart from a text that was read successfully and happens to hold
  // the same words.
  if (!result) return "error: " + result.error();
  // The branch is chosen at compile time because std::to_string at the end does not accept a
  // std::string; with a plain if, that instantiation would not compile.
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else if constexpr (std::is_same_v<T, double>) {
    // std::to_string would turn 7.0 into 7.000000, while the tables expect the JSON spelling 7.0.
    return FormatNumber(*result);
  } else if constexpr (std::is_same_v<T, bool>) {
    // std::to_string would promote the bool to int and give 1 or 0.
    return *result ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return result->ToString();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return result->ToRfc3339();
  } else {
    // Integers end up here. A u8 is promoted to int, so 255 comes out as digits and not as a
    // character. Enum positions, being std::size_t, take this branch too.
    return std::to_string(*result);
  }
}

TEST(DescribeJsonTest, FoundValues) {
  struct Case {
    const char* text;
    const char* description;
  };
  // The spelling decides the kind: 3 is an integer, while 1.0 and 1e3 are floating point although
  // they are whole. 18446744073709551615 is 2^64 - 1, the greatest integer the parser can keep.
  // One more no longer fits, so the parser stores a double and the description shows its rounded
  // value.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"3", "integer `3`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\nd\u0001")", R"(string "a\"b\\c\nd\u{1}")"},
      {"[]", "sequence"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeJson(json::parse(c.text)), c.description) << c.text;
  }
}

TEST(JsonReadTest, PrimitiveValues) {
  using Reader = std::function<std::string(const json&)>;
  // The lambdas hide the different result types, so that readers of numbers, texts and dates fit
  // one table. The rows hold pointers to these locals, which must therefore be declared before the
  // table and outlive it.
  const Reader u32 = [](const json& v) { return Outcome(ReadU32(v)); };
  const Reader u64 = [](const json& v) { return Outcome(ReadU64(v)); };
  const Reader u8 = [](const json& v) { return Outcome(ReadU8(v)); };
  const Reader i64 = [](const json& v) { return Outcome(ReadI64(v)); };
  const Reader f64 = [](const json& v) { return Outcome(ReadF64(v)); };
  const Reader boolean = [](const json& v) { return Outcome(ReadBool(v)); };
  const Reader text = [](const json& v) { return Outcome(ReadText(v)); };
  const Reader path = [](const json& v) { return Outcome(ReadPath(v)); };
  const Reader uuid = [](const json& v) { return Outcome(ReadUuid(v)); };
  const Reader date_time = [](const json& v) { return Outcome(ReadDateTime(v)); };
  struct Case {
    const char* name;
    const Reader* reader;
    const char* text;
    std::string outcome;
  };
  // Integer readers fail in two ways: a whole number outside the range is an invalid value
  // (4294967296 or -1 for u32), but a number written with a fraction or exponent is an invalid
  // type even when it would fit, as with 1.0 or 3e0. ReadF64 is wider and takes the integer 7 as
  // 7.0. Uuid and DateTime come back normalised: upper-case digits without hyphens gain both, and
  // 10:20:30+02:00 becomes 08:20:30Z.
  const Case cases[] = {
      {"u32", &u32, "3", "3"},
      {"u32", &u32, "0", "0"},
      {"u32", &u32, "4294967295", "4294967295"},
      {"u32", &u32, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {"u32", &u32, "-1", "error: invalid value: integer `-1`, expected u32"},
      {"u32", &u32, "1.0", "error: invalid type: floating point `1.0`, expected u32"},
      {"u32", &u32, "3e0", "error: invalid type: floating point `3.0`, expected u32"},
      {"u32", &u32, "null", "error: invalid type: null, expected u32"},
      {"u32", &u32, "\"3\"", "error: invalid type: string \"3\", expected u32"},
      {"u64", &u64, "3", "3"},
      {"u64", &u64, "4294967296", "4294967296"},
      {"u64", &u64, "18446744073709551615", "18446744073709551615"},
      {"u64", &u64, "-1", "error: invalid value: integer `-1`, expected u64"},
      {"u64", &u64, "1.0", "error: invalid type: floating point `1.0`, expected u64"},
      {"u64", &u64, "true", "error: invalid type: boolean `true`, expected u64"},
      {"u8", &u8, "255", "255"},
      {"u8", &u8, "256", "error: invalid value: integer `256`, expected u8"},
      {"i64", &i64, "-9223372036854775808", "-9223372036854775808"},
      {"i64", &i64, "9223372036854775807", "9223372036854775807"},
      {"i64", &i64, "9223372036854775808",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", &i64, "-1.0", "error: invalid type: floating point `-1.0`, expected i64"},
      {"i64", &i64, "\"5\"", "error: invalid type: string \"5\", expected i64"},
      {"f64", &f64, "7", "7.0"},
      {"f64", &f64, "-7", "-7.0"},
      {"f64", &f64, "2.5", "2.5"},
      {"f64", &f64, "null", "error: invalid type: null, expected f64"},
      {"f64", &f64, "\"12\"", "error: invalid type: string \"12\", expected f64"},
      {"bool", &boolean, "false", "false"},
      {"bool", &boolean, "1", "error: invalid type: integer `1`, expected a boolean"},
      {"text", &text, "\"a b\"", "a b"},
      {"text", &text, "null", "error: invalid type: null, expected a string"},
      {"path", &path, "\"/tmp/x.ply\"", "/tmp/x.ply"},
      {"path", &path, "[]", "error: invalid type: sequence, expected path string"},
      {"uuid", &uuid, "\"67E5504410B1426F9247BB680E5FE0C8\"", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"uuid", &uuid, "7", "error: invalid type: integer `7`, expected a UUID string"},
      {"uuid", &uuid, "\"abc\"",
       "error: UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"date-time", &date_time, "\"2024-05-01T10:20:30+02:00\"", "2024-05-01T08:20:30Z"},
      {"date-time", &date_time, "\"2024-05-01\"", "error: premature end of input"},
      {"date-time", &date_time, "{}",
       "error: invalid type: map, expected an RFC 3339 formatted date and time string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*c.reader)(json::parse(c.text)), c.outcome) << c.name << " given " << c.text;
  }
}

TEST(JsonReadTest, EnumsOfTwoAndOfMoreVariants) {
  constexpr std::array<std::string_view, 2> kTwo = {"normal", "fine"};
  constexpr std::array<std::string_view, 4> kFour = {"none", "patchMatch", "fusion", "finished"};
  struct Case {
    // Selects the name list. The two arrays differ in type because their lengths differ, so a row
    // cannot hold either one directly.
    bool two;
    const char* text;
    std::string outcome;
  };
  // A success is the position of the name, so "fine" gives 1 from the first list and "fusion"
  // gives 2 from the second. The wording of an unknown variant depends on the size of the list:
  // two names are joined by "or", four follow "one of". The object with two keys uses two known
  // names with null values, so the number of keys alone makes it fail.
  const Case cases[] = {
      {true, R"("fine")", "1"},
      {true, R"({"fine": null})", "1"},
      {true, R"("Fine")", "error: unknown variant `Fine`, expected `normal` or `fine`"},
      {true, R"({"coarse": null})", "error: unknown variant `coarse`, expected `normal` or `fine`"},
      {true, R"({"fine": 1})", "error: invalid type: integer `1`, expected unit"},
      {true, R"({"fine": {}})", "error: invalid type: map, expected unit"},
      {true, R"({})", "error: invalid value: map, expected map with a single key"},
      {true, R"({"fine": null, "normal": null})",
       "error: invalid value: map, expected map with a single key"},
      {true, "null", "error: invalid type: null, expected string or map"},
      {true, "3", "error: invalid type: integer `3`, expected string or map"},
      {true, "[\"fine\"]", "error: invalid type: sequence, expected string or map"},
      {false, R"("fusion")", "2"},
      {false, R"({"fusion": null})", "2"},
      {false, R"("Fusion")",
       "error: unknown variant `Fusion`, expected one of `none`, `patchMatch`, `fusion`, `finished`"},
      {false, R"({"fusion": 0})", "error: invalid type: integer `0`, expected unit"},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.text);
    EXPECT_EQ(Outcome(c.two ? ReadEnumIndex(value, kTwo) : ReadEnumIndex(value, kFour)), c.outcome)
        << c.text;
  }
  // The name is known, so the failure comes from the absent value.
  EXPECT_EQ(ReadEnumVariant("fine", nullptr, kTwo).error(), "value is missing");
  // The value is absent here as well, yet the unknown name is what gets reported: the name takes
  // precedence over the missing value.
  EXPECT_EQ(ReadEnumVariant("x", nullptr, std::span<const std::string_view>()).error(),
            "unknown variant `x`, there are no variants");
  constexpr std::array<std::string_view, 1> kOne = {"only"};
  // A single name is listed without "or" or "one of".
  EXPECT_EQ(ReadEnumIndex(json("other"), kOne).error(), "unknown variant `other`, expected `only`");
}

}  // namespace
}  // namespace corvane::common
