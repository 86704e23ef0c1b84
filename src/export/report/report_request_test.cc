/*
 * Checks the language rule row by row, both the language returned and whether a warning was
 * logged.
 */
#include "src/export/report/report_request.h"

#include <gtest/gtest.h>

#include "src/common/log.h"

namespace corvane::exports::report {
namespace {

// "jp" is a country code and not the language tag "ja", and "English" is a name and not a tag, so
// both count as unsupported.
TEST(ResolveLanguageTest, Table) {
  const struct {
    std::string requested;
    std::string language;
    bool warns;
  } cases[] = {
      {"en", "en", false},         {"EN", "en", false},         {"en-US", "en", false},
      {"en_GB", "en", false},      {"de_AT", "de", false},      {"es", "es", false},
      {"ja-JP", "ja", false},      {"ko", "ko", false},         {"zh", "zh-Hans", false},
      {"zh-CN", "zh-Hans", false}, {"zh-SG", "zh-Hans", false}, {"zh-TW", "zh-Hant", false},
      {"zh_HK", "zh-Hant", false}, {"zh-MO", "zh-Hant", false}, {"zh-Hans-HK", "zh-Hans", false},
      {"zh-Hant-CN", "zh-Hant", false}, {"ZH-hant", "zh-Hant", false},
      {"zh-Hans", "zh-Hans", false},    {"zh-Hant", "zh-Hant", false},
      // A script part decides before a region part, "hant" before "hans".
      {"zh-Hans-Hant", "zh-Hant", false},
      {"fr", "en", true},          {"pt-BR", "en", true},       {"jp", "en", true},
      {"English", "en", true},     {"", "en", true},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the warnings of earlier rows out of the counts.
    log::Capture capture;
    EXPECT_EQ(resolve_language(c.requested), c.language) << c.requested;
    const std::string warning =
        "Unsupported report language " + c.requested + ", using English";
    // This count pins the exact text, with the tag as requested and not lower-cased; the next one
    // rules out any additional warning.
    EXPECT_EQ(capture.Count(log::Level::kWarn, warning), c.warns ? 1 : 0) << c.requested;
    EXPECT_EQ(capture.Messages(log::Level::kWarn).size(), c.warns ? 1u : 0u) << c.requested;
  }
}

}  // namespace
}  // namespace corvane::exports::report
