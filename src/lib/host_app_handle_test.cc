/*
 * Checks the folder rules by changing the process environment step by step: defaults under a
 * scratch home, then overrides, then no HOME at all. One handle serves throughout, which also
 * shows that folders are not cached. The steps build on each other, so their order matters.
 */
#include "src/lib/host_app_handle.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::lib {
namespace {

TEST(HostAppHandleTest, FoldersFollowTheXdgRules) {
  testutil::ScratchDir home("handle_home");
  // Copied into a string, because the pointer from getenv() may not outlive the setenv() below.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  HostAppHandle handle("/opt/corvane/corvane", {});
  using common::BaseFolder;
  EXPECT_EQ(handle.Folder(BaseFolder::kResource).value(), "/opt/corvane");
  EXPECT_EQ(handle.Folder(BaseFolder::kAppData).value(), home.path() / ".local/share/corvane");
  EXPECT_EQ(handle.Folder(BaseFolder::kAppLog).value(),
            home.path() / ".local/share/corvane/logs");
  // No user-dirs file exists yet, so this is the fallback.
  EXPECT_EQ(handle.Folder(BaseFolder::kDownload).value(), home.path() / "Downloads");
  EXPECT_EQ(handle.Folder(BaseFolder::kCache).value(), home.path() / ".cache/corvane");
  EXPECT_EQ(handle.Version(), "0.9.5");

  std::filesystem::create_directories(home.Path(".config"));
  home.WriteText(".config/user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(handle.Folder(BaseFolder::kAppData).value(), "/data/corvane");
  ::setenv("XDG_CACHE_HOME", "/cached", 1);
  EXPECT_EQ(handle.Folder(BaseFolder::kCache).value(), "/cached/corvane");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(handle.Folder(BaseFolder::kDownload).value(), home.path() / "Fetched");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // XDG paths must be absolute; a relative one counts as unset.
  EXPECT_EQ(handle.Folder(BaseFolder::kAppData).value(), home.path() / ".local/share/corvane");

  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // The log folder is derived from the data folder and so fails along with it.
  EXPECT_FALSE(handle.Folder(BaseFolder::kAppLog).has_value());
  EXPECT_FALSE(handle.Folder(BaseFolder::kCache).has_value());
  // No host was ever attached to this handle.
  EXPECT_FALSE(handle.Emit("e", "null").has_value());
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace corvane::lib
