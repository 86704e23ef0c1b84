/*
 * Runs tables of text and expected outcome through the number parsers, where an outcome is either
 * a value or the exact reason for refusal. Check does the comparing for all tables; the tests
 * supply the rows, chosen mostly at the limits of each type and at spellings that other number
 * readers would accept. Single checks stand outside the tables where equality cannot express the
 * result or one line is enough.
 */
#include "platform/cli/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::cli {
namespace {

// expected takes a plain value or a std::unexpected, so accepted and refused texts can share one
// table.
template <typename T>
struct Case {
  std::string text;
  Parsed<T> expected;
};

// T is named by the caller, because it cannot be deduced from a braced list. Values are compared
// with ==, so a NaN result cannot be a row here.
template <typename T, typename F>
void Check(const std::vector<Case<T>>& cases, F parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed<T> got = parse(c.text);
    // Reports a mismatch between success and failure; the branches below then run only when both
    // sides agree, since reading the absent half of an expected is undefined.
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected);
    } else if (!got && !c.expected) {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// Spelled out again because the constants in values.cc are local to that file; a change of wording
// there must fail here. The type fits rows of every integer table, as std::unexpected<std::string>
// converts to Parsed<T> for each T used.
const std::unexpected<std::string> kEmpty("cannot parse integer from empty string");
const std::unexpected<std::string> kInvalid("invalid digit found in string");
const std::unexpected<std::string> kLarge("number too large to fit in target type");
const std::unexpected<std::string> kSmall("number too small to fit in target type");

TEST(ValuesTest, Integers) {
  // The largest value and the one after it fix the limit from both sides. "-1" is an invalid digit
  // for an unsigned type, not a number too small.
  Check<uint64_t>({{"0", 0},
                   {"+18446744073709551615", std::numeric_limits<uint64_t>::max()},
                   {"18446744073709551616", kLarge},
                   {"-1", kInvalid},
                   {"", kEmpty},
                   {"+", kInvalid},
                   {"1.5", kInvalid},
                   {" 1", kInvalid},
                   {"0x10", kInvalid},
                   {"1_000", kInvalid}},
                  ParseU64);
  // "-0" shows that the sign itself is refused, whatever the value.
  Check<uint8_t>({{"255", 255}, {"+7", 7}, {"256", kLarge}, {"-0", kInvalid}}, ParseU8);
  // The minimum has a magnitude one above the maximum, so it would fail if digits were gathered as
  // a positive number and negated afterwards.
  Check<int64_t>({{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                  {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                  {"9223372036854775808", kLarge},
                  {"-9223372036854775809", kSmall},
                  {"12x", kInvalid},
                  {"-", kInvalid}},
                 ParseI64);
  Check<int32_t>({{"-2147483648", -2147483648}, {"2147483648", kLarge}, {"+12", 12}}, ParseI32);
}

TEST(ValuesTest, Reals) {
  const std::unexpected<std::string> invalid("invalid float literal");
  // strtod on its own would accept "0x1p3" and "nan(1)" and would stop early at "1e" or "1 ";
  // these rows show that the syntax check comes first. "1e400" is no error but infinity.
  Check<double>({{"2e-5", 2e-5},
                 {"-.5", -0.5},
                 {"5.", 5.0},
                 {"+1E+3", 1000.0},
                 {"1e400", std::numeric_limits<double>::infinity()},
                 {"-Infinity", -std::numeric_limits<double>::infinity()},
                 {"", std::unexpected<std::string>("cannot parse float from empty string")},
                 {".", invalid},
                 {"1e", invalid},
                 {"0x1p3", invalid},
                 {"1 ", invalid},
                 {"nan(1)", invalid}},
                ParseF64);
  // NaN is unequal to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(*ParseF64("NaN")));
  EXPECT_EQ(*ParseF32("0.3"), 0.3f);
  // 1e39 fits a double but not a float, so this shows that the float range applies.
  EXPECT_EQ(*ParseF32("1e39"), std::numeric_limits<float>::infinity());
}

TEST(ValuesTest, RealsThatMustBeNumbers) {
  const std::unexpected<std::string> nan("NaN is not a number");
  // A sign or mixed case does not hide a NaN, infinities pass, and "x" keeps the ordinary syntax
  // reason.
  Check<double>({{"nan", nan},
                 {"-NaN", nan},
                 {"+nAn", nan},
                 {"inf", std::numeric_limits<double>::infinity()},
                 {"0.5", 0.5},
                 {"x", std::unexpected<std::string>("invalid float literal")}},
                ParseF64NotNan);
  Check<float>({{"NAN", nan}, {"-1e39", -std::numeric_limits<float>::infinity()}, {"2", 2.0f}},
               ParseF32NotNan);
}

TEST(ValuesTest, ByteSizes) {
  const std::unexpected<std::string> refused("not a byte size");
  // "15E" is above the signed 64-bit maximum yet accepted, while "20E" exceeds 2^64. "2.5" gives
  // 3, so halves go up and not to the even neighbour. In "18446744073709551615.000000000000001"
  // the 35 digits are cut to 21, leaving one fraction digit; dividing by 10 then gives exactly the
  // maximum, where rounding up would have been refused.
  Check<uint64_t>({{"6G", 6000000000},
                   {"6000M", 6000000000},
                   {"6000MB", 6000000000},
                   {"6GiB", 6442450944},
                   {"6Gi", 6442450944},
                   {"6 GiB", 6442450944},
                   {"6gib", 6442450944},
                   {"6000MiB", 6291456000},
                   {"1.5G", 1500000000},
                   {"512", 512},
                   {"1_000 k", 1000000},
                   {"1e3", 1000},
                   {"2.5", 3},
                   {"2.4", 2},
                   {"0.5b", 1},
                   {"15E", 15000000000000000000u},
                   {"18446744073709551615", 18446744073709551615u},
                   {"20E", refused},
                   {"18446744073709551616", refused},
                   {"", refused},
                   {"-1", refused},
                   {"G", refused},
                   {".5", refused},
                   {"1x", refused},
                   // A trailing "e" is the exa prefix, not an exponent.
                   {"1e", 1000000000000000000u},
                   {"1e+", refused},
                   // Values below one before their prefix.
                   {"0.05K", 50},
                   {"0.01G", 10000000},
                   {"1e-3K", 1},
                   {"0.0004K", 0},
                   {"0.0005K", 1},
                   // More than 21 digits: the digits past the significant ones
                   // do not count towards the magnitude.
                   {"1.0000000000000000000000000001", 1},
                   {"9.99999999999999999999999999K", 10000},
                   {"18446744073709551615.000000000000001", 18446744073709551615u},
                   {"0.000000000000000000000000001E", 0},
                   {"3.00000000000000000000Ei", 3458764513820540928u},
                   {"1000000000000000000000000000", refused}},
                  ParseByteSize);
}

}  // namespace
}  // namespace platform::cli
