/*
 * Runs accepted and rejected character pairs through the parser and compares the optional results.
 */
#include "src/common/two_digits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

TEST(ParseSignedTwoDigits, SignedDigitsAndPairs) {
  // Each text needs two characters, as the loop reads text[0] and text[1]. "-0" equals 0 because
  // int has no negative zero.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"+7", 7},
      {"-7", -7},
      {"07", 7},
      {"42", 42},
      {"99", 99},
      {"-0", 0},
      {"+x", std::nullopt},
      {"4-", std::nullopt},
      {"ab", std::nullopt},
      {" 7", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_signed_two_digits(text[0], text[1]), value) << text;
  }
}

}  // namespace
}  // namespace corvane::common
