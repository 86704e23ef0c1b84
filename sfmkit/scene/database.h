// The feature and match database: one SQLite file ("database.db") holding
// rigs, cameras, frames, images, pose priors, keypoints, descriptors, raw
// matches and verified two-view geometries.
//
// All statements are prepared once per open and reused. One `Database` must be
// used by one thread at a time; `DatabaseTransaction` serialises whole
// transactions between threads.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/feature_match.h"
#include "sfmkit/scene/frame.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/two_view_geometry.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/sensor/rig.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sfmkit {

// Image ids used in pair ids must be smaller than this.
inline constexpr uint64_t kMaxNumImages = 2147483647;

// The order-independent id of an image pair: smaller id * kMaxNumImages +
// larger id. Both ids must be smaller than kMaxNumImages.
image_pair_t ImagePairToPairId(image_t image_id1, image_t image_id2);

// Returns OK, ROW and DONE unchanged. Any other result is logged at error
// level for the given source location as "SQLite error: <text>" and raised as
// std::runtime_error with that message (only logged while another exception
// is propagating).
int CheckSQLiteResult(int result_code, const char* file, int line);

#define SQLITE3_CALL(expr) ::sfmkit::CheckSQLiteResult((expr), __FILE__, __LINE__)

// The `user_version` that opening stamps on a feature database.
inline constexpr int kDatabaseVersion = 3900;

// Why the existing path cannot be opened as a feature database without
// writing the engine's tables into someone else's file, or nothing when it
// can. A feature database is an SQLite file with the tables `cameras`,
// `images`, `keypoints`, `descriptors`, `matches` and `two_view_geometries`
// (or the older `inlier_matches`) whose `user_version` is at most
// kDatabaseVersion (older files are migrated when opened). The text names the
// path and says what the file is instead: not a regular file, empty (0
// bytes), not an SQLite file, an SQLite database without tables, another
// program's database, or one with a foreign `user_version`. The file is only
// read (over a connection that writes nothing), so it stays as it was.
std::optional<std::string> FeatureDatabaseFileProblem(const std::filesystem::path& path);

class Database {
 public:
  // Which column identifies a sensor when looking up its rig.
  enum class RigSensorLookup {
    // The sensor is one of the rig's non-reference sensors.
    kNonRefSensor,
    // The sensor is the rig's reference sensor.
    kRefSensor,
  };

  // Opens (creating and migrating when needed) the file at `path`.
  explicit Database(const std::filesystem::path& path);
  // Closes; never throws.
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes any open connection, then opens `path`: PRAGMAs, tables,
  // migration, prepared statements.
  void Open(const std::filesystem::path& path);
  // Finalises the statements, compacts the file when rows were deleted,
  // checkpoints the write-ahead log and closes. A no-op when closed.
  void Close();
  bool IsOpen() const { return connection_ != nullptr; }

  // Truncating checkpoint of the write-ahead log; false (with a warning) when
  // another connection blocks it or it fails. Never throws.
  bool CheckpointWal();

  // True once a delete or clear ran since the file was opened.
  bool HasDeletedEntries() const { return entries_deleted_; }

  // Existence tests.
  bool ExistsRig(rig_t rig_id) const;
  bool ExistsCamera(camera_t camera_id) const;
  bool ExistsFrame(frame_t frame_id) const;
  bool ExistsImage(image_t image_id) const;
  bool ExistsImageWithName(const std::string& name) const;
  bool ExistsPosePrior(image_t image_id) const;
  bool ExistsKeypoints(image_t image_id) const;
  bool ExistsDescriptors(image_t image_id) const;
  bool ExistsMatches(image_t image_id1, image_t image_id2) const;
  bool ExistsTwoViewGeometry(image_t image_id1, image_t image_id2) const;

  // Counts. The table and column names must be among the database's own.
  int64_t NumImages() const;
  int64_t NumKeypointsForImage(image_t image_id) const;
  int64_t NumDescriptorsForImage(image_t image_id) const;
  int64_t CountRows(const std::string& table) const;
  int64_t SumColumn(const std::string& column, const std::string& table) const;
  int64_t MaxColumn(const std::string& column, const std::string& table) const;

  // Single-record reads; a missing row gives the record's default.
  Rig ReadRig(rig_t rig_id) const;
  std::optional<rig_t> ReadRigIdOfSensor(const sensor_t& sensor_id, RigSensorLookup lookup) const;
  Camera ReadCamera(camera_t camera_id) const;
  Frame ReadFrame(frame_t frame_id) const;
  Image ReadImage(image_t image_id) const;
  std::optional<Image> ReadImageWithName(const std::string& name) const;
  PosePrior ReadPosePrior(image_t image_id) const;
  // A 0 x 0 matrix when the image has no row.
  FeatureKeypointsBlob ReadKeypoints(image_t image_id) const;
  FeatureDescriptors ReadDescriptors(image_t image_id) const;
  // Column 0 indexes image 1, column 1 image 2 (whatever the stored order).
  FeatureMatchesBlob ReadMatches(image_t image_id1, image_t image_id2) const;
  // Seen from image 1 to image 2; a default geometry when there is no row.
  TwoViewGeometry ReadTwoViewGeometry(image_t image_id1, image_t image_id2) const;

  // All-record reads. Rigs and frames come in ascending id order; the pair
  // tables skip rows without matches and return the stored orientation
  // (first index belongs to the smaller image id).
  std::vector<Rig> ReadAllRigs() const;
  std::vector<Camera> ReadAllCameras() const;
  std::vector<Frame> ReadAllFrames() const;
  std::vector<Image> ReadAllImages() const;
  std::vector<std::pair<image_pair_t, FeatureMatches>> ReadAllMatches() const;
  std::vector<std::pair<image_pair_t, TwoViewGeometry>> ReadAllTwoViewGeometries() const;
  std::vector<std::pair<image_pair_t, int>> ReadTwoViewGeometryNumInliers() const;

  // Writes. Rig, frame and image ids are assigned by the database; a
  // camera's own id is used only with `use_camera_id` (it must be new).
  // Keypoints are always stored with 6 values each. Matches given with the
  // larger image id first are stored with their columns exchanged, a
  // geometry with its views swapped.
  rig_t WriteRig(const Rig& rig);
  camera_t WriteCamera(const Camera& camera, bool use_camera_id = false);
  frame_t WriteFrame(const Frame& frame);
  image_t WriteImage(const Image& image);
  void WritePosePrior(image_t image_id, const PosePrior& pose_prior);
  void WriteKeypoints(image_t image_id, const FeatureKeypoints& keypoints);
  void WriteDescriptors(image_t image_id, const FeatureDescriptors& descriptors);
  void WriteMatches(image_t image_id1, image_t image_id2, const FeatureMatches& matches);
  void WriteTwoViewGeometry(image_t image_id1, image_t image_id2,
                            const TwoViewGeometry& two_view_geometry);

  // Updates of existing rows; a missing key changes nothing.
  void UpdateRig(const Rig& rig);
  void UpdateCamera(const Camera& camera);
  void UpdateFrame(const Frame& frame);
  void UpdateImage(const Image& image);
  void UpdatePosePrior(image_t image_id, const PosePrior& pose_prior);

  // Deletes and clears (they mark the file for compaction on close).
  void DeleteMatches(image_t image_id1, image_t image_id2);
  void DeleteTwoViewGeometry(image_t image_id1, image_t image_id2);
  void ClearRigs();
  void ClearCameras();
  void ClearFrames();
  void ClearImages();
  void ClearPosePriors();
  void ClearDescriptors();
  void ClearKeypoints();
  void ClearMatches();
  void ClearTwoViewGeometries();
  void ClearAllTables();

  // Copies both sources into `merged_database` with new ids throughout
  // (image names must be unique over both). The copy runs in one transaction
  // on the target, so the caller must not hold one on it: on failure the
  // target is left as it was.
  static void Merge(const Database& database1, const Database& database2,
                    Database* merged_database);

  // (smaller id, larger id) of a pair id.
  static std::pair<image_t, image_t> PairIdToImagePair(image_pair_t pair_id);
  // Keypoint records from a stored matrix of 2 (x, y), 4 (x, y, scale,
  // orientation) or 6 (x, y, a11, a12, a21, a22) columns; any other width
  // fails with "Keypoint format not supported".
  static FeatureKeypoints ReadKeypointsBlob(const FeatureKeypointsBlob& blob);
  static FeatureKeypoints KeypointsFromTable(const FeatureKeypointsBlob& blob) {
    return ReadKeypointsBlob(blob);
  }
  static FeatureKeypointsBlob KeypointsToBlob(const FeatureKeypoints& keypoints);
  static FeatureMatches BlobToMatches(const FeatureMatchesBlob& blob);
  static FeatureMatchesBlob MatchesToBlob(const FeatureMatches& matches);

 private:
  friend class DatabaseTransaction;

  // The prepared statements, one per operation.
  struct Statements {
    sqlite3_stmt* num_keypoints = nullptr;
    sqlite3_stmt* num_descriptors = nullptr;
    sqlite3_stmt* exists_rig = nullptr;
    sqlite3_stmt* exists_camera = nullptr;
    sqlite3_stmt* exists_frame = nullptr;
    sqlite3_stmt* exists_image_id = nullptr;
    sqlite3_stmt* exists_image_name = nullptr;
    sqlite3_stmt* exists_pose_prior = nullptr;
    sqlite3_stmt* exists_keypoints = nullptr;
    sqlite3_stmt* exists_descriptors = nullptr;
    sqlite3_stmt* exists_matches = nullptr;
    sqlite3_stmt* exists_two_view_geometry = nullptr;
    sqlite3_stmt* add_rig = nullptr;
    sqlite3_stmt* add_rig_sensor = nullptr;
    sqlite3_stmt* add_camera = nullptr;
    sqlite3_stmt* add_frame = nullptr;
    sqlite3_stmt* add_frame_data = nullptr;
    sqlite3_stmt* add_image = nullptr;
    sqlite3_stmt* update_rig = nullptr;
    sqlite3_stmt* update_camera = nullptr;
    sqlite3_stmt* update_frame = nullptr;
    sqlite3_stmt* update_image = nullptr;
    sqlite3_stmt* update_pose_prior = nullptr;
    sqlite3_stmt* read_rigs = nullptr;
    sqlite3_stmt* read_rig = nullptr;
    sqlite3_stmt* read_rig_with_sensor = nullptr;
    sqlite3_stmt* read_rig_with_ref_sensor = nullptr;
    sqlite3_stmt* read_cameras = nullptr;
    sqlite3_stmt* read_camera = nullptr;
    sqlite3_stmt* read_frames = nullptr;
    sqlite3_stmt* read_frame = nullptr;
    sqlite3_stmt* read_image_id = nullptr;
    sqlite3_stmt* read_images = nullptr;
    sqlite3_stmt* read_image_name = nullptr;
    sqlite3_stmt* read_pose_prior = nullptr;
    sqlite3_stmt* read_keypoints = nullptr;
    sqlite3_stmt* read_descriptors = nullptr;
    sqlite3_stmt* read_matches = nullptr;
    sqlite3_stmt* read_matches_all = nullptr;
    sqlite3_stmt* read_two_view_geometry = nullptr;
    sqlite3_stmt* read_two_view_geometries = nullptr;
    sqlite3_stmt* read_two_view_geometry_num_inliers = nullptr;
    sqlite3_stmt* write_pose_prior = nullptr;
    sqlite3_stmt* write_keypoints = nullptr;
    sqlite3_stmt* write_descriptors = nullptr;
    sqlite3_stmt* write_matches = nullptr;
    sqlite3_stmt* write_two_view_geometry = nullptr;
    sqlite3_stmt* delete_rig_sensors = nullptr;
    sqlite3_stmt* delete_frame_data = nullptr;
    sqlite3_stmt* delete_matches = nullptr;
    sqlite3_stmt* delete_two_view_geometry = nullptr;
    sqlite3_stmt* clear_rigs = nullptr;
    sqlite3_stmt* clear_cameras = nullptr;
    sqlite3_stmt* clear_frames = nullptr;
    sqlite3_stmt* clear_images = nullptr;
    sqlite3_stmt* clear_pose_priors = nullptr;
    sqlite3_stmt* clear_keypoints = nullptr;
    sqlite3_stmt* clear_descriptors = nullptr;
    sqlite3_stmt* clear_matches = nullptr;
    sqlite3_stmt* clear_two_view_geometries = nullptr;
  };

  void CreateTables();
  void Migrate();
  void PrepareSQLStatements();
  void FinalizeSQLStatements();
  bool ExistsTable(const std::string& table) const;
  bool ExistsColumn(const std::string& table, const std::string& column) const;

  bool ExistsRowId(sqlite3_stmt* statement, int64_t row_id) const;
  bool ExistsRowString(sqlite3_stmt* statement, const std::string& row_entry) const;
  int64_t NumRowsForImage(sqlite3_stmt* statement, image_t image_id) const;
  int64_t AggregateColumn(const char* function, const std::string& column,
                          const std::string& table) const;

  static Camera ReadCameraRow(sqlite3_stmt* statement);
  static Image ReadImageRow(sqlite3_stmt* statement);
  static void ReadRigRows(sqlite3_stmt* statement, const std::function<void(Rig)>& new_rig);
  static void ReadFrameRows(sqlite3_stmt* statement, const std::function<void(Frame)>& new_frame);
  static void InsertRigSensorRows(rig_t rig_id, const Rig& rig, sqlite3_stmt* statement);
  static void InsertFrameDataRows(frame_t frame_id, const Frame& frame, sqlite3_stmt* statement);
  static void BindCameraValues(sqlite3_stmt* statement, const Camera& camera, int first_param);

  // Runs every clear statement's step and marks the file for compaction.
  void RunClear(sqlite3_stmt* statement);

  sqlite3* connection_ = nullptr;
  bool entries_deleted_ = false;
  std::mutex transaction_mutex_;
  std::vector<sqlite3_stmt*> statements_;
  Statements sql_;
};

// A scope that holds the database's transaction lock and one SQLite
// transaction. Leaving the scope normally commits ("END TRANSACTION"); leaving
// it through an exception rolls back. A failed begin or commit is raised as
// std::runtime_error (a failed commit is rolled back first).
class DatabaseTransaction {
 public:
  explicit DatabaseTransaction(Database* database);
  ~DatabaseTransaction() noexcept(false);

  DatabaseTransaction(const DatabaseTransaction&) = delete;
  DatabaseTransaction& operator=(const DatabaseTransaction&) = delete;

 private:
  Database* database_;
  std::unique_lock<std::mutex> database_lock_;
  int uncaught_exceptions_;
};

}  // namespace sfmkit
