/*
 * Tests the SQLite-backed feature database through its own interface and, beside it, through a
 * RawConnection to the same file. The raw connection plants rows that Database itself would not
 * write and shows what is really stored. Image pairs run through many tests: a pair has one row,
 * kept from the smaller image id to the larger, and its data are turned round for a caller who
 * names the images the other way. Later tests cover transactions, checkpoints and compaction, and
 * the last group merges two filled databases into a third.
 */
#include "sfmkit/scene/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "sfmkit/scene/database_test_utils.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using database_testing::RawConnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Gives Database and RawConnection one common path, so that both open the same file.
class DatabaseTest : public testutil::ScratchDirTest {
 protected:
  std::filesystem::path DbPath() const { return Path("database.db"); }
};

// The camera has no id of its own; the database hands one out when it is written, starting at 1 in
// a new file.
Camera MakeCamera(CameraModelId model_id = CameraModelId::kSimpleRadial) {
  Camera camera = Camera::CreateFromModelId(kInvalidCameraId, model_id, 100, 640, 480);
  return camera;
}

// Leaves the image id unset, since WriteImage assigns it. The camera has to be in the database
// before the image is written.
Image MakeImage(const std::string& name, camera_t camera_id) {
  Image image;
  image.SetName(name);
  image.SetCameraId(camera_id);
  return image;
}

using testutil::AnyThrownMessage;

TEST_F(DatabaseTest, NewFileHasSchemaIndicesAndVersionAndReopenKeepsThem) {
  { Database database(DbPath()); }
  // Pass 0 looks at a newly made file. It then sets the version back to 1 and reopens the file, so
  // pass 1 shows that opening stamps the version again and leaves tables and indices as they were.
  for (int pass = 0; pass < 2; ++pass) {
    RawConnection raw(DbPath());
    // Ordering by rowid lists the tables as they were created, so the creation order is checked
    // along with the names. SQLite keeps names beginning with "sqlite_" for its own tables.
    EXPECT_THAT(
        raw.Column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                   "LIKE 'sqlite_%' ORDER BY rowid;"),
        ElementsAre("rigs", "rig_sensors", "cameras", "frames", "frame_data", "images",
                    "pose_priors", "keypoints", "descriptors", "matches", "two_view_geometries"));
    // The query sets no order, hence the unordered comparison. The filter leaves out the indices
    // SQLite makes by itself for UNIQUE columns.
    EXPECT_THAT(raw.Column("SELECT name FROM sqlite_master WHERE type='index' AND name NOT "
                           "LIKE 'sqlite_%';"),
                UnorderedElementsAre("rig_ref_sensor_assignment", "rig_sensor_assignment",
                                     "frame_sensor_assignment", "index_name"));
    EXPECT_EQ(raw.Int("PRAGMA user_version;"), 3900);
    // WAL mode is recorded in the file, which is why another connection sees it.
    EXPECT_EQ(raw.Column("PRAGMA journal_mode;")[0], "wal");
    // The raw INSERT statements in other tests name no columns, so they rely on this column order.
    EXPECT_THAT(
        raw.Column("SELECT name FROM pragma_table_info('two_view_geometries');"),
        ElementsAre("pair_id", "rows", "cols", "data", "config", "F", "E", "H", "qvec", "tvec"));
    if (pass == 0) {
      raw.Exec("PRAGMA user_version = 1;");
      Database reopened(DbPath());
    }
  }
}

// Builds a file with an old schema by hand, opens it with Database, and checks both the changed
// tables and the old rows read through the new schema.
TEST_F(DatabaseTest, MigratesOlderSchema) {
  {
    // The schema of an older version: the verified pairs still live in
    // "inlier_matches" without geometry, cameras have no prior parameters and
    // pose priors have no covariance.
    RawConnection raw(DbPath());
    ASSERT_EQ(raw.Exec("CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY AUTOINCREMENT NOT "
                       "NULL, model INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER "
                       "NOT NULL, params BLOB, prior_focal_length INTEGER NOT NULL);"
                       "CREATE TABLE images(image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT "
                       "NULL, name TEXT NOT NULL UNIQUE, camera_id INTEGER NOT NULL);"
                       "CREATE TABLE pose_priors(image_id INTEGER PRIMARY KEY NOT NULL, "
                       "position BLOB, coordinate_system INTEGER NOT NULL);"
                       "CREATE TABLE inlier_matches(pair_id INTEGER PRIMARY KEY NOT NULL, rows "
                       "INTEGER NOT NULL, cols INTEGER NOT NULL, data BLOB, config INTEGER NOT "
                       "NULL);"),
              SQLITE_OK);
    // Four doubles, 32 bytes, as the camera model of this row needs.
    const double params[4] = {100, 320, 240, 0};
    ASSERT_EQ(raw.ExecWithBlob("INSERT INTO cameras VALUES(1, 2, 640, 480, ?, 0);", params,
                               sizeof(params)),
              SQLITE_DONE);
    ASSERT_EQ(raw.Exec("INSERT INTO images VALUES(1, 'a.jpg', 1);"
                       "INSERT INTO images VALUES(2, 'b.jpg', 1);"),
              SQLITE_OK);
    const double position[3] = {1, 2, 3};
    ASSERT_EQ(
        raw.ExecWithBlob("INSERT INTO pose_priors VALUES(1, ?, 1);", position, sizeof(position)),
        SQLITE_DONE);
    // One match, (4, 5), stored as one row of two 32-bit indices, in line with the 1 and 2 given
    // for rows and cols.
    const uint32_t inliers[2] = {4, 5};
    ASSERT_EQ(raw.ExecWithBlob("INSERT INTO inlier_matches VALUES(" +
                                   std::to_string(ImagePairToPairId(1, 2)) + ", 1, 2, ?, 2);",
                               inliers, sizeof(inliers)),
              SQLITE_DONE);
  }

  // Opening is what runs the migration; the raw connection comes second and sees the result.
  Database database(DbPath());
  RawConnection raw(DbPath());
  EXPECT_TRUE(raw.Column("SELECT name FROM sqlite_master WHERE name='inlier_matches';").empty());
  // The old row moved over with its inliers, and the geometry columns it never had are NULL.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM two_view_geometries WHERE F IS NULL AND E IS NULL AND "
                    "H IS NULL AND qvec IS NULL AND tvec IS NULL;"),
            1);
  // Old priors get a covariance blob of nine doubles, 9 * 8 = 72 bytes, instead of NULL.
  EXPECT_EQ(raw.Int("SELECT length(position_covariance) FROM pose_priors;"), 72);
  EXPECT_EQ(raw.Int("PRAGMA user_version;"), 3900);

  const auto geometries = database.ReadAllTwoViewGeometries();
  ASSERT_EQ(geometries.size(), 1u);
  EXPECT_THAT(geometries[0].second.inlier_matches, ElementsAre(FeatureMatch(4, 5)));
  // A NULL matrix blob reads as a zero matrix.
  EXPECT_EQ(geometries[0].second.F, Eigen::Matrix3d::Zero());

  const PosePrior prior = database.ReadPosePrior(1);
  EXPECT_EQ(prior.position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(prior.coordinate_system, PosePrior::CARTESIAN);
  for (int i = 0; i < 9; ++i) {
    // NaN is unequal to itself, so the covariance entries are compared by their bits. The expected
    // pattern is the usual quiet NaN of a double.
    uint64_t bits;
    std::memcpy(&bits, prior.position_covariance.data() + i, sizeof(bits));
    EXPECT_EQ(bits, 0x7FF8000000000000ull);
  }
  // The column was added by the migration and is empty for old cameras, which reads as having no
  // prior.
  EXPECT_TRUE(database.ReadCamera(1).prior_params.empty());
}

// Files that are not feature databases are named for what they are and
// read without a change; new, current and older engine files pass.
TEST_F(DatabaseTest, FeatureDatabaseFileProblemSaysWhatTheFileIs) {
  // `make` creates whatever stands at the path, and `problem` is the part of the message that
  // follows the quoted path.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string problem;  // Empty: a feature database.
  };
  // Wraps SQL text as a file maker. The text is captured by value because the returned function
  // outlives the argument, and the connection closes on return, so the file is complete before it
  // is examined.
  const auto sql = [](const std::string& statements) {
    return [statements](const std::filesystem::path& path) {
      RawConnection raw(path);
      ASSERT_EQ(raw.Exec(statements), SQLITE_OK);
    };
  };
  // Five of the required tables. The pair geometry table is left out, so that a case can add it
  // under its old or its new name.
  const std::string engine_tables =
      "CREATE TABLE cameras(camera_id INTEGER); CREATE TABLE images(image_id INTEGER);"
      "CREATE TABLE keypoints(image_id INTEGER); CREATE TABLE descriptors(image_id INTEGER);"
      "CREATE TABLE matches(pair_id INTEGER);";
  // Either inlier_matches or two_view_geometries is accepted. The text file is shorter than the
  // 16-byte header of an SQLite file. The other program's file has a cameras table, so just the
  // five remaining names are listed as missing. A stamp of 3901 is one above the accepted 3900.
  const std::vector<Case> cases = {
      {"current", [](const std::filesystem::path& path) { Database(path).Close(); }, ""},
      {"older, unstamped, inlier_matches", sql(engine_tables + "CREATE TABLE inlier_matches(x);"),
       ""},
      {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       " is not a file"},
      {"0 bytes", [](const std::filesystem::path& path) { testutil::WriteFile(path, ""); },
       " is an empty file (0 bytes), not a feature database"},
      {"text", [](const std::filesystem::path& path) { testutil::WriteFile(path, "SQLite"); },
       " is not an SQLite database file, not a feature database"},
      {"no tables", sql("PRAGMA user_version = 1; VACUUM;"),
       " is an SQLite database without tables, not a feature database"},
      {"other program", sql("CREATE TABLE cameras(id); CREATE TABLE notes(text);"),
       " is an SQLite database of another program, not a feature database (it has no table "
       "images, keypoints, descriptors, matches, two_view_geometries)"},
      {"newer stamp", sql(engine_tables + "CREATE TABLE two_view_geometries(x);"
                                          "PRAGMA user_version = 3901;"),
       " is an SQLite database with user_version 3901, not a feature database of this version "
       "(3900 or older)"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // Files are named by index, because the case names contain spaces and commas.
    const std::filesystem::path path = Path("case" + std::to_string(k) + ".db");
    c.make(path);
    const bool is_file = std::filesystem::is_regular_file(path);
    // The bytes are kept for the comparison below; the folder case has none.
    const std::string before = is_file ? testutil::ReadFile(path) : "";
    const std::optional<std::string> problem = FeatureDatabaseFileProblem(path);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem.value_or("");
    } else {
      EXPECT_EQ(problem.value_or(""), "The database path \"" + path.string() + "\"" + c.problem)
          << c.name;
    }
    // The check must not alter the file, not even by migrating or stamping the older schema.
    if (is_file) {
      EXPECT_EQ(testutil::ReadFile(path), before) << c.name;
    }
    // Opening a WAL database in the ordinary way creates these two side files, so their absence
    // shows that the check leaves nothing next to the file.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm")) << c.name;
  }
}

// The id is the smaller image id times 2147483647 plus the larger one. For (1, 2) that is
// 2147483647 + 2 = 2147483649, and (2, 1) gives the same.
TEST(ImagePairIdTest, FollowsThePairTable) {
  struct Case {
    image_t image_id1;
    image_t image_id2;
    image_pair_t pair_id;
  };
  for (const Case& c :
       {Case{1, 2, 2147483649ull}, Case{2, 1, 2147483649ull}, Case{0, 2147483646, 2147483646ull},
        Case{0, 0, 0}, Case{5, 5, 2147483648ull * 5},
        Case{2147483646, 2147483645, 2147483645ull * 2147483647 + 2147483646}}) {
    SCOPED_TRACE(::testing::Message() << c.image_id1 << ", " << c.image_id2);
    EXPECT_EQ(ImagePairToPairId(c.image_id1, c.image_id2), c.pair_id);
    // Decoding returns the smaller id first, so the order the caller used is lost.
    const auto [first, second] = Database::PairIdToImagePair(c.pair_id);
    EXPECT_EQ(first, std::min(c.image_id1, c.image_id2));
    EXPECT_EQ(second, std::max(c.image_id1, c.image_id2));
  }
}

// Image ids have to stay below the multiplier 2147483647. The pair (0, 2147483647) would get the
// id 2147483647, which divides back into 1 and 0 instead.
TEST(ImagePairIdTest, RefusesTheLargestId) {
  EXPECT_THAT(AnyThrownMessage([] { ImagePairToPairId(2147483647, 0); }),
              HasSubstr("image_id1 < kMaxNumImages (2147483647 vs. 2147483647)"));
  EXPECT_THAT(AnyThrownMessage([] { ImagePairToPairId(0, 2147483647); }),
              HasSubstr("image_id2 < kMaxNumImages (2147483647 vs. 2147483647)"));
  EXPECT_THROW(ImagePairToPairId(kInvalidImageId, 1), std::invalid_argument);
  // Dividing this id by the multiplier gives 2147483647 as the first image, which the same limit
  // refuses.
  EXPECT_THAT(AnyThrownMessage([] { Database::PairIdToImagePair(2147483647ull * 2147483647); }),
              HasSubstr("image_id1 < kMaxNumImages (2147483647 vs. 2147483647)"));
}

// A row holds x and y, then nothing, a scale and an orientation, or the four entries of the affine
// shape.
TEST(KeypointBlobTest, ReadsEveryStoredWidth) {
  FeatureKeypointsBlob two(1, 2);
  two << 1, 2;
  // With two columns the shape is the identity.
  EXPECT_THAT(Database::ReadKeypointsBlob(two), ElementsAre(FeatureKeypoint(1, 2, 1, 0, 0, 1)));
  FeatureKeypointsBlob four(2, 4);
  // The second keypoint has scale 2 and a quarter turn, so its shape is 0, -2, 2, 0. The checks on
  // it allow 1e-6, since the cosine of a rounded pi / 2 is not exactly zero.
  four << 1, 2, 3, 0, 4, 5, 2, static_cast<float>(M_PI / 2);
  const FeatureKeypoints from_four = Database::ReadKeypointsBlob(four);
  EXPECT_EQ(from_four[0], FeatureKeypoint(1, 2, 3, 0, 0, 3));
  EXPECT_NEAR(from_four[1].a11, 0, 1e-6);
  EXPECT_NEAR(from_four[1].a12, -2, 1e-6);
  EXPECT_NEAR(from_four[1].a21, 2, 1e-6);
  FeatureKeypointsBlob six(1, 6);
  six << 1, 2, 3, 4, 5, 6;
  EXPECT_THAT(Database::ReadKeypointsBlob(six), ElementsAre(FeatureKeypoint(1, 2, 3, 4, 5, 6)));
  // For width 0 the blob has no rows either, so a blob without any shape is refused. An image
  // without keypoints is stored with 0 rows but 6 columns and does read back.
  for (const int cols : {0, 1, 3, 5, 7}) {
    EXPECT_THAT(AnyThrownMessage([cols] {
                  Database::ReadKeypointsBlob(FeatureKeypointsBlob::Zero(cols == 0 ? 0 : 1, cols));
                }),
                HasSubstr("Keypoint format not supported"))
        << cols;
  }
  // The scale is checked in the FeatureKeypoint constructor, whose message comes through
  // unchanged.
  FeatureKeypointsBlob negative_scale(1, 4);
  negative_scale << 1, 2, -1, 0;
  EXPECT_THAT(AnyThrownMessage([&] { Database::ReadKeypointsBlob(negative_scale); }),
              HasSubstr("scale >= 0.0"));
}

// Plants blobs whose byte count does not fit the stored rows and cols, and expects the readers to
// throw before using the data.
TEST_F(DatabaseTest, RefusesBlobsOfTheWrongSize) {
  Database database(DbPath());
  const camera_t camera_id = database.WriteCamera(MakeCamera());
  const image_t image_id = database.WriteImage(MakeImage("a.jpg", camera_id));
  RawConnection raw(DbPath());
  // Twenty-five bytes, one more than the 24 that a keypoint of six floats, three matches or a
  // position of three doubles takes up.
  const std::vector<char> bytes(25, 0);
  struct Case {
    std::string sql;
    std::function<void()> read;
  };
  // Two descriptors need 256 bytes and the matrix F needs 72, so 25 is wrong there as well. With
  // 4611686018427387904 rows, which is 2 to the power 62, the size in bytes no longer fits 64
  // bits, so the shape has to be refused before it is multiplied out.
  const std::vector<Case> cases = {
      {"INSERT INTO keypoints VALUES(1, 1, 6, ?);", [&] { database.ReadKeypoints(image_id); }},
      {"INSERT INTO descriptors VALUES(1, 2, 128, ?);",
       [&] { database.ReadDescriptors(image_id); }},
      {"INSERT INTO matches VALUES(" + std::to_string(ImagePairToPairId(1, 2)) + ", 3, 2, ?);",
       [&] { database.ReadMatches(1, 2); }},
      {"INSERT INTO pose_priors VALUES(1, ?, 1, NULL);", [&] { database.ReadPosePrior(image_id); }},
      {"INSERT INTO two_view_geometries VALUES(" + std::to_string(ImagePairToPairId(3, 4)) +
           ", 0, 2, NULL, 2, ?, NULL, NULL, NULL, NULL);",
       [&] { database.ReadTwoViewGeometry(3, 4); }},
      // Stored shapes that are negative or would overflow are refused too.
      {"INSERT INTO matches VALUES(" + std::to_string(ImagePairToPairId(5, 6)) + ", -1, 2, ?);",
       [&] { database.ReadMatches(5, 6); }},
      {"INSERT INTO keypoints VALUES(1, 4611686018427387904, 6, ?);",
       [&] { database.ReadKeypoints(image_id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Two cases insert keypoints for image 1, so the earlier row has to make way. The match rows
    // have different pair ids.
    raw.Exec("DELETE FROM keypoints; DELETE FROM matches;");
    ASSERT_EQ(raw.ExecWithBlob(c.sql, bytes.data(), static_cast<int>(bytes.size())), SQLITE_DONE);
    EXPECT_THROW(c.read(), std::invalid_argument);
  }
  // The statements were reset on the way out and serve the next call.
  raw.Exec("DELETE FROM keypoints;");
  database.WriteKeypoints(image_id, FeatureKeypoints{FeatureKeypoint(1, 2)});
  // One row comes back, so the earlier throws did not leave the read statement stuck halfway.
  EXPECT_EQ(database.ReadKeypoints(image_id).rows(), 1);
}

TEST_F(DatabaseTest, ChecksCameraParameterBlobs) {
  Database database(DbPath());
  RawConnection raw(DbPath());
  // Five doubles are 40 bytes, so even the 33-byte blob below is read from inside the array.
  const std::vector<double> values(5, 1.0);
  // The number of parameters is checked before the number of bytes. 33 bytes make 4 whole doubles,
  // which is the right count, but 4 * 8 = 32 is not 33. 31 bytes make 3, which already fails the
  // count.
  struct Case {
    int num_bytes;
    const char* message;
  };
  // kSimpleRadial has 4 parameters.
  for (const Case& c : {Case{33, "num_params_bytes == num_params * sizeof(double)"},
                        Case{31, "num_params == CameraModelNumParams(camera.model_id)"}}) {
    raw.Exec("DELETE FROM cameras;");
    ASSERT_EQ(raw.ExecWithBlob("INSERT INTO cameras VALUES(1, 2, 10, 10, ?, 0, NULL);",
                               values.data(), c.num_bytes),
              SQLITE_DONE);
    EXPECT_THAT(AnyThrownMessage([&] { database.ReadCamera(1); }), HasSubstr(c.message));
  }

  raw.Exec("DELETE FROM cameras;");
  // 32 bytes are exactly four doubles, so this camera is valid; the prior set next is what does
  // not fit.
  ASSERT_EQ(
      raw.ExecWithBlob("INSERT INTO cameras VALUES(7, 2, 10, 10, ?, 1, NULL);", values.data(), 32),
      SQLITE_DONE);
  // 24 bytes give three entries for a model with four. A bad prior is dropped with a log message
  // and the camera still loads, while bad parameters make the read throw.
  ASSERT_EQ(raw.ExecWithBlob("UPDATE cameras SET prior_params = ?;", values.data(), 24),
            SQLITE_DONE);
  LogCapture log;
  const Camera camera = database.ReadCamera(7);
  EXPECT_EQ(camera.params.size(), 4u);
  EXPECT_TRUE(camera.has_prior_focal_length);
  EXPECT_TRUE(camera.prior_params.empty());
  EXPECT_TRUE(log.Contains(
      "Ignoring stored intrinsics prior for camera 7: 3 entries do not match model size 4."));
}

// Follows cameras and images through write, read and update, including which ids are used and what
// a missing row gives.
TEST_F(DatabaseTest, WritesReadsAndUpdatesCamerasAndImages) {
  Database database(DbPath());
  Camera camera = MakeCamera();
  camera.camera_id = 42;
  camera.prior_params = {1, 2, 3, 4};
  // The id 42 set on the camera is ignored here and the database hands out 1. It is kept only when
  // use_camera_id is true, and then it has to be free.
  EXPECT_EQ(database.WriteCamera(camera), 1u);
  EXPECT_EQ(database.WriteCamera(camera, /*use_camera_id=*/true), 42u);
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteCamera(camera, true); }),
              HasSubstr("camera_id must be unique"));

  Camera read = database.ReadCamera(42);
  EXPECT_EQ(read, camera);
  EXPECT_EQ(database.ReadCamera(1).prior_params, camera.prior_params);
  // A missing camera does not throw: it comes back with the invalid id, which callers have to test
  // for.
  EXPECT_EQ(database.ReadCamera(2).camera_id, kInvalidCameraId);
  EXPECT_EQ(database.ReadAllCameras().size(), 2u);

  read.width = 800;
  read.prior_params.clear();
  database.UpdateCamera(read);
  EXPECT_EQ(database.ReadCamera(42), read);
  // Updating an id that has no row changes nothing and does not insert one.
  Camera missing = read;
  missing.camera_id = 99;
  database.UpdateCamera(missing);
  EXPECT_FALSE(database.ExistsCamera(99));

  Image image = MakeImage("dir/a.jpg", 1);
  // WriteImage ignores the id set on the image, so the row becomes 1 and nothing is found under
  // 42.
  image.SetImageId(42);
  EXPECT_EQ(database.WriteImage(image), 1u);
  EXPECT_EQ(database.ReadImage(42).ImageId(), kInvalidImageId);
  EXPECT_EQ(database.ReadImage(42).CameraId(), kInvalidCameraId);
  const Image stored = database.ReadImage(1);
  EXPECT_EQ(stored.Name(), "dir/a.jpg");
  EXPECT_EQ(stored.CameraId(), 1u);
  EXPECT_TRUE(database.ExistsImageWithName("dir/a.jpg"));
  // The name has to match in full; a prefix is not enough.
  EXPECT_FALSE(database.ExistsImageWithName("dir/a.jp"));
  // A lookup by name returns an empty optional when there is no such image, unlike ReadImage,
  // which returns an image with the invalid id.
  EXPECT_FALSE(database.ReadImageWithName("b.jpg").has_value());
  ASSERT_TRUE(database.ReadImageWithName("dir/a.jpg").has_value());
  EXPECT_EQ(database.ReadImageWithName("dir/a.jpg")->ImageId(), 1u);

  // The update finds its row by image id, so name and camera can both change and the number of
  // images stays 1.
  Image renamed = stored;
  renamed.SetName("c.jpg");
  renamed.SetCameraId(42);
  database.UpdateImage(renamed);
  EXPECT_EQ(database.ReadImage(1).Name(), "c.jpg");
  EXPECT_EQ(database.ReadImage(1).CameraId(), 42u);
  EXPECT_EQ(database.NumImages(), 1);
  EXPECT_EQ(database.ReadAllImages().size(), 1u);
}

// Checks that the schema's rules reach the caller as errors. SQLite normally leaves foreign keys
// off on a new connection, so the first case and the last four also show that Database turned them
// on.
TEST_F(DatabaseTest, EnforcesTheSchemaConstraints) {
  Database database(DbPath());
  const camera_t camera_id = database.WriteCamera(MakeCamera());
  database.WriteImage(MakeImage("a.jpg", camera_id));
  // In order: an unknown camera, a name already taken, clearing cameras that an image still uses,
  // then keypoints, descriptors and a prior for image 5, which does not exist.
  const std::vector<std::function<void()>> violations = {
      [&] { database.WriteImage(MakeImage("b.jpg", 77)); },
      [&] { database.WriteImage(MakeImage("a.jpg", camera_id)); },
      [&] { database.ClearCameras(); },
      [&] { database.WriteKeypoints(5, FeatureKeypoints(1)); },
      [&] { database.WriteDescriptors(5, FeatureDescriptors::Zero(1, 128)); },
      [&] { database.WritePosePrior(5, PosePrior()); },
  };
  for (size_t i = 0; i < violations.size(); ++i) {
    EXPECT_THAT(AnyThrownMessage(violations[i]), HasSubstr("SQLite error: ")) << i;
  }
  // Pair tables have no foreign key.
  database.WriteMatches(100, 200, FeatureMatches{{1, 2}});
  // Asked for in the other order, and still found, because both orders lead to one pair id.
  EXPECT_TRUE(database.ExistsMatches(200, 100));

  RawConnection raw(DbPath());
  // The table itself keeps image ids from 0 to 2147483646, the range that pair ids can hold, so
  // even a plain SQL insert cannot go beyond it.
  EXPECT_NE(raw.Exec("INSERT INTO images VALUES(2147483647, 'c.jpg', 1);"), SQLITE_OK);
  EXPECT_NE(raw.Exec("INSERT INTO images VALUES(-1, 'd.jpg', 1);"), SQLITE_OK);
  EXPECT_EQ(raw.Exec("INSERT INTO images VALUES(2147483646, 'e.jpg', 1);"), SQLITE_OK);
}

// Follows rigs and frames from writing to deletion. The sensors of a rig and the data of a frame
// live in tables of their own, which updates and deletes have to keep in step.
TEST_F(DatabaseTest, WritesReadsAndUpdatesRigsAndFrames) {
  Database database(DbPath());
  EXPECT_TRUE(database.ReadAllRigs().empty());
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteRig(Rig()); }),
              HasSubstr("Rig must have at least one sensor"));

  Rig rig1;
  // The id 9 is ignored; the first rig written gets 1.
  rig1.SetRigId(9);
  rig1.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  // The Eigen constructor takes the scalar part w first, whereas coeffs() lists it last.
  const Rigid3d pose(Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5), Eigen::Vector3d(1, 2, 3));
  rig1.AddSensor(sensor_t(SensorType::CAMERA, 2), pose);
  // Added without a pose, which has to come back as an empty optional and not as the identity. Its
  // number equals that of the reference camera, so sensors are told apart by type as well.
  rig1.AddSensor(sensor_t(SensorType::IMU, 1));
  Rig rig2;
  rig2.AddRefSensor(sensor_t(SensorType::CAMERA, 3));
  EXPECT_EQ(database.WriteRig(rig1), 1u);
  EXPECT_EQ(database.WriteRig(rig2), 2u);
  // A sensor may belong to one rig only.
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteRig(rig2); }), HasSubstr("SQLite error"));

  const std::vector<Rig> rigs = database.ReadAllRigs();
  // Still two: the refused write left no rig row behind.
  ASSERT_EQ(rigs.size(), 2u);
  EXPECT_EQ(rigs[0].RigId(), 1u);
  EXPECT_EQ(rigs[0].RefSensorId(), sensor_t(SensorType::CAMERA, 1));
  ASSERT_EQ(rigs[0].NonRefSensors().size(), 2u);
  const auto& stored_pose = rigs[0].SensorFromRig(sensor_t(SensorType::CAMERA, 2));
  ASSERT_TRUE(stored_pose.has_value());
  EXPECT_EQ(stored_pose->rotation.coeffs(), pose.rotation.coeffs());
  EXPECT_EQ(stored_pose->translation, pose.translation);
  EXPECT_FALSE(rigs[0].SensorFromRig(sensor_t(SensorType::IMU, 1)).has_value());
  EXPECT_EQ(rigs[1].RigId(), 2u);
  EXPECT_EQ(rigs[1].NumSensors(), 1u);
  EXPECT_EQ(database.ReadRig(2).NumSensors(), 1u);
  // A missing rig comes back with the invalid id instead of throwing.
  EXPECT_EQ(database.ReadRig(5).RigId(), kInvalidRigId);

  RawConnection raw(DbPath());
  // The scalar part of the rotation is stored first.
  EXPECT_EQ(raw.Int("SELECT length(sensor_from_rig) FROM rig_sensors WHERE sensor_id=2;"), 56);

  using Lookup = Database::RigSensorLookup;
  // The lookup is limited to the role asked for. Camera 1 is the reference sensor of rig 1, so
  // searching among the other sensors finds nothing.
  EXPECT_EQ(database.ReadRigIdOfSensor(sensor_t(SensorType::CAMERA, 2), Lookup::kNonRefSensor), 1u);
  EXPECT_FALSE(database.ReadRigIdOfSensor(sensor_t(SensorType::CAMERA, 1), Lookup::kNonRefSensor));
  EXPECT_EQ(database.ReadRigIdOfSensor(sensor_t(SensorType::CAMERA, 3), Lookup::kRefSensor), 2u);

  // An update replaces the whole set of sensors: camera 2 moves up to reference sensor, camera 4
  // is new, and camera 1 and the IMU are gone.
  Rig updated;
  updated.SetRigId(1);
  updated.AddRefSensor(sensor_t(SensorType::CAMERA, 2));
  updated.AddSensor(sensor_t(SensorType::CAMERA, 4));
  database.UpdateRig(updated);
  // Replacing the sensor rows does not count as a deletion, so it does not by itself call for
  // compaction on close.
  EXPECT_FALSE(database.HasDeletedEntries());
  const Rig reread = database.ReadRig(1);
  EXPECT_EQ(reread.RefSensorId(), sensor_t(SensorType::CAMERA, 2));
  EXPECT_EQ(reread.NumSensors(), 2u);
  EXPECT_TRUE(reread.HasSensor(sensor_t(SensorType::CAMERA, 4)));

  Frame frame;
  // Ignored on writing like the other preset ids; the frame becomes 1.
  frame.SetFrameId(30);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 2), 10));
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 4), 11));
  // A frame may be stored without data, and it must still appear in ReadAllFrames with an empty
  // set.
  Frame empty_frame;
  empty_frame.SetRigId(2);
  EXPECT_EQ(database.WriteFrame(frame), 1u);
  EXPECT_EQ(database.WriteFrame(empty_frame), 2u);
  const std::vector<Frame> frames = database.ReadAllFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].FrameId(), 1u);
  EXPECT_EQ(frames[0].RigId(), 1u);
  EXPECT_EQ(frames[0].DataIds(), frame.DataIds());
  EXPECT_EQ(frames[1].FrameId(), 2u);
  EXPECT_TRUE(frames[1].DataIds().empty());

  // Keeps frame id 1 but changes the rig and all data, to show that UpdateFrame replaces the old
  // items and does not add to them.
  Frame moved = frames[0];
  moved.SetRigId(2);
  moved.DataIds().clear();
  moved.AddDataId(data_t(sensor_t(SensorType::CAMERA, 3), 12));
  database.UpdateFrame(moved);
  EXPECT_EQ(database.ReadFrame(1).RigId(), 2u);
  EXPECT_EQ(database.ReadFrame(1).DataIds(), moved.DataIds());
  EXPECT_EQ(database.ReadFrame(9).FrameId(), kInvalidFrameId);

  // A data item already in a frame, or an unknown rig, is refused.
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteFrame(moved); }), HasSubstr("SQLite error"));
  Frame unknown_rig;
  unknown_rig.SetRigId(50);
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteFrame(unknown_rig); }),
              HasSubstr("SQLite error"));

  // Deleting the rigs takes their sensors, frames and frame data along.
  database.ClearRigs();
  EXPECT_EQ(database.CountRows("rig_sensors"), 0);
  EXPECT_EQ(database.CountRows("frames"), 0);
  EXPECT_EQ(database.CountRows("frame_data"), 0);
  // Clearing a table counts as a deletion, unlike the updates above.
  EXPECT_TRUE(database.HasDeletedEntries());
}

// Covers keypoints, descriptors and pose priors, including images with no row, with an empty row,
// and with a NULL blob.
TEST_F(DatabaseTest, WritesAndReadsFeatures) {
  Database database(DbPath());
  const camera_t camera_id = database.WriteCamera(MakeCamera());
  const image_t image_id = database.WriteImage(MakeImage("a.jpg", camera_id));

  // An image without a keypoint row reads as an empty blob and counts 0; it is no error.
  EXPECT_EQ(database.ReadKeypoints(image_id).size(), 0);
  EXPECT_EQ(database.NumKeypointsForImage(image_id), 0);
  // The second keypoint is built from a scale and an orientation, but the constructor turns them
  // into the affine shape, so both are stored in six columns.
  const FeatureKeypoints keypoints = {FeatureKeypoint(1, 2, 3, 4, 5, 6),
                                      FeatureKeypoint(7, 8, 2, 0.5f)};
  database.WriteKeypoints(image_id, keypoints);
  EXPECT_EQ(database.ReadKeypoints(image_id).cols(), 6);
  EXPECT_EQ(Database::ReadKeypointsBlob(database.ReadKeypoints(image_id)), keypoints);
  EXPECT_EQ(database.NumKeypointsForImage(image_id), 2);
  EXPECT_TRUE(database.ExistsKeypoints(image_id));

  FeatureDescriptors descriptors(2, 128);
  // The 2 * 128 = 256 entries take each byte value from 0 to 255 once, so swapped or shifted data
  // would show.
  for (int i = 0; i < descriptors.size(); ++i) descriptors.data()[i] = static_cast<uint8_t>(i);
  database.WriteDescriptors(image_id, descriptors);
  EXPECT_EQ(database.ReadDescriptors(image_id), descriptors);
  EXPECT_EQ(database.NumDescriptorsForImage(image_id), 2);

  // An image without keypoints: rows 0, cols 6, NULL data.
  const image_t empty_id = database.WriteImage(MakeImage("b.jpg", camera_id));
  database.WriteKeypoints(empty_id, FeatureKeypoints());
  RawConnection raw(DbPath());
  // The shape is kept even without data: 0 rows, 6 columns, and NULL in place of a blob.
  EXPECT_EQ(raw.Column("SELECT rows || ',' || cols || ',' || (data IS NULL) FROM keypoints "
                       "WHERE image_id = 2;"),
            std::vector<std::string>{"0,6,1"});
  EXPECT_TRUE(Database::ReadKeypointsBlob(database.ReadKeypoints(empty_id)).empty());
  // The image without keypoints adds 0 to the sum.
  EXPECT_EQ(database.SumColumn("rows", "keypoints"), 2);
  EXPECT_EQ(database.MaxColumn("rows", "keypoints"), 2);

  const PosePrior prior(Eigen::Vector3d(1, 2, 3), PosePrior::WGS84,
                        (Eigen::Matrix3d() << 1, 2, 3, 2, 4, 5, 3, 5, 6).finished());
  database.WritePosePrior(image_id, prior);
  EXPECT_TRUE(database.ExistsPosePrior(image_id));
  PosePrior read = database.ReadPosePrior(image_id);
  EXPECT_EQ(read.position, prior.position);
  EXPECT_EQ(read.position_covariance, prior.position_covariance);
  EXPECT_EQ(read.coordinate_system, PosePrior::WGS84);
  read.coordinate_system = PosePrior::CARTESIAN;
  read.position.x() = 10;
  // Overwrites the prior's existing row; WritePosePrior is for an image that has none yet.
  database.UpdatePosePrior(image_id, read);
  EXPECT_EQ(database.ReadPosePrior(image_id).position.x(), 10);
  EXPECT_EQ(database.ReadPosePrior(image_id).coordinate_system, PosePrior::CARTESIAN);

  // A missing row reads as unknown; a NULL covariance blob as zeros.
  const PosePrior missing = database.ReadPosePrior(empty_id);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_FALSE(missing.IsCovarianceValid());
  EXPECT_EQ(missing.coordinate_system, PosePrior::UNDEFINED);
  raw.Exec("UPDATE pose_priors SET position_covariance = NULL;");
  // Zeros pass IsCovarianceValid, so a NULL covariance looks different from a missing prior, whose
  // entries are NaN.
  EXPECT_EQ(database.ReadPosePrior(image_id).position_covariance, Eigen::Matrix3d::Zero());

  // Deleting the image removes its per-image rows.
  database.ClearImages();
  EXPECT_EQ(database.CountRows("keypoints"), 0);
  EXPECT_EQ(database.CountRows("descriptors"), 0);
  EXPECT_EQ(database.CountRows("pose_priors"), 0);
}

// Matches are stored from the smaller image id to the larger, so their two columns are swapped on
// writing, and again on reading, when the caller names the larger id first.
TEST_F(DatabaseTest, OrientsMatchesByImageOrder) {
  Database database(DbPath());
  const FeatureMatches matches = {{1, 10}, {2, 20}, {3, 30}};
  // Stored under the pair (3, 5). Match (1, 10) has index 1 in image 5 and 10 in image 3, so the
  // row becomes (10, 1).
  database.WriteMatches(5, 3, matches);
  EXPECT_THAT(Database::BlobToMatches(database.ReadMatches(3, 5)),
              ElementsAre(FeatureMatch(10, 1), FeatureMatch(20, 2), FeatureMatch(30, 3)));
  EXPECT_EQ(Database::BlobToMatches(database.ReadMatches(5, 3)), matches);
  const auto all = database.ReadAllMatches();
  // ReadAllMatches gives the stored orientation, since no caller order is known; the pair id tells
  // which image comes first.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, ImagePairToPairId(3, 5));
  EXPECT_EQ(all[0].second.front(), FeatureMatch(10, 1));
  // Both orders name the same row, and writing does not replace, so the second write fails.
  EXPECT_THAT(AnyThrownMessage([&] { database.WriteMatches(3, 5, matches); }),
              HasSubstr("SQLite error"));

  database.WriteMatches(1, 2, FeatureMatches());
  // A pair matched without result still gets a row, which sets it apart from a pair never matched.
  // ReadAllMatches leaves such rows out.
  EXPECT_TRUE(database.ExistsMatches(1, 2));
  EXPECT_EQ(database.ReadAllMatches().size(), 1u);
  // A pair without a row also reads as 0 rows, so ExistsMatches is needed to tell the two apart.
  EXPECT_EQ(database.ReadMatches(7, 8).rows(), 0);
  // An empty block from the larger id first is stored and read back in both
  // orientations without touching column storage it does not have.
  database.WriteMatches(9, 4, FeatureMatches());
  EXPECT_TRUE(database.ExistsMatches(4, 9));
  EXPECT_EQ(database.ReadMatches(9, 4).rows(), 0);
  EXPECT_EQ(database.ReadMatches(4, 9).rows(), 0);
  TwoViewGeometry empty_geometry;
  empty_geometry.config = TwoViewGeometry::UNCALIBRATED;
  database.WriteTwoViewGeometry(9, 4, empty_geometry);
  EXPECT_TRUE(database.ReadTwoViewGeometry(9, 4).inlier_matches.empty());

  EXPECT_FALSE(database.HasDeletedEntries());
  // Deletion accepts either order as well, and marks the database for compaction on close.
  database.DeleteMatches(3, 5);
  EXPECT_FALSE(database.ExistsMatches(5, 3));
  EXPECT_TRUE(database.HasDeletedEntries());
}

// Writes a geometry from image 5 to image 3 and checks that the row describes the way from 3 to 5,
// with each part reversed by its own rule.
TEST_F(DatabaseTest, StoresTwoViewGeometryFromTheSmallerImage) {
  Database database(DbPath());
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::CALIBRATED;
  geometry.F << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  geometry.E << 9, 8, 7, 6, 5, 4, 3, 2, 1;
  // The determinant is 2 * 3 * 1 = 6, so the matrix can be inverted, which the reversal needs.
  geometry.H << 2, 0, 1, 0, 3, 0, 0, 0, 1;
  geometry.cam2_from_cam1 =
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())),
              Eigen::Vector3d(1, 0, 0));
  geometry.inlier_matches = {{1, 10}, {2, 20}};
  database.WriteTwoViewGeometry(5, 3, geometry);

  const auto all = database.ReadAllTwoViewGeometries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, ImagePairToPairId(3, 5));
  const TwoViewGeometry& stored = all[0].second;
  EXPECT_EQ(stored.config, TwoViewGeometry::CALIBRATED);
  // Swapping the images transposes F and E, and inverts H and the relative pose.
  EXPECT_EQ(stored.F, Eigen::Matrix3d(geometry.F.transpose()));
  EXPECT_EQ(stored.E, Eigen::Matrix3d(geometry.E.transpose()));
  // An inverse carries rounding errors, so it is compared approximately; a transpose only moves
  // values and is compared exactly.
  EXPECT_TRUE(stored.H.isApprox(geometry.H.inverse()));
  EXPECT_THAT(stored.inlier_matches, ElementsAre(FeatureMatch(10, 1), FeatureMatch(20, 2)));
  EXPECT_TRUE(stored.cam2_from_cam1.rotation.isApprox(geometry.cam2_from_cam1.rotation.inverse()));

  // Read back in the caller's order the geometry is the one written.
  const TwoViewGeometry read = database.ReadTwoViewGeometry(5, 3);
  // Turned round twice, on writing and on reading, so the original returns, approximately where
  // inverses are involved.
  EXPECT_TRUE(read.F.isApprox(geometry.F));
  EXPECT_TRUE(read.H.isApprox(geometry.H));
  EXPECT_TRUE(read.cam2_from_cam1.translation.isApprox(geometry.cam2_from_cam1.translation));
  EXPECT_EQ(read.inlier_matches, geometry.inlier_matches);

  // No inliers: all geometry blobs NULL, and skipped by the all-readers.
  TwoViewGeometry empty = geometry;
  // The matrices and the pose are still set on this copy, so the NULL columns below come from the
  // missing inliers alone.
  empty.inlier_matches.clear();
  database.WriteTwoViewGeometry(1, 2, empty);
  RawConnection raw(DbPath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM two_view_geometries WHERE rows = 0 AND cols = 2 AND "
                    "data IS NULL AND F IS NULL AND E IS NULL AND H IS NULL AND qvec IS NULL "
                    "AND tvec IS NULL;"),
            1);
  // The empty row still records that the pair has been dealt with.
  EXPECT_TRUE(database.ExistsTwoViewGeometry(2, 1));
  EXPECT_EQ(database.ReadTwoViewGeometry(1, 2).F, Eigen::Matrix3d::Zero());
  EXPECT_EQ(database.ReadAllTwoViewGeometries().size(), 1u);
  // The pair (1, 2) has no inliers and is left out; (3, 5) counts 2.
  EXPECT_THAT(database.ReadTwoViewGeometryNumInliers(),
              ElementsAre(std::make_pair(ImagePairToPairId(3, 5), 2)));

  database.DeleteTwoViewGeometry(3, 5);
  EXPECT_FALSE(database.ExistsTwoViewGeometry(3, 5));
}

// Covers the row statistics, the check on names that goes with them, and which tables each
// clearing call empties.
TEST_F(DatabaseTest, CountsAndClears) {
  Database database(DbPath());
  EXPECT_EQ(database.CountRows("images"), 0);
  EXPECT_EQ(database.SumColumn("rows", "keypoints"), 0);
  // SQL gives NULL for the sum or maximum of no rows; the interface turns that into 0.
  EXPECT_EQ(database.MaxColumn("rows", "matches"), 0);
  // Names outside the database's own never reach the SQL text.
  for (const auto& [column, table] :
       std::vector<std::pair<std::string, std::string>>{{"rows", "images; DROP TABLE images"},
                                                        {"rows) FROM images; --", "keypoints"},
                                                        {"rows", "sqlite_master"}}) {
    // A name cannot be bound as a parameter, so it has to match a known table or column before it
    // goes into the statement. SQLite's own sqlite_master is refused too.
    EXPECT_THROW(database.SumColumn(column, table), std::invalid_argument);
  }
  EXPECT_THROW(database.CountRows("images--"), std::invalid_argument);

  const camera_t camera_id = database.WriteCamera(MakeCamera());
  const image_t image_id1 = database.WriteImage(MakeImage("a.jpg", camera_id));
  const image_t image_id2 = database.WriteImage(MakeImage("b.jpg", camera_id));
  // Three default keypoints; only the number of rows matters here.
  database.WriteKeypoints(image_id1, FeatureKeypoints(3));
  database.WriteKeypoints(image_id2, FeatureKeypoints(5));
  database.WriteMatches(image_id1, image_id2, FeatureMatches{{0, 0}});
  TwoViewGeometry geometry;
  geometry.inlier_matches = {{0, 0}};
  database.WriteTwoViewGeometry(image_id1, image_id2, geometry);
  // 3 + 5 rows; the maximum is that of the second image.
  EXPECT_EQ(database.SumColumn("rows", "keypoints"), 8);
  EXPECT_EQ(database.MaxColumn("rows", "keypoints"), 5);

  // Clearing the images keeps the pair tables.
  database.ClearImages();
  EXPECT_EQ(database.CountRows("keypoints"), 0);
  EXPECT_EQ(database.CountRows("matches"), 1);
  EXPECT_EQ(database.CountRows("two_view_geometries"), 1);

  // Gives ClearAllTables an image and its camera to remove, next to the pair rows that are still
  // there.
  database.WriteImage(MakeImage("c.jpg", camera_id));
  database.ClearAllTables();
  for (const char* table :
       {"rigs", "rig_sensors", "cameras", "frames", "frame_data", "images", "pose_priors",
        "keypoints", "descriptors", "matches", "two_view_geometries"}) {
    EXPECT_EQ(database.CountRows(table), 0) << table;
  }
}

TEST_F(DatabaseTest, CloseCompactsOnlyAfterDeletes) {
  // The full auto-vacuum mode asked for at open reaches an existing file
  // with its next "VACUUM", which shows whether close ran one.
  auto auto_vacuum = [this] { return RawConnection(DbPath()).Int("PRAGMA auto_vacuum;"); };
  // Created after the helper, which opens a connection of its own for each reading and does so
  // only while this one is closed.
  Database database(DbPath());
  const camera_t camera_id = database.WriteCamera(MakeCamera());
  // An update is no deletion, so the first Close must not compact.
  database.UpdateCamera(database.ReadCamera(camera_id));
  database.Close();
  EXPECT_FALSE(database.IsOpen());
  // Closing a closed database has to do nothing.
  database.Close();
  const int64_t initial_mode = auto_vacuum();

  database.Open(DbPath());
  // Reopening starts with no deletions noted.
  EXPECT_FALSE(database.HasDeletedEntries());
  // No such pair is stored; the call alone marks the database, whether or not a row went.
  database.DeleteMatches(1, 2);
  EXPECT_TRUE(database.HasDeletedEntries());
  database.Close();
  // 1 is SQLite's number for full auto-vacuum, reached only through the VACUUM that Close ran. The
  // next line shows the mode was different before.
  EXPECT_EQ(auto_vacuum(), 1);
  EXPECT_NE(initial_mode, 1);

  database.Open(DbPath());
  // The camera is still there after compaction.
  EXPECT_EQ(database.CountRows("cameras"), 1);

  // Opening creates a missing file but not the folders above it.
  EXPECT_THAT(AnyThrownMessage([&] { Database missing(Path("no/such/folder/database.db")); }),
              HasSubstr("SQLite error: unable to open database file"));
}

// A checkpoint can empty the WAL file only when no other connection still reads from it. The
// blocked case is reported by the return value and a log message, not by a throw.
TEST_F(DatabaseTest, CheckpointBlockedByAReaderReportsFalse) {
  Database database(DbPath());
  database.WriteCamera(MakeCamera());
  EXPECT_TRUE(database.CheckpointWal());
  RawConnection reader(DbPath());
  // A plain BEGIN takes no snapshot yet; the SELECT on the next line starts the read that blocks
  // the checkpoint.
  ASSERT_EQ(reader.Exec("BEGIN;"), SQLITE_OK);
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM cameras;"), 1);
  // Adds a change newer than the reader's snapshot, so the WAL is still in use when the checkpoint
  // runs.
  database.WriteCamera(MakeCamera());
  LogCapture log;
  EXPECT_FALSE(database.CheckpointWal());
  EXPECT_TRUE(log.Contains("Database WAL checkpoint blocked by another connection: "));
  EXPECT_TRUE(log.Contains("frames copied, WAL file not truncated."));
  // Ends the read, after which the same call succeeds.
  reader.Exec("END;");
  EXPECT_TRUE(database.CheckpointWal());
}

// The transaction lasts as long as its object: a normal end of scope commits, leaving by an
// exception rolls back.
TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  Database database(DbPath());
  {
    // The inner braces matter, since the commit happens in the destructor, before the rows are
    // counted.
    DatabaseTransaction transaction(&database);
    database.WriteCamera(MakeCamera());
  }
  EXPECT_EQ(database.CountRows("cameras"), 1);
  EXPECT_THROW(
      {
        DatabaseTransaction transaction(&database);
        database.WriteCamera(MakeCamera());
        database.WriteImage(MakeImage("a.jpg", 77));  // fails: no such camera
      },
      std::runtime_error);
  // The second camera was written successfully but belongs to the failed transaction, so it is
  // gone too.
  EXPECT_EQ(database.CountRows("cameras"), 1);
  // The lock was released and the connection left the transaction.
  {
    // Would get stuck or fail if the rollback had kept the lock or left the connection inside a
    // transaction.
    DatabaseTransaction transaction(&database);
    database.WriteCamera(MakeCamera());
  }
  EXPECT_EQ(database.CountRows("cameras"), 2);

  // A commit that fails is reported, not only logged: reopening inside the
  // scope leaves no transaction for "END TRANSACTION" to end.
  EXPECT_THAT(AnyThrownMessage([&] {
                DatabaseTransaction transaction(&database);
                database.WriteCamera(MakeCamera());
                // Open drops the current connection, and with it the uncommitted camera, which is
                // why the count afterwards is still 2.
                database.Open(DbPath());
              }),
              HasSubstr("SQLite error: END TRANSACTION failed"));
  // The empty transaction after this shows that the lock is released even when the commit fails.
  EXPECT_EQ(database.CountRows("cameras"), 2);
  { DatabaseTransaction transaction(&database); }

  EXPECT_THAT(AnyThrownMessage([] { DatabaseTransaction transaction(nullptr); }),
              HasSubstr("'database_' Must be non NULL"));
}

// Two threads share one Database, and a transaction has to keep the other thread out until it
// ends.
TEST_F(DatabaseTest, TransactionsOfTwoThreadsAreSerialised) {
  Database database(DbPath());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kNumTransactions = 50;
  auto writer = [&] {
    for (int i = 0; i < kNumTransactions; ++i) {
      DatabaseTransaction transaction(&database);
      // fetch_add returns the value from before, so anything but 0 means the other thread is
      // inside a transaction as well.
      if (inside.fetch_add(1) != 0) overlapped = true;
      database.WriteCamera(MakeCamera());
      // Gives the other thread a chance to run in the middle of the transaction, so that a missing
      // lock would be noticed.
      std::this_thread::yield();
      // Has to come before the transaction object is destroyed. Lowered after the lock was
      // released, the counter could still be 1 when the other thread enters, and would report an
      // overlap that never happened.
      inside.fetch_sub(1);
    }
  };
  std::thread thread1(writer);
  std::thread thread2(writer);
  thread1.join();
  thread2.join();
  EXPECT_FALSE(overlapped);
  // Two threads of 50 transactions with one camera each make 100 rows, so none was lost.
  EXPECT_EQ(database.CountRows("cameras"), 2 * kNumTransactions);
}

// An error in one schema statement must not stop the others: it is logged, and opening carries on.
TEST_F(DatabaseTest, FailedStatementIsLoggedAndOpenGoesOn) {
  {
    // Both the old and the new pair table: the rename cannot run.
    RawConnection raw(DbPath());
    // Both tables lack the columns for matrices and pose, so writing a geometry later succeeds
    // only if the migration went on to add them.
    ASSERT_EQ(raw.Exec("CREATE TABLE inlier_matches(pair_id INTEGER PRIMARY KEY NOT NULL, rows "
                       "INTEGER NOT NULL, cols INTEGER NOT NULL, data BLOB, config INTEGER NOT "
                       "NULL); CREATE TABLE two_view_geometries(pair_id INTEGER PRIMARY KEY NOT "
                       "NULL, rows INTEGER NOT NULL, cols INTEGER NOT NULL, data BLOB, config "
                       "INTEGER NOT NULL);"),
              SQLITE_OK);
  }
  // Set up before the database is opened, since the error is logged during opening.
  LogCapture log;
  Database database(DbPath());
  EXPECT_TRUE(log.Contains("SQLite error ["));
  EXPECT_TRUE(log.Contains(", line "));
  // The migration still ran after the failure.
  database.WriteTwoViewGeometry(1, 2, TwoViewGeometry());
  EXPECT_TRUE(database.ExistsTwoViewGeometry(1, 2));
  RawConnection raw(DbPath());
  EXPECT_EQ(raw.Int("PRAGMA user_version;"), 3900);
}

// ------------------------------------------------------------------ merge

class DatabaseMergeTest : public DatabaseTest {
 protected:
  // A source with `num_cameras` cameras, one rig on camera 1 (with camera 2
  // and an IMU), and one frame and image per entry of `names` on camera
  // `num_cameras`, each image with keypoints and descriptors.
  void Fill(Database* database, int num_cameras, const std::vector<std::string>& names,
            uint32_t imu_id) {
    // Expects an empty database: the camera ids then run from 1 to num_cameras, and the rig below
    // names cameras 1 and 2 by number.
    for (int i = 0; i < num_cameras; ++i) database->WriteCamera(MakeCamera());
    Rig rig;
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
    // A source with one camera has no camera 2 to add.
    if (num_cameras > 1) rig.AddSensor(sensor_t(SensorType::CAMERA, 2));
    // Merging keeps IMU ids as they are, and a sensor may belong to one rig only, so the two
    // sources of a merge need different values of imu_id.
    rig.AddSensor(sensor_t(SensorType::IMU, imu_id),
                  Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 1)));
    const rig_t rig_id = database->WriteRig(rig);
    for (const std::string& name : names) {
      const image_t image_id = database->WriteImage(MakeImage(name, num_cameras));
      // Keypoints and descriptors carry the id the image has in its source, so a merged row can be
      // traced back after the ids have changed.
      database->WriteKeypoints(
          image_id, FeatureKeypoints(4, FeatureKeypoint(static_cast<float>(image_id), 0)));
      database->WriteDescriptors(
          image_id, FeatureDescriptors::Constant(4, 128, static_cast<uint8_t>(image_id)));
      Frame frame;
      frame.SetRigId(rig_id);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, num_cameras), image_id));
      database->WriteFrame(frame);
    }
  }
};

// Rows of the first source keep their ids here, and those of the second move up behind them, so
// every reference between tables has to be translated.
TEST_F(DatabaseMergeTest, CopiesBothSourcesWithNewIds) {
  Database database1(Path("1.db"));
  Database database2(Path("2.db"));
  // With 2 cameras and 2 images in the first source, cameras 1 to 3 and images 1 to 3 of the
  // second each become 3 to 5.
  Fill(&database1, 2, {"a", "b"}, 9);
  Fill(&database2, 3, {"c", "d", "e"}, 10);
  database1.WritePosePrior(1, PosePrior(Eigen::Vector3d(1, 2, 3), PosePrior::CARTESIAN));
  // Written with the larger id first, to check that swapped columns survive the change of ids.
  database2.WriteMatches(3, 2, FeatureMatches{{1, 2}, {3, 0}});
  // This pair and the empty geometry below have rows in the source but nothing to copy.
  database2.WriteMatches(1, 3, FeatureMatches());
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::PLANAR;
  geometry.inlier_matches = {{0, 1}};
  database2.WriteTwoViewGeometry(1, 2, geometry);
  database2.WriteTwoViewGeometry(1, 3, TwoViewGeometry());

  Database merged(Path("merged.db"));
  Database::Merge(database1, database2, &merged);

  EXPECT_EQ(merged.CountRows("cameras"), 5);
  // Image "c" used camera 3 of its source, now 3 + 2 = 5.
  EXPECT_EQ(merged.ReadImageWithName("c")->CameraId(), 5u);
  EXPECT_EQ(merged.ReadImageWithName("a")->CameraId(), 2u);
  EXPECT_EQ(merged.ReadImageWithName("e")->ImageId(), 5u);

  const std::vector<Rig> rigs = merged.ReadAllRigs();
  ASSERT_EQ(rigs.size(), 2u);
  // The second rig's cameras 1 and 2 became 3 and 4, while its IMU keeps the id 10 and its pose.
  EXPECT_EQ(rigs[1].RefSensorId(), sensor_t(SensorType::CAMERA, 3));
  EXPECT_TRUE(rigs[1].HasSensor(sensor_t(SensorType::CAMERA, 4)));
  ASSERT_TRUE(rigs[1].SensorFromRig(sensor_t(SensorType::IMU, 10)).has_value());
  EXPECT_EQ(rigs[1].SensorFromRig(sensor_t(SensorType::IMU, 10))->translation.z(), 1);

  const std::vector<Frame> frames = merged.ReadAllFrames();
  ASSERT_EQ(frames.size(), 5u);
  // Frames 0 and 1 come from the first source, so index 2 is the first frame of the second, whose
  // rig 1 is now 2. Its data item names camera 5 and image 3.
  EXPECT_EQ(frames[2].RigId(), 2u);
  EXPECT_EQ(*frames[2].DataIds().begin(), data_t(sensor_t(SensorType::CAMERA, 5), 3));

  // Merged image 3 was image 1 in its source, so x is 1; merged image 4 was image 2, so its
  // descriptors hold 2.
  EXPECT_EQ(Database::ReadKeypointsBlob(merged.ReadKeypoints(3)).front().x, 1.0f);
  EXPECT_EQ(merged.ReadDescriptors(4)(0, 0), 2);
  EXPECT_TRUE(merged.ExistsPosePrior(1));
  // The prior belongs to image 1 of the first source and must not turn up at image 3, which was
  // image 1 of the second.
  EXPECT_FALSE(merged.ExistsPosePrior(3));

  // Source 2's pair (2, 3) became (4, 5) in the same column order; the
  // empty pairs were not copied.
  EXPECT_EQ(merged.CountRows("matches"), 1);
  EXPECT_THAT(Database::BlobToMatches(merged.ReadMatches(5, 4)),
              ElementsAre(FeatureMatch(1, 2), FeatureMatch(3, 0)));
  EXPECT_EQ(merged.CountRows("two_view_geometries"), 1);
  // The source pair (1, 2) became (3, 4); its order did not change, so the inliers are the same.
  EXPECT_EQ(merged.ReadTwoViewGeometry(3, 4).config, TwoViewGeometry::PLANAR);
  EXPECT_EQ(merged.ReadTwoViewGeometry(3, 4).inlier_matches, geometry.inlier_matches);
}

// Both sources have an image "b". The merge has to be undone as a whole, so that the same target
// can be used again.
TEST_F(DatabaseMergeTest, FailureLeavesTheTargetEmptyForARetry) {
  Database database1(Path("1.db"));
  Database database2(Path("2.db"));
  Fill(&database1, 1, {"a", "b"}, 8);
  Fill(&database2, 1, {"c", "b"}, 9);
  Database merged(Path("merged.db"));
  EXPECT_THAT(AnyThrownMessage([&] { Database::Merge(database1, database2, &merged); }),
              HasSubstr("!merged_database->ExistsImageWithName(image.Name()) The two databases "
                        "must not contain images with the same name, but there are images "
                        "with name b in both databases"));
  // Whatever was copied before the clash, such as the cameras, has been taken back.
  for (const char* table : {"cameras", "rigs", "images", "keypoints", "frames"}) {
    EXPECT_EQ(merged.CountRows(table), 0) << table;
  }

  Database database3(Path("3.db"));
  Fill(&database3, 1, {"d"}, 10);
  Database::Merge(database1, database3, &merged);
  EXPECT_EQ(merged.NumImages(), 3);
  // Image "d" follows "a" and "b" with id 3, so the failed attempt used up no ids.
  EXPECT_EQ(merged.ReadImageWithName("d")->ImageId(), 3u);
}

// Frame data of a camera are image ids, which the merge can translate; for an IMU there is no such
// translation, so it refuses.
TEST_F(DatabaseMergeTest, RefusesFrameDataOfOtherSensors) {
  Database database1(Path("1.db"));
  Database database2(Path("2.db"));
  Fill(&database1, 1, {"a"}, 8);
  Frame frame;
  frame.SetRigId(1);
  // An IMU item is accepted by the database itself and fails only when merged. The second source
  // stays empty, as the first is enough to cause the error.
  frame.AddDataId(data_t(sensor_t(SensorType::IMU, 8), 1));
  database1.WriteFrame(frame);
  Database merged(Path("merged.db"));
  EXPECT_EQ(AnyThrownMessage([&] { Database::Merge(database1, database2, &merged); }),
            "Data type not supported: IMU");
  // The image "a" of the first source is not left behind either.
  EXPECT_EQ(merged.NumImages(), 0);
}

}  // namespace
}  // namespace sfmkit
