/*
 * Checks the two locale functions alone, as they need neither a session bus nor a desktop.
 */
#include "platform/webview/desktop.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

TEST(DesktopTest, LanguageTagsFromLocaleNames) {
  struct Case {
    const char* locale;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "de-DE"}, {"en_US", "en-US"}, {"ja_JP.eucJP", "ja-JP"},
      {"sr_RS@latin", "sr-RS"}, {"fr", "fr"},       {"C", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageTag(c.locale), c.tag) << c.locale;
}

// The steps build on each other, because the environment belongs to the whole process. An empty
// LC_ALL is passed over, a filled one wins over LC_MESSAGES, and LANG counts once both are gone.
// All three are unset by the end.
TEST(DesktopTest, SystemLocaleTakesTheFirstVariableSet) {
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "ko_KR.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(SystemLocale(), "ko-KR");
  ::setenv("LC_ALL", "es_ES.UTF-8", 1);
  EXPECT_EQ(SystemLocale(), "es-ES");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(SystemLocale(), "de-DE");
  ::unsetenv("LANG");
  EXPECT_EQ(SystemLocale(), std::nullopt);
}

}  // namespace
}  // namespace platform::webview
