/*
 * Compares the exact error texts of ParseField at the edges of integer ranges and for malformed
 * fields, then a few parsed values, the escapes of QuoteField and the path text of
 * FormatErrorValue. Messages are compared whole, so the reasons that come from the platform
 * parsers are fixed here as well.
 */
#include "crates/sfmkit-reader/parse_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marrel::sfmkit_reader {
namespace {

// Reduces a result to a string so that one table can hold results of different types. T has to be
// named in the call, since the argument does not reveal it.
template <typename T>
std::string Reason(std::string_view field) {
  auto r = ParseField<T>(field);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), IoError::Kind::kInvalidData);
  return r.error().message();
}

TEST(ParseFieldTest, Table) {
  struct Case {
    std::string got, expected;
  };
  // The int64 minimum -2^63 is accepted while +2^63 is one too many. An unsigned type takes "+7"
  // but refuses even "-0", as the minus itself counts as an invalid digit. Spaces are not trimmed,
  // so " 1" and "1.5 " fail.
  const std::vector<Case> cases = {
      {Reason<int64_t>("-9223372036854775808"), "ok"},
      {Reason<int64_t>("9223372036854775808"),
       "could not parse \"9223372036854775808\": number too large to fit in target type"},
      {Reason<int64_t>("-9223372036854775809"),
       "could not parse \"-9223372036854775809\": number too small to fit in target type"},
      {Reason<int64_t>("12x"), "could not parse \"12x\": invalid digit found in string"},
      {Reason<int32_t>("-"), "could not parse \"-\": invalid digit found in string"},
      {Reason<int32_t>("2147483648"),
       "could not parse \"2147483648\": number too large to fit in target type"},
      {Reason<uint8_t>("255"), "ok"},
      {Reason<uint8_t>("+7"), "ok"},
      {Reason<uint8_t>("256"), "could not parse \"256\": number too large to fit in target type"},
      {Reason<uint8_t>("-0"), "could not parse \"-0\": invalid digit found in string"},
      {Reason<uint64_t>(""), "could not parse \"\": cannot parse integer from empty string"},
      {Reason<uint64_t>(" 1"), "could not parse \" 1\": invalid digit found in string"},
      {Reason<uint64_t>("1,000"), "could not parse \"1,000\": invalid digit found in string"},
      {Reason<double>(""), "could not parse \"\": cannot parse float from empty string"},
      {Reason<double>("1e400"), "ok"},
      {Reason<double>("0x10"), "could not parse \"0x10\": invalid float literal"},
      {Reason<float>("1.5 "), "could not parse \"1.5 \": invalid float literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(QuoteField("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\u{1}\"");
  // 1e400 lies beyond the largest double, about 1.8e308, and reads as infinity rather than
  // failing.
  EXPECT_EQ(*ParseField<double>("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseField<double>("NaN")));
  EXPECT_EQ(*ParseField<float>("-.5e1"), -5.0f);
  EXPECT_EQ(*ParseField<uint8_t>("+7"), 7);
}

TEST(FormatErrorValueTest, WrapsTheCauseWithThePath) {
  const IoError cause = ParseField<int64_t>("12x").error();
  EXPECT_EQ(FormatErrorValue("/data/sparse", "points3D.txt", cause).message,
            "can't parse /data/sparse/points3D.txt: could not parse \"12x\": invalid digit found in "
            "string");
  // The folder already ends with a slash, so no second one may appear.
  EXPECT_EQ(FormatErrorValue("/data/sparse/", "cameras.txt", InvalidDataError("x")).message,
            "can't parse /data/sparse/cameras.txt: x");
  EXPECT_EQ(FormatErrorValue("/d", "c.txt", InvalidDataError("x")).kind,
            FormatError::Kind::kInvalidFormat);
}

}  // namespace
}  // namespace marrel::sfmkit_reader
