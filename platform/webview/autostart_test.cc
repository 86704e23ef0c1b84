/*
 * Checks the autostart entry against a real folder in the temporary directory, and the rules for
 * registering against a table of environments. Both tests steer the code through XDG_CONFIG_HOME
 * and HOME, which belong to the whole process, so they must not run at the same time in one
 * process.
 */
#include "platform/webview/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

TEST(AutostartTest, RegisterEnableDisable) {
  const fs::path config =
      fs::temp_directory_path() / ("autostart_test_" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The space, the percent sign and the dollar sign each exercise a different part of the quoting.
  auto autostart = Autostart::Register("Corvane", "/opt/my apps/corvane", {"--flag", "50%$x"});
  ASSERT_TRUE(autostart.has_value()) << autostart.error();
  EXPECT_EQ(autostart->entry(), config / "autostart" / "Corvane.desktop");
  // Registering alone must not create the entry.
  EXPECT_FALSE(autostart->IsEnabled());
  ASSERT_TRUE(autostart->Enable().has_value());
  EXPECT_TRUE(autostart->IsEnabled());
  std::ifstream in(autostart->entry());
  std::stringstream text;
  text << in.rdbuf();
  // The whole text is compared, so a change to the order of the keys or to the quoting shows up
  // here.
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvane\n"
            "Exec=\"/opt/my apps/corvane\" \"--flag\" \"50%%\\$x\"\n"
            "StartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(autostart->Disable().has_value());
  EXPECT_FALSE(autostart->IsEnabled());
  fs::remove_all(config);
}

TEST(AutostartTest, RegistrationNeedsAnAbsoluteConfigFolderAndProgram) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* program;
    bool ok;
  };
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, an empty HOME counts as none, and
  // the last row fails on the program path alone.
  const Case cases[] = {
      {"/cfg", nullptr, "/bin/corvane", true},
      {nullptr, "/home/u", "/bin/corvane", true},
      {"relative", "/home/u", "/bin/corvane", true},
      {"relative", nullptr, "/bin/corvane", false},
      {nullptr, nullptr, "/bin/corvane", false},
      {nullptr, "", "/bin/corvane", false},
      {"/cfg", nullptr, "corvane", false},
  };
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer; afterwards `old_home` serves
  // just to tell whether HOME was set.
  const std::string saved_home = old_home ? old_home : "";
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(Autostart::Register("Corvane", c.program).has_value(), c.ok)
        << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-") << " " << c.program;
  }
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace platform::webview
