/*
 * Pins the exact bytes of number forms, string escapes, key order and indentation, and checks the
 * two UTF-8 functions. Several tests are tables of input and expected text, so a new case is one
 * more row, and the streamed text tells which row failed. The piecewise test instead compares two
 * routes to the same output, calls made by hand against a walk of the tree.
 */
#include "src/common/json_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(FormatNumberTest, ShortestDigitsPlainInsideTheRangeExponentOutside) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each limit: 0.00001 is plain and 0.000001 is not;
  // 9999999999999998.0 is the largest double below 1e16. 0.1 + 0.2 needs all 17 digits, and 5e-324
  // and the maximum are the ends of the positive range.
  const Case cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {2.5e300, "2.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
  }
}

TEST(JsonPrinterTest, BareExponentOnlyWhereAsked) {
  JsonPrinter bare(JsonLayout::kCompact, ExponentSign::kBare);
  bare.BeginArray();
  // Only 1e16, 1.25e17 and 2.5e300 have a plus to lose; 1.5e-7 keeps its minus, and 12.0 and -0.0
  // are written without an exponent.
  for (double value : {1e16, 1.25e17, 1.5e-7, 12.0, -0.0, 2.5e300}) bare.Number(value);
  bare.EndArray();
  EXPECT_EQ(bare.Take(), "[1e16,1.25e17,1.5e-7,12.0,-0.0,2.5e300]");
  EXPECT_EQ(FormatNumber(1e16), "1e+16");
}

TEST(PrintJsonTest, NumbersIntegersAndNonFiniteValues) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  value.push_back(100.0);
  value.push_back(std::uint64_t{9007199254740993});  // 2^53 + 1, exact
  // Too large for int64, so it comes out right only if the tree's unsigned kind is printed as
  // unsigned.
  value.push_back(std::numeric_limits<std::uint64_t>::max());
  value.push_back(std::int64_t{-42});
  value.push_back(std::nan(""));
  // An int stays an integer in the tree and gets no ".0", unlike the 100.0 above.
  value.push_back(7);
  EXPECT_EQ(PrintJson(value), "[100.0,9007199254740993,18446744073709551615,-42,null,7]");
}

TEST(PrintJsonTest, StringEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The row with \x00 gives its length, because a plain literal would end at the first zero byte.
  // 0x1f is the last control character escaped by number; 0x7f passes unchanged.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x1b", "\"\\u001b\""},
      {"a/b", "\"a/b\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintJson(nlohmann::json(c.text)), c.written) << c.written;
  }
}

TEST(PrintJsonTest, KeyOrderFollowsTheTree) {
  nlohmann::ordered_json declared;
  declared["zeta"] = 1;
  declared["alpha"] = nlohmann::ordered_json::array();
  declared["mid"] = nlohmann::ordered_json::object();
  EXPECT_EQ(PrintJson(declared), R"({"zeta":1,"alpha":[],"mid":{}})");
  // nlohmann::json keeps its objects sorted by key, so reading the text back loses the declared
  // order and "alpha" comes first.
  const nlohmann::json sorted = nlohmann::json::parse(PrintJson(declared));
  EXPECT_EQ(PrintJson(sorted), R"({"alpha":[],"mid":{},"zeta":1})");
}

TEST(PrintJsonTest, IndentedLayout) {
  nlohmann::ordered_json value;
  value["a"] = 1.5;
  // This list becomes an array since its elements are not key and value pairs; {{"x", "y"}} below
  // is one such pair and becomes an object.
  value["list"] = {1, true, nullptr};
  value["empty"] = nlohmann::ordered_json::array();
  value["nested"] = {{"x", "y"}};
  EXPECT_EQ(PrintJson(value, JsonLayout::kIndented),
            "{\n"
            "  \"a\": 1.5,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
}

// Printing piece by piece gives the text of the same tree, in both layouts,
// with empty and nested containers and a tree given whole in the middle.
TEST(JsonPrinterTest, PiecesPrintAsTheirTree) {
  const auto tree = nlohmann::ordered_json::parse(
      R"({"a":[[],{},[1,{"b":null}]],"c":{"d":[-2,3.0,"e\n"],"f":{}},"g":[{"h":true}]})");
  for (const JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kIndented}) {
    JsonPrinter printer(layout);
    printer.BeginObject();
    printer.Key("a");
    printer.BeginArray();
    printer.BeginArray();
    printer.EndArray();
    printer.BeginObject();
    printer.EndObject();
    printer.BeginArray();
    // The parser stores a non-negative integer as unsigned, so the tree's 1 takes this same call.
    printer.Unsigned(1);
    printer.BeginObject();
    printer.Key("b");
    printer.Null();
    printer.EndObject();
    printer.EndArray();
    printer.EndArray();
    printer.Key("c");
    // The subtree is printed with one object already open, so its lines must be indented from that
    // depth rather than from zero.
    printer.Value(tree["c"]);
    printer.Key("g");
    printer.BeginArray();
    printer.BeginObject();
    printer.Key("h");
    printer.Bool(true);
    printer.EndObject();
    printer.EndArray();
    printer.EndObject();
    EXPECT_EQ(printer.Take(), PrintJson(tree, layout));
  }
}

TEST(IsValidUtf8Test, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(IsValidUtf8("plain/path"));
  // F0 9F 98 80 decodes to U+1F600, which exercises the four-byte form.
  EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));          // cut short
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(ToValidUtf8LossyTest, ReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements shows how far each sequence was accepted. E2 82 is a good beginning
  // and counts once; after ED a second byte of A0 is out of range, so all three bytes are replaced
  // singly. "a\xff" and "b" are separate literals because b would otherwise be read as another hex
  // digit.
  for (const Case& c : std::vector<Case>{
           {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
           {"a\xff" "b", "a" + r + "b"},
           {"\xe2\x82", r},             // cut short: one replacement
           {"\xe2\x82x", r + "x"},
           {"\xed\xa0\x80", r + r + r},  // a surrogate
           {"\xc0\xaf", r + r},          // overlong
           {"\xf4\x90\x80\x80", r + r + r + r}}) {
    EXPECT_EQ(ToValidUtf8Lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace corvane::common
