/*
 * Runs the read-only SQL service against real SQLite files in a scratch folder made fresh for each
 * test. The fixture writes the databases through SQLite's own writable connection; the tests then
 * read them through Load, Select and Close, passing on the id that Load returns. One test follows
 * a connection from its address to its rows and its end, the other collects refusals and finally
 * compares the file's bytes with those read before the first Load.
 */
#include "platform/webview/sql_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// gtest destroys the fixture after TearDown, so a connection left open by a failed assertion is
// still held by `databases_` while its folder is removed. POSIX allows removing a file that is
// open.
class SqlDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name plus process id keeps the two tests, and test runs going on at the same time, out
    // of each other's folders.
    dir_ = fs::temp_directory_path() /
           (std::string("sql_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A database with two images and a keypoint blob of three bytes.
  fs::path MakeDatabase(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path path = folder / "database.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The second keypoints row holds NULL instead of a blob, so the tests can tell an absent blob
    // from an encoded one.
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT);"
                           "INSERT INTO images VALUES (1, 'a.jpg'), (2, 'b.jpg');"
                           "CREATE TABLE keypoints (image_id INTEGER, rows INTEGER, data BLOB);"
                           "INSERT INTO keypoints VALUES (1, 2, x'010203'), (2, 0, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    return path;
  }
  static std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string Url(const fs::path& path) { return "sqlite:" + path.string() + "?mode=ro"; }

  fs::path dir_;
  SqlDatabases databases_;
};

TEST_F(SqlDatabasesTest, ReadsRowsKeyedByColumnWithBoundParameters) {
  auto db = databases_.Load(Url(MakeDatabase(dir_ / "recon")));
  ASSERT_TRUE(db) << db.error();
  auto rows = databases_.Select(*db, "SELECT image_id, name FROM images ORDER BY image_id", json::array());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, json::parse(R"([{"image_id":1,"name":"a.jpg"},{"image_id":2,"name":"b.jpg"}])"));

  // A text that would end the statement is only a value.
  rows = databases_.Select(*db, "SELECT name FROM images WHERE name = $1", json{"a.jpg' OR 1=1 --"});
  // With the quote kept inside the bound value, no name equals the whole text. Pasted into the
  // SQL, the "OR 1=1" would have returned both images.
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, json::array());

  // Braces around a single value build a JSON array, so json{1} is [1], one value for "$1".
  rows = databases_.Select(*db, "SELECT rows, data FROM keypoints WHERE image_id = $1 LIMIT 1", json{1});
  ASSERT_TRUE(rows) << rows.error();
  // The bytes 01 02 03 regroup into the 6-bit values 0, 16, 8 and 3, which Base64 writes as
  // "AQID".
  EXPECT_EQ(*rows, json::parse(R"([{"rows":2,"data":"AQID"}])"));
  rows = databases_.Select(*db, "SELECT data FROM keypoints WHERE image_id = $1", json{2});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, json::parse(R"([{"data":null}])"));

  EXPECT_TRUE(databases_.Close(*db));
  EXPECT_FALSE(databases_.Select(*db, "SELECT 1", json::array()));
  EXPECT_FALSE(databases_.Close(*db));
}

// Nothing outside input gives opens another file, writes, or reaches
// beyond plain reads; the file stays as it was.
TEST_F(SqlDatabasesTest, RefusesEverythingButReadsOfADatabaseFile) {
  const fs::path database = MakeDatabase(dir_ / "recon");
  // Everything after the "a" in this folder name looks like a query and a fragment, so an address
  // cut at the first "?" would point elsewhere.
  const fs::path odd = MakeDatabase(dir_ / "a?mode=rw#x");
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "notes.db") << "x";
  const std::string before = Bytes(database);

  struct Case {
    std::string url;
    bool opens;
  };
  // Each refused address departs from the accepted form in one respect, so a failure printed with
  // its URL points to the rule concerned.
  const Case opens[] = {
      {"sqlite:" + database.string(), false},
      {"sqlite:" + database.string() + "?mode=rwc", false},
      {"sqlite:" + database.string() + "?mode=ro&immutable=0", false},
      {"file:" + database.string() + "?mode=ro", false},
      {"sqlite:recon/database.db?mode=ro", false},
      {Url(dir_ / "other" / "notes.db"), false},
      {Url(dir_ / "recon" / ".." / "recon" / "database.db"), false},
      {Url(dir_ / "missing" / "database.db"), false},
      {Url(dir_ / "recon"), false},
      {Url(odd), true},
      {Url(database), true},
  };
  for (const Case& c : opens) {
    auto db = databases_.Load(c.url);
    EXPECT_EQ(db.has_value(), c.opens) << c.url;
    if (db) {
      EXPECT_TRUE(databases_.Close(*db));
    }
  }
  // The folder with "?" and "#" is opened as that very path.
  auto db = databases_.Load(Url(odd));
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(databases_.Select(*db, "SELECT count(*) AS n FROM images", json::array()).value(),
            json::parse(R"([{"n":2}])"));

  // Only the id is overwritten here; the connection to the odd folder stays open inside
  // `databases_` until the fixture goes.
  db = databases_.Load(Url(database));
  ASSERT_TRUE(db) << db.error();
  // Some of these begin as reads: "SELECT 1; DROP ..." is refused for the text after its first
  // statement, and load_extension is called from within a SELECT. The empty text holds no
  // statement at all.
  const std::string refused[] = {
      "INSERT INTO images VALUES (3, 'c.jpg')",
      "UPDATE images SET name = 'x'",
      "DELETE FROM images",
      "SELECT 1; DROP TABLE images",
      "DROP TABLE images",
      "CREATE TABLE t (x)",
      "ATTACH DATABASE '" + (dir_ / "other" / "notes.db").string() + "' AS other",
      "PRAGMA writable_schema=1",
      "PRAGMA query_only=0",
      "SELECT load_extension('/tmp/x.so')",
      "BEGIN",
      "VACUUM INTO '" + (dir_ / "copy.db").string() + "'",
      "",
  };
  for (const std::string& sql : refused) {
    EXPECT_FALSE(databases_.Select(*db, sql, json::array())) << sql;
  }
  // Parameters: the count must match and only plain values bind.
  EXPECT_FALSE(databases_.Select(*db, "SELECT name FROM images WHERE image_id = $1", json::array()));
  // The count is right this time, one value for "$1", so the refusal can come only from the
  // object's type.
  EXPECT_FALSE(databases_.Select(*db, "SELECT name FROM images WHERE image_id = $1",
                                 json::array({json::object()})));
  // A plain read still succeeds, so the refusals above left the connection usable.
  EXPECT_TRUE(databases_.Select(*db, "SELECT name FROM images", json::array()));
  EXPECT_TRUE(databases_.Close(*db));
  EXPECT_EQ(Bytes(database), before);
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));
}

}  // namespace
}  // namespace platform::webview
