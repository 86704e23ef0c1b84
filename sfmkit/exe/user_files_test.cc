// Commands given files and folders of the user's that are not theirs to
// write: an output folder full of other files (and a folder named like a
// staging folder beside it), and a database path that holds an empty file,
// an empty SQLite database or another program's database. Every refusal
// exits 1 with a message naming the path, and leaves every file byte for
// byte as it was.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::Snapshot;
using testing::HasSubstr;

struct Case {
  std::vector<std::string> args;
  std::string message;
};

// Runs `sql` on a new SQLite file at `path`.
void MakeSqliteFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A scratch tree with the user's folders (each with a sentinel file), a
// model, a stream manifest over three blocks, and database files that are
// not feature databases.
class UserFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string folder : {"photos", "photos.tmp", "blocks_out.tmp"}) {
      fs::create_directories(Path(folder));
      exe_test::WriteFile(Path(folder + "/sentinel.txt"), "the user's own file\n");
    }
    exe_test::WriteModel(exe_test::MakeGridModel(3, 3, 1.0, 3), root_, "model");

    exe_test::WriteFile(Path("blocks.json"), splat_test::kThreeBlocksJson);
    std::map<std::pair<int32_t, int32_t>, fs::path> tiles;
    for (int b = 0; b < 3; ++b) tiles[{0, b}] = Path("tile" + std::to_string(b) + ".ply");
    splat_test::WriteStreamManifest(Path("manifest.json"), Path("blocks.json"), 0, 1, tiles);

    exe_test::WriteFile(Path("zero.db"), "");
    MakeSqliteFile(Path("empty_sqlite.db"), "PRAGMA user_version = 5; VACUUM;");
    MakeSqliteFile(Path("other.db"),
                   "CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT);"
                   "INSERT INTO photos (name) VALUES ('a.jpg');");
    exe_test::WriteFile(Path("notes.db"), "not a database\n");
    // The engine's tables stamped with a version no engine has written.
    Database(Path("newer.db")).Close();
    MakeSqliteFile(Path("newer.db"), "PRAGMA user_version = 99999;");
  }

  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  void ExpectRefused(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& arg : c.args) line += arg + " ";
      SCOPED_TRACE(line);
      const std::map<std::string, std::string> before = Snapshot(root_);
      const RunResult r = RunQuendar(c.args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.message));
      EXPECT_EQ(Snapshot(root_), before);
    }
  }

  exe_test::ScratchDir scratch_{"user_files"};
  fs::path root_ = scratch_.path();
};

// A build or a split replaces only a folder it wrote itself; the folder
// beside the output named like the old staging folder is never touched.
TEST_F(UserFilesTest, OutputFoldersOfTheUserAreNotReplaced) {
  const auto build = [&](const std::string& output) {
    return std::vector<std::string>{"ply_to_streamed_sog", "--mode", "build", "--input_manifest",
                                    Path("manifest.json"), "--output_path", output};
  };
  const auto split = [&](const std::string& output) {
    return std::vector<std::string>{"splat_block_splitter", "--input_path", Path("model"),
                                    "--output_path", output, "--partition_frame", "enu"};
  };
  const std::string not_stream = " is not empty and holds no lod-meta.json";
  const std::string not_blocks = " is not empty and holds no blocks.json";
  exe_test::WriteFile(Path("photos/lod-meta.json"), "{}");
  fs::create_directories(Path("blocks_like/0"));
  exe_test::WriteFile(Path("blocks_like/blocks.json"), "{}");
  exe_test::WriteFile(Path("blocks_like/0/cameras.bin"), "");
  exe_test::WriteFile(Path("blocks_like/0/thumbnail.jpg"), "the user's");
  ExpectRefused({
      {build(Path("photos.tmp")), "output_path \"" + Path("photos.tmp") + "\"" + not_stream},
      {build(Path("photos")),
       "output_path \"" + Path("photos") + "\" holds \"sentinel.txt\", which the stream does "
       "not write"},
      {split(Path("photos")), "output_path \"" + Path("photos") + "\"" + not_blocks},
      {split(Path("blocks_out.tmp")), not_blocks},
      {split(Path("blocks_like")),
       "holds \"0/thumbnail.jpg\", which the blocks does not write"},
  });
  // A successful split writes its folder and leaves the sibling alone.
  const std::map<std::string, std::string> sibling = Snapshot(Path("blocks_out.tmp"));
  const RunResult r = RunQuendar(split(Path("blocks_out")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(Path("blocks_out/blocks.json")));
  EXPECT_EQ(Snapshot(Path("blocks_out.tmp")), sibling);
}

// The commands that write the feature database refuse a file that is not
// one, say what it is, and leave it as it was.
TEST_F(UserFilesTest, FilesThatAreNotFeatureDatabasesAreNotWritten) {
  const auto creator = [&](const std::string& db) {
    return std::vector<std::string>{"database_creator", "--database_path", db};
  };
  const auto mapper = [&](const std::string& db) {
    return std::vector<std::string>{"dorvik_mapper", "--database_path", db, "--image_path",
                                    Path("photos"), "--output_path", Path("photos")};
  };
  const auto tree_builder = [&](const std::string& db) {
    return std::vector<std::string>{"vocab_tree_builder", "--database_path", db,
                                    "--vocab_tree_path", Path("tree.bin")};
  };
  const auto tree_matcher = [&](const std::string& db) {
    return std::vector<std::string>{"vocab_tree_matcher", "--database_path", db,
                                    "--VocabTreeMatching.vocab_tree_path", Path("tree.bin")};
  };
  const auto named = [&](const std::string& name) {
    return "The database path \"" + Path(name) + "\" is ";
  };
  std::vector<Case> cases;
  using Command = std::function<std::vector<std::string>(const std::string&)>;
  for (const Command& command : std::vector<Command>{creator, mapper, tree_builder, tree_matcher}) {
    cases.push_back({command(Path("zero.db")),
                     named("zero.db") + "an empty file (0 bytes), not a feature database"});
    cases.push_back({command(Path("empty_sqlite.db")),
                     named("empty_sqlite.db") + "an SQLite database without tables"});
    cases.push_back({command(Path("other.db")),
                     named("other.db") + "an SQLite database of another program, not a feature "
                                         "database (it has no table cameras, images, keypoints, "
                                         "descriptors, matches, two_view_geometries)"});
  }
  cases.push_back({creator(Path("notes.db")), named("notes.db") + "not an SQLite database file"});
  cases.push_back(
      {creator(Path("newer.db")), named("newer.db") + "an SQLite database with user_version 99999"});
  cases.push_back({creator(Path("photos")), "Check failed: !ExistsDir(*database_path)"});
  ExpectRefused(cases);

  // A new path gets a new database, and an existing one opens again.
  ASSERT_EQ(RunQuendar(creator(Path("new.db"))).status, 0);
  const RunResult again = RunQuendar(creator(Path("new.db")));
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace sfmkit
