/*
 * Checks the decimal writer and reader against fixed tables and against each other. The tables pin
 * exact spellings and refusals, while the round-trip test feeds random bit patterns through
 * FormatPlainDecimal and ParseDecimal and demands the same bits back.
 */
#include "src/common/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace corvane::common {
namespace {

TEST(NumberTextTest, PlainShortestForms) {
  const struct Case {
    double value;
    const char* plain;
    const char* sign;
  } cases[] = {
      {400.0, "400", "+400"},
      {1e-7, "0.0000001", "+0.0000001"},
      {0.0, "0", "+0"},
      {-0.0, "-0", "-0"},
      {-1.5, "-1.5", "-1.5"},
      {0.1, "0.1", "+0.1"},
      {8.2513272135, "8.2513272135", "+8.2513272135"},
      {1e21, "1000000000000000000000", "+1000000000000000000000"},
      {123456.789, "123456.789", "+123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "+inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPlainDecimal(c.value), c.plain);
    EXPECT_EQ(FormatSignedPlainDecimal(c.value), c.sign);
  }
  // The smallest positive double has exponent -324, so the point lies at -323 and 323 zeros come
  // before its single digit.
  EXPECT_EQ(FormatPlainDecimal(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(NumberTextTest, RoundTripsWithoutExponent) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    double value;
    const std::uint64_t word = bits(random);
    static_assert(sizeof(value) == sizeof(word));
    // Random bits, rather than random values in a range, spread the samples over the whole
    // exponent range and both signs.
    std::memcpy(&value, &word, sizeof(value));
    // Infinities and NaNs are skipped. The text "NaN" carries neither sign nor payload, so the
    // bits could not be compared.
    if (!std::isfinite(value)) continue;
    const std::string text = FormatPlainDecimal(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const std::optional<double> back = ParseDecimal(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bytes is stricter than ==, which would accept 0.0 in place of -0.0.
    ASSERT_EQ(std::memcmp(&*back, &value, sizeof(value)), 0) << text;
  }
}

TEST(NumberTextTest, ParsesDecimalFloats) {
  const struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"47.3", 47.3},   {"+1", 1.0},        {"-150", -150.0}, {"1e5", 1e5},  {"2.5E-3", 2.5e-3},
      {".5", 0.5},      {"5.", 5.0},        {"1e999", HUGE_VAL},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
      {"abc", std::nullopt}, {"1,5", std::nullopt}, {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
  // NaN is unequal to itself, so these cases cannot go in the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*ParseDecimal("nan")));
  EXPECT_TRUE(std::isnan(*ParseDecimal("NaN")));
  EXPECT_EQ(*ParseDecimal("-inf"), -HUGE_VAL);
  EXPECT_EQ(*ParseDecimal("Infinity"), HUGE_VAL);
  EXPECT_EQ(ParseDecimalError(""), "cannot parse float from empty string");
  EXPECT_EQ(ParseDecimalError("x"), "invalid float literal");
}

}  // namespace
}  // namespace corvane::common
