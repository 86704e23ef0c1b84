/*
 * Runs the stores against real files in a temporary folder made for each test. Most tests move a
 * hand-driven clock and call WriteDue themselves, so delays are checked exactly and without
 * sleeping. One test uses the registry's own thread and the real clock, and one kills a forked
 * writer to check that the file on disk stays whole.
 */
#include "platform/webview/key_value_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = KeyValueStores::Clock;

class KeyValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep tests that run at the same time out of each other's folders;
    // SetUp also clears anything left under that name.
    root_ = fs::temp_directory_path() /
            (std::string("kv_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = root_ / "data" / "corvane";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The store under test, on a clock that only the test moves.
  KeyValueStores Manual() {
    // The registry cannot be copied or moved, so it is built directly in the caller's variable.
    // The lambda reads the fixture's now_, which outlives a registry local to the test body.
    return KeyValueStores(folder_, /*background=*/false, [this] { return now_; });
  }

  fs::path root_;
  fs::path folder_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(KeyValueStoreTest, ABurstOfSetsIsWrittenOnceTheDelayAfterTheLast) {
  KeyValueStores stores = Manual();
  auto loaded = stores.Load("application.json", milliseconds(1000));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->set_aside.has_value());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(stores.Set(loaded->rid, "knownTags", ordered_json::array({i})).has_value());
    now_ += milliseconds(10);
    // Each set has moved the deadline to 1000 ms after itself, so this call, 10 ms later, finds
    // nothing due.
    stores.WriteDue(now_);
  }
  // The loop advances the clock once more after the final set. With sets at 0 to 490 ms the clock
  // stands at 500, the last set was at 490 and the deadline is 1490.
  const Clock::time_point last = now_ - milliseconds(10);
  EXPECT_EQ(stores.writes(), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "application.json"));
  // One millisecond early nothing is written and the deadline is answered. At exactly 1000 ms the
  // store counts as due, and no deadline remains.
  EXPECT_EQ(stores.WriteDue(last + milliseconds(999)), last + milliseconds(1000));
  EXPECT_EQ(stores.writes(), 0u);
  EXPECT_EQ(stores.WriteDue(last + milliseconds(1000)), std::nullopt);
  EXPECT_EQ(stores.writes(), 1u);
  EXPECT_EQ(ordered_json::parse(Read(folder_ / "application.json")),
            ordered_json::parse(R"({"knownTags": [49]})"));
  // A written store has no deadline, so later calls do not write it again.
  stores.WriteDue(last + milliseconds(5000));
  EXPECT_EQ(stores.writes(), 1u);
}

TEST_F(KeyValueStoreTest, ValuesComeBackAfterSaveCloseAndExit) {
  {
    KeyValueStores stores = Manual();
    const auto app = stores.Load("application.json", milliseconds(1000)).value();
    const auto project = stores.Load("3f2504e0-4f89-41d3-9a0c-0305e82c3301", milliseconds(500)).value();
    EXPECT_NE(app.rid, project.rid);
    EXPECT_EQ(stores.Load("application.json", milliseconds(1000))->rid, app.rid);
    // This braced list becomes an object because it holds a pair with a text key; {"roof"} below
    // becomes a list of one text.
    ASSERT_TRUE(stores.Set(app.rid, "settings", {{"language", "de"}}).has_value());
    ASSERT_TRUE(stores.Save(app.rid).has_value());
    ASSERT_TRUE(stores.Set(app.rid, "knownTags", {"roof"}).has_value());
    ASSERT_TRUE(stores.Set(project.rid, "p", {{"projectName", "Quarry"}}).has_value());
    ASSERT_TRUE(stores.Close(project.rid).has_value());
    EXPECT_FALSE(stores.Get(project.rid, "p").has_value());  // closed
    // The application store changed again after its Save and the clock has not moved, so only this
    // call brings "knownTags" to disk.
    stores.SaveAll();
    // One write each from Save, Close and SaveAll. The closed project store is no longer there for
    // SaveAll to write.
    EXPECT_EQ(stores.writes(), 3u);
  }
  KeyValueStores again = Manual();
  const auto app = again.Load("application.json", milliseconds(1000)).value();
  EXPECT_EQ(again.Get(app.rid, "settings").value(), ordered_json({{"language", "de"}}));
  EXPECT_EQ(again.Get(app.rid, "knownTags").value(), ordered_json({"roof"}));
  EXPECT_EQ(again.Get(app.rid, "missing").value(), std::nullopt);
  const auto project = again.Load("3f2504e0-4f89-41d3-9a0c-0305e82c3301", milliseconds(500)).value();
  EXPECT_EQ(again.Get(project.rid, "p").value(), ordered_json({{"projectName", "Quarry"}}));
}

TEST_F(KeyValueStoreTest, NamesThatCouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Besides separators and dot names, the refused cases cover a backslash, a space and letters
  // outside ASCII.
  const Case cases[] = {
      {"application.json", true}, {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"a_b-c.d", true},          {"../evil", false},
      {"..", false},              {".", false},
      {"", false},                {"a/b", false},
      {"/tmp/evil", false},       {"evil\\..", false},
      {"x y", false},             {"caf\xc3\xa9", false},
  };
  KeyValueStores stores = Manual();
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainStoreName(c.name), c.plain) << c.name;
    auto loaded = stores.Load(c.name, milliseconds(0));
    // Load must agree with IsPlainStoreName, and an accepted name goes on to write a real file for
    // the checks below.
    EXPECT_EQ(loaded.has_value(), c.plain) << c.name;
    if (!loaded) continue;
    ASSERT_TRUE(stores.Set(loaded->rid, "k", 1).has_value());
    ASSERT_TRUE(stores.Close(loaded->rid).has_value());
  }
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "evil"));
  // The walk starts two levels above the store folder, so a file that landed beside or above it,
  // yet under root_, would be found.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), folder_) << entry.path();
    }
  }
}

TEST_F(KeyValueStoreTest, AFileThatHoldsNoObjectIsSetAside) {
  // The three texts are no JSON at all, valid JSON of the wrong kind, and an object cut off in the
  // middle.
  for (const std::string text : {"not json", "[1, 2]", "{\"cut\": "}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // reads it.
    std::ofstream(folder_ / "application.json", std::ios::binary) << text;
    KeyValueStores stores = Manual();
    auto loaded = stores.Load("application.json", milliseconds(0));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->set_aside.has_value()) << text;
    EXPECT_EQ(loaded->set_aside->parent_path(), folder_);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(loaded->set_aside->filename().string().rfind("application.json.unreadable-", 0), 0u);
    EXPECT_EQ(Read(*loaded->set_aside), text);
    EXPECT_FALSE(fs::exists(folder_ / "application.json"));
    EXPECT_EQ(stores.Get(loaded->rid, "projectList").value(), std::nullopt);
    // The time in the name counts whole seconds, so the next round may need the same name.
    fs::remove(*loaded->set_aside);
  }
}

TEST_F(KeyValueStoreTest, TheBackgroundThreadWritesWhenDue) {
  KeyValueStores stores(folder_, /*background=*/true);
  const auto loaded = stores.Load("application.json", milliseconds(20)).value();
  ASSERT_TRUE(stores.Set(loaded.rid, "knownTags", {"a"}).has_value());
  // Polls every 10 ms for up to 5 s, so a slow machine does not fail the 20 ms delay.
  for (int i = 0; i < 500 && stores.writes() == 0; ++i) ::usleep(10000);
  EXPECT_EQ(stores.writes(), 1u);
  EXPECT_EQ(ordered_json::parse(Read(folder_ / "application.json")),
            ordered_json::parse(R"({"knownTags": ["a"]})"));
}

TEST_F(KeyValueStoreTest, AKillDuringAWriteLeavesTheOldFileWhole) {
  const std::string old_text = "{\"knownTags\": [\"old\"]}";
  std::ofstream(folder_ / "application.json", std::ios::binary) << old_text;
  // The child reports through this pipe after its first Set and just before its first Save, so the
  // kill cannot come before the writing is about to begin.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    KeyValueStores stores(folder_, /*background=*/false);
    const auto loaded = stores.Load("application.json", milliseconds(0)).value();
    // Large values, so that a kill usually lands inside a write.
    const std::string big(4 << 20, 'x');
    bool told = false;
    // The loop never ends by itself; the child saves again and again until the parent kills it.
    for (int round = 0;; ++round) {
      (void)stores.Set(loaded.rid, "knownTags", ordered_json::array({big, round}));
      if (!told) {
        (void)!::write(ready[1], "r", 1);
        told = true;
      }
      (void)stores.Save(loaded.rid);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. With the parent's writing end closed, a child that died early
  // gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is gone once this returns, so nothing writes while the file is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string text = Read(folder_ / "application.json");
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  ASSERT_TRUE(parsed.is_object());
  // Either outcome is allowed: the old text untouched, or a complete new object whose first
  // element has all 4194304 characters.
  if (text != old_text) {
    EXPECT_EQ(parsed["knownTags"][0].get<std::string>().size(), 4u << 20);
  }
}

}  // namespace
}  // namespace platform::webview
