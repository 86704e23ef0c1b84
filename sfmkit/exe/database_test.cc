/*
 * Runs the database commands on scratch files and checks both their exit status and what they
 * leave on disk. A helper fills a database so that each expected table has rows, and row counts
 * taken before and after a run show which tables a command touched. Table names are read through
 * SQLite directly, while the other contents are read through the Database class. Databases opened
 * by the tests are closed by scope before a command works on the same file.
 */
#include "sfmkit/exe/database.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ScratchDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;

// The full set of tables that the creator must produce. A table added to the schema has to be
// added here, and FillDatabase has to give it rows, or the creator and cleaner tests fail.
const std::vector<std::string> kTables = {
    "cameras",  "descriptors", "frame_data", "frames", "images", "keypoints",
    "matches",  "pose_priors", "rig_sensors", "rigs",  "two_view_geometries"};

std::set<std::string> TableNames(const fs::path& path) {
  sqlite3* db = nullptr;
  // Read-only mode neither creates a missing file nor adds tables, so the result shows what the
  // command itself made. The query leaves out SQLite's internal tables.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::set<std::string> names;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'sqlite_%';",
                     -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite's text pointer is valid only until the next step, so the name is copied into a string
    // here.
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return names;
}

// Returns a map from table to row count, so two snapshots can be compared as a whole. The database
// is closed when the function returns, before a command opens the same file.
std::map<std::string, int64_t> RowCounts(const fs::path& path) {
  Database database(path);
  std::map<std::string, int64_t> counts;
  for (const std::string& table : kTables) counts[table] = database.CountRows(table);
  return counts;
}

// Images with keypoints, descriptors and priors on one camera, a two-camera
// rig with a frame for the first image, and matches with a two-view geometry between
// each pair of neighbours.
void FillDatabase(const fs::path& path, const std::vector<std::string>& names) {
  // Needs at least one name, as the frame uses the first image, and at least two for any matches
  // to be written. Three names give 3 images, 2 cameras, 1 rig, 1 frame and 2 matched pairs.
  Database database(path);
  const camera_t camera_id = database.WriteCamera(
      Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 640, 480));
  std::vector<image_t> image_ids;
  for (const std::string& name : names) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id);
    const image_t image_id = database.WriteImage(image);
    image_ids.push_back(image_id);
    // Three keypoints go with three descriptor rows, and the match indices further down stay
    // between 0 and 2 to fit them.
    database.WriteKeypoints(image_id, FeatureKeypoints(3));
    database.WriteDescriptors(image_id, FeatureDescriptors::Zero(3, 128));
    PosePrior prior;
    prior.position = Eigen::Vector3d(1, 2, 3);
    prior.coordinate_system = PosePrior::CARTESIAN;
    database.WritePosePrior(image_id, prior);
  }
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
  // No image uses this camera. It gives the rig a sensor besides its reference one and brings the
  // cameras to two per database, which the merger test's expected numbers rely on.
  const camera_t second_camera_id = database.WriteCamera(
      Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 100, 640, 480));
  rig.AddSensor(sensor_t(SensorType::CAMERA, second_camera_id));
  const rig_t rig_id = database.WriteRig(rig);
  Frame frame;
  frame.SetRigId(rig_id);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), image_ids[0]));
  database.WriteFrame(frame);
  // Pairs each image with the one before it, so a, b and c give the pairs a-b and b-c but not a-c.
  for (size_t i = 1; i < image_ids.size(); ++i) {
    database.WriteMatches(image_ids[i - 1], image_ids[i], FeatureMatches{{0, 1}, {1, 2}});
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::CALIBRATED;
    geometry.inlier_matches = {{0, 1}};
    database.WriteTwoViewGeometry(image_ids[i - 1], image_ids[i], geometry);
  }
}

TEST(DatabaseFileSize, FileAndWalSideFile) {
  const ScratchDir scratch("db_size");
  const fs::path dir = scratch.path();
  EXPECT_EQ(DatabaseFileSize(dir / "none.db"), 0u);
  exe_test::WriteFile(dir / "a.db", "12345");
  EXPECT_EQ(DatabaseFileSize(dir / "a.db"), 5u);
  exe_test::WriteFile(dir / "a.db-wal", "123");
  EXPECT_EQ(DatabaseFileSize(dir / "a.db"), 8u);
}

// The command runs twice on one path: first it makes the schema in a new file, then it meets a
// filled database and must leave the row counts as they are.
TEST(DatabaseCreator, MakesTheSchemaAndKeepsAnExistingDatabase) {
  const ScratchDir scratch("db_creator");
  const fs::path dir = scratch.path();
  const fs::path path = dir / "database.db";
  RunResult r = RunQuendar({"database_creator", "--database_path", path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> expected(kTables.begin(), kTables.end());
  EXPECT_EQ(TableNames(path), expected);

  FillDatabase(path, {"a.jpg", "b.jpg"});
  const auto before = RowCounts(path);
  r = RunQuendar({"database_creator", "--database_path", path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowCounts(path), before);
}

// Goes through the cleanup types, some in mixed case, each on a freshly filled database of its
// own. Tables listed in `emptied` must end at 0 rows and the others must keep their count, so
// clearing too much fails just like clearing too little. For "Images" the list includes keypoints,
// descriptors and pose priors, which go together with their images.
TEST(DatabaseCleaner, EachTypeEmptiesItsTables) {
  const ScratchDir scratch("db_cleaner");
  const fs::path dir = scratch.path();
  struct Case {
    std::string type;
    std::set<std::string> emptied;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {"all", {kTables.begin(), kTables.end()}, "Clearing all tables"},
      {"Images",
       {"images", "keypoints", "descriptors", "pose_priors", "matches", "two_view_geometries"},
       "Clearing Images and all dependent tables"},
      {"features", {"descriptors", "keypoints", "two_view_geometries", "matches"},
       "Clearing image features and matches"},
      {"MATCHES", {"two_view_geometries", "matches"}, "Clearing image matches"},
      {"descriptors", {"descriptors"}, "Clearing feature descriptors"},
      {"raw_matches", {"matches"}, "Clearing raw matches (keeping two-view geometries)"},
      {"Post_SfM", {"descriptors", "matches"},
       "Clearing feature descriptors and raw matches (keeping cameras, images, keypoints and "
       "two-view geometries)"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (c.type + ".db");
    FillDatabase(path, {"a.jpg", "b.jpg", "c.jpg"});
    const auto before = RowCounts(path);
    const RunResult r =
        RunQuendar({"database_cleaner", "--type", c.type, "--database_path", path.string()});
    ASSERT_EQ(r.status, 0) << c.type << r.err;
    EXPECT_TRUE(Contains(r.err, "Clearing database")) << r.err;
    // The line breaks around the heading demand that it fills a line of its own, so a longer
    // heading that merely contains it does not pass.
    EXPECT_TRUE(Contains(r.err, "\n" + c.heading + "\n")) << c.type;
    EXPECT_TRUE(Contains(r.err, "=> Database: ")) << r.err;
    const auto after = RowCounts(path);
    for (const std::string& table : kTables) {
      // Without rows beforehand, the check for an emptied table would pass even if the command had
      // done nothing.
      ASSERT_GT(before.at(table), 0) << table;
      if (c.emptied.count(table) > 0) {
        EXPECT_EQ(after.at(table), 0) << c.type << " " << table;
      } else {
        EXPECT_EQ(after.at(table), before.at(table)) << c.type << " " << table;
      }
    }
  }
}

TEST(DatabaseCleaner, RefusesBeforeTouchingAnyFile) {
  const ScratchDir scratch("db_cleaner_refusals");
  const fs::path dir = scratch.path();
  const fs::path path = dir / "database.db";
  FillDatabase(path, {"a.jpg", "b.jpg"});
  const auto before = RowCounts(path);
  // Read after RowCounts has opened and closed the database, so a change made by that opening is
  // not blamed on the command. For the same reason the bytes are compared below before the rows
  // are counted again.
  const std::string bytes = ReadFile(path);
  RunResult r = RunQuendar({"database_cleaner", "--type", "everything", "--database_path",
                            path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid cleanup type; no changes in database")) << r.err;
  EXPECT_FALSE(Contains(r.err, "=> Database: "));
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(RowCounts(path), before);

  // "all" is a valid type and is stopped by the missing file, while "nope" is stopped earlier by
  // its name. In neither case may a database appear at the path.
  for (const std::string type : {"all", "nope"}) {
    r = RunQuendar({"database_cleaner", "--type", type, "--database_path",
                    (dir / "missing.db").string()});
    EXPECT_EQ(r.status, 1) << type;
    EXPECT_FALSE(fs::exists(dir / "missing.db")) << type;
  }
  // Leaves out the required --type, so parsing itself fails.
  r = RunQuendar({"database_cleaner", "--database_path", path.string()});
  EXPECT_EQ(r.status, 1);
}

// Both inputs number their rows from 1, so the second one's ids have to move up. It has two images
// and two cameras after the first one's two: c.jpg becomes image 3 and d.jpg image 4, and their
// camera 1 becomes camera 3.
TEST(DatabaseMerger, RenumbersIdsAndRefusesAnExistingOutput) {
  const ScratchDir scratch("db_merger");
  const fs::path dir = scratch.path();
  FillDatabase(dir / "1.db", {"a.jpg", "b.jpg"});
  FillDatabase(dir / "2.db", {"c.jpg", "d.jpg"});
  RunResult r = RunQuendar({"database_merger", "--database_path1", (dir / "1.db").string(),
                            "--database_path2", (dir / "2.db").string(),
                            "--merged_database_path", (dir / "merged.db").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Database merged(dir / "merged.db");
    EXPECT_EQ(merged.NumImages(), 4);
    EXPECT_EQ(merged.CountRows("cameras"), 4);
    const std::optional<Image> c = merged.ReadImageWithName("c.jpg");
    const std::optional<Image> d = merged.ReadImageWithName("d.jpg");
    ASSERT_TRUE(c && d);
    EXPECT_EQ(c->ImageId(), 3u);
    EXPECT_EQ(d->ImageId(), 4u);
    EXPECT_EQ(c->CameraId(), 3u);
    // The pair 1-2 of the second input must follow its images to 3-4. No pair may link images 2
    // and 3, which come from different inputs.
    EXPECT_TRUE(merged.ExistsMatches(3, 4));
    EXPECT_TRUE(merged.ExistsTwoViewGeometry(1, 2));
    EXPECT_FALSE(merged.ExistsMatches(2, 3));
  }

  // The scope above has closed the merged database, so these bytes are its settled content, and
  // the refused second run must not change them.
  const std::string before = ReadFile(dir / "merged.db");
  r = RunQuendar({"database_merger", "--database_path1", (dir / "1.db").string(),
                  "--database_path2", (dir / "2.db").string(), "--merged_database_path",
                  (dir / "merged.db").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Merged database file must not exist.")) << r.err;
  EXPECT_EQ(ReadFile(dir / "merged.db"), before);
}

// Two folders with the same three file names, each with its own camera, should become one rig of
// two sensors and three frames, where a frame joins the images whose names are equal after the
// prefix.
TEST(RigConfigurator, GroupsTwoFoldersIntoFrames) {
  const ScratchDir scratch("rig_configurator");
  const fs::path dir = scratch.path();
  const fs::path path = dir / "database.db";
  {
    // The scope closes the database before the command opens the same file.
    Database database(path);
    for (const std::string folder : {"left/", "right/"}) {
      const camera_t camera_id = database.WriteCamera(
          Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 100, 64, 48));
      for (const std::string name : {"0001.jpg", "0002.jpg", "0003.jpg"}) {
        Image image;
        image.SetName(folder + name);
        image.SetCameraId(camera_id);
        database.WriteImage(image);
      }
    }
  }
  exe_test::WriteFile(dir / "rig.json", R"json([
    {"cameras": [
      {"image_prefix": "left/", "ref_sensor": true},
      {"image_prefix": "right/"}
    ]}
  ])json");
  const RunResult r = RunQuendar({"rig_configurator", "--database_path", path.string(),
                                  "--rig_config_path", (dir / "rig.json").string(),
                                  "--output_path", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Database database(path);
  const std::vector<Rig> rigs = database.ReadAllRigs();
  ASSERT_EQ(rigs.size(), 1u);
  EXPECT_EQ(rigs[0].NumSensors(), 2u);
  const std::vector<Frame> frames = database.ReadAllFrames();
  ASSERT_EQ(frames.size(), 3u);
  // Sets of names make the comparison independent of the order of frames, of the images within a
  // frame, and of the ids the database handed out.
  std::set<std::set<std::string>> groups;
  for (const Frame& frame : frames) {
    std::set<std::string> names;
    for (const data_t& data_id : frame.DataIds()) {
      // A data id holds the image's id, so the name is looked up in the database.
      names.insert(database.ReadImage(static_cast<image_t>(data_id.id)).Name());
    }
    groups.insert(names);
  }
  const std::set<std::set<std::string>> expected = {{"left/0001.jpg", "right/0001.jpg"},
                                                    {"left/0002.jpg", "right/0002.jpg"},
                                                    {"left/0003.jpg", "right/0003.jpg"}};
  EXPECT_EQ(groups, expected);
  // Without a model nothing is written to `output_path`.
  EXPECT_FALSE(fs::exists(dir / "cameras.bin"));
}

}  // namespace
}  // namespace sfmkit
