/*
 * Keeps cameras, rigs, frames, images, pose priors, features, matches and two-view geometries in
 * an SQLite file. Open creates or migrates the tables, then prepares statements that the other
 * methods share: a method binds and steps, and a StatementResetter makes the statement reusable.
 * Matrices are stored as raw bytes. Pair data is kept once per image pair, smaller id first, and
 * swapped for callers naming the pair in the other order. Even const methods step shared
 * statements on a connection opened without SQLite's mutex, so threads must not use one Database
 * at once. DatabaseTransaction makes several writes atomic, as Merge needs.
 */
#include "sfmkit/scene/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// The names that may be put into SQL text by formatting. Everything else is
// bound as a value.
constexpr std::string_view kTableNames[] = {"rigs",        "rig_sensors",         "cameras",
                                            "frames",      "frame_data",          "images",
                                            "pose_priors", "keypoints",           "descriptors",
                                            "matches",     "two_view_geometries", "inlier_matches"};

// clang-format off
constexpr std::string_view kColumnNames[] = {
    "rig_id", "ref_sensor_id", "ref_sensor_type",
    "sensor_id", "sensor_type", "sensor_from_rig",
    "camera_id", "model", "width", "height", "params", "prior_focal_length", "prior_params",
    "frame_id", "data_id",
    "image_id", "name",
    "position", "coordinate_system", "position_covariance",
    "rows", "cols", "data",
    "pair_id", "config", "F", "E", "H", "qvec", "tvec"};
// clang-format on

bool IsKnownTable(const std::string& name) {
  // SQLite can bind values but not identifiers, so this lookup keeps arbitrary text out of
  // statements built by formatting. The match is exact and case-sensitive.
  return std::find(std::begin(kTableNames), std::end(kTableNames), name) != std::end(kTableNames);
}

// Column counterpart of IsKnownTable. The star that CountRows passes is not in the list, which is
// why SumColumn and MaxColumn do this check and AggregateColumn does not.
bool IsKnownColumn(const std::string& name) {
  return std::find(std::begin(kColumnNames), std::end(kColumnNames), name) !=
         std::end(kColumnNames);
}

// Runs a statement that is not prepared; a failure is logged with the calling
// source location and returned.
int ExecSQL(sqlite3* connection, const char* sql, const char* file, int line) {
  char* error_message = nullptr;
  const int result = sqlite3_exec(connection, sql, nullptr, nullptr, &error_message);
  if (result != SQLITE_OK) {
    google::LogMessage(file, line, google::GLOG_ERROR).stream()
        << "SQLite error [" << file << ", line " << line
        << "]: " << (error_message != nullptr ? error_message : sqlite3_errstr(result));
    sqlite3_free(error_message);
  }
  return result;
}

// A macro, because __FILE__ and __LINE__ must expand where the statement is issued; inside ExecSQL
// they would name this helper instead.
#define SQLITE3_EXEC(connection, sql) ExecSQL((connection), (sql), __FILE__, __LINE__)

// Serialises the version stamp of every Database in the process.
std::mutex& VersionMutex() {
  // A function-local static is initialised once, on first use, and the language makes that
  // thread-safe. The mutex covers the threads of this process only.
  static std::mutex mutex;
  return mutex;
}

// Resets a prepared statement when the scope ends, however it ends, and drops
// its bindings (blobs and texts are bound without copying). A reset failure
// is raised only when no other exception is on its way out.
class StatementResetter {
 public:
  // Takes no ownership; the statement is finalized elsewhere. Declare the resetter before the
  // first bind, so that a bind that throws also leaves the statement reset and without bindings.
  explicit StatementResetter(sqlite3_stmt* statement) : statement_(statement) {}
  // Destructors are noexcept by default, and an exception from SQLITE3_CALL would then end the
  // process.
  ~StatementResetter() noexcept(false) {
    // sqlite3_reset returns the error of the last step if that step failed, so the code is kept
    // and checked only after the bindings are cleared. Checking first could leave pointers to
    // caller memory bound in a statement that lives on.
    const int result = sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    SQLITE3_CALL(result);
  }

  StatementResetter(const StatementResetter&) = delete;
  StatementResetter& operator=(const StatementResetter&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// ------------------------------------------------------------------ blobs

template <typename MatrixType>
MatrixType ReadStaticMatrixBlob(sqlite3_stmt* statement, int rc, int col) {
  // Copies one fixed-size matrix out of a blob in the storage order of MatrixType, so reader and
  // writer must use the same order. No row, a NULL and an empty blob give a zero matrix; a caller
  // that must tell these apart has to look at the row itself.
  THROW_CHECK_GE(col, 0);
  MatrixType matrix;
  const size_t num_bytes =
      rc == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_bytes(statement, col)) : 0;
  if (num_bytes > 0) {
    // The stored length decides how much memcpy writes, so it is checked first. A 3 x 3 matrix of
    // doubles needs 9 * 8 = 72 bytes; a blob of 36 bytes throws.
    THROW_CHECK_EQ(num_bytes, matrix.size() * sizeof(typename MatrixType::Scalar));
    std::memcpy(matrix.data(), sqlite3_column_blob(statement, col), num_bytes);
  } else {
    matrix.setZero();
  }
  return matrix;
}

// Reads three adjacent columns, rows, cols and data, from the 0-based index col on. Without a row
// it returns the default matrix, so an absent entry and a stored empty one both come back with no
// elements.
template <typename MatrixType>
MatrixType ReadDynamicMatrixBlob(sqlite3_stmt* statement, int rc, int col) {
  THROW_CHECK_GE(col, 0);
  MatrixType matrix;
  if (rc != SQLITE_ROW) return matrix;
  const int64_t rows = sqlite3_column_int64(statement, col);
  int64_t cols = sqlite3_column_int64(statement, col + 1);
  // A type with a fixed column count cannot take another one, so the stored count is replaced. A
  // stored 5 x 4 block read as a two-column type then counts 10 elements against bytes for 20 and
  // fails the size check below.
  if constexpr (MatrixType::ColsAtCompileTime != Eigen::Dynamic) {
    cols = MatrixType::ColsAtCompileTime;
  }
  // Stored counts are outside input: refuse negative or overflowing shapes
  // before sizing anything from them.
  THROW_CHECK_GE(rows, 0);
  THROW_CHECK_GE(cols, 0);
  const size_t num_bytes = static_cast<size_t>(sqlite3_column_bytes(statement, col + 2));
  // Keeps the byte size within int, the type sqlite3_column_bytes returns. For a 4-byte scalar the
  // limit is 2147483647 / 4 = 536870911 elements.
  constexpr int64_t kMaxElements =
      std::numeric_limits<int>::max() / static_cast<int64_t>(sizeof(typename MatrixType::Scalar));
  // Dividing the limit avoids computing rows * cols before it is known to fit. With 6 columns of a
  // 4-byte scalar, up to 536870911 / 6 = 89478485 rows pass. The test for zero columns comes first
  // to avoid a division by zero.
  THROW_CHECK(cols == 0 || rows <= kMaxElements / cols)
      << "(" << rows << " x " << cols << " elements)";
  const size_t num_elements = static_cast<size_t>(rows * cols);
  // Shape and blob are separate columns and may disagree; equality guarantees that the copy fills
  // the resized matrix exactly. A NULL blob has 0 bytes and passes only with zero elements.
  THROW_CHECK_EQ(num_elements * sizeof(typename MatrixType::Scalar), num_bytes);
  matrix.resize(rows, cols);
  // sqlite3_column_blob returns null for a zero-length blob, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (num_bytes > 0) {
    std::memcpy(matrix.data(), sqlite3_column_blob(statement, col + 2), num_bytes);
  }
  return matrix;
}

// Binds the matrix's bytes (NULL when it has no elements). The matrix must
// outlive the next step of the statement.
template <typename MatrixType>
void WriteStaticMatrixBlob(sqlite3_stmt* statement, const MatrixType& matrix, int col) {
  // The bytes go out in the matrix's own storage order, and nothing in the column records which
  // one that was.
  const size_t num_bytes = matrix.size() * sizeof(typename MatrixType::Scalar);
  if (num_bytes == 0) {
    SQLITE3_CALL(sqlite3_bind_null(statement, col));
  } else {
    SQLITE3_CALL(sqlite3_bind_blob64(statement, col, matrix.data(), num_bytes, SQLITE_STATIC));
  }
}

// Binds rows, cols and data to the three parameters from `col` on.
template <typename MatrixType>
void WriteDynamicMatrixBlob(sqlite3_stmt* statement, const MatrixType& matrix, int col) {
  // The order rows, cols, data is the one ReadDynamicMatrixBlob expects. An empty matrix still
  // records its shape: no keypoints in 6 columns are stored as 0, 6 and NULL.
  THROW_CHECK_GE(matrix.rows(), 0);
  THROW_CHECK_GE(matrix.cols(), 0);
  SQLITE3_CALL(sqlite3_bind_int64(statement, col, matrix.rows()));
  SQLITE3_CALL(sqlite3_bind_int64(statement, col + 1, matrix.cols()));
  WriteStaticMatrixBlob(statement, matrix, col + 2);
}

// Binds text of its exact byte length without copying it.
void BindText(sqlite3_stmt* statement, int col, const std::string& text) {
  SQLITE3_CALL(
      sqlite3_bind_text64(statement, col, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// For an INTEGER PRIMARY KEY parameter a NULL has a special effect: SQLite then picks the id,
// which the insert methods read back with sqlite3_last_insert_rowid.
void BindNull(sqlite3_stmt* statement, int col) { SQLITE3_CALL(sqlite3_bind_null(statement, col)); }

// Binds the vector's own buffer without a copy, so the vector must stay alive and unchanged until
// the statement has been stepped. An empty vector becomes NULL.
void BindDoubles(sqlite3_stmt* statement, const std::vector<double>& values, int col) {
  if (values.empty()) {
    BindNull(statement, col);
  } else {
    SQLITE3_CALL(sqlite3_bind_blob64(statement, col, values.data(), values.size() * sizeof(double),
                                     SQLITE_STATIC));
  }
}

using RowMajorMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using SensorPoseBlob = Eigen::Matrix<double, 7, 1>;

// Fixes the stored order as qw, qx, qy, qz, tx, ty, tz, seven doubles or 56 bytes. The quaternion
// parts are named one by one because Eigen keeps them as x, y, z, w in memory, so copying its
// coefficients would store another order.
SensorPoseBlob SensorPoseToBlob(const Rigid3d& sensor_from_rig) {
  SensorPoseBlob blob;
  blob << sensor_from_rig.rotation.w(), sensor_from_rig.rotation.x(), sensor_from_rig.rotation.y(),
      sensor_from_rig.rotation.z(), sensor_from_rig.translation.x(),
      sensor_from_rig.translation.y(), sensor_from_rig.translation.z();
  return blob;
}

// Inverse of SensorPoseToBlob. A NULL or empty column means that the sensor's pose in the rig is
// not known and gives nullopt, which is not the same as an identity pose.
std::optional<Rigid3d> ReadSensorPose(sqlite3_stmt* statement, int col) {
  const int num_bytes = sqlite3_column_bytes(statement, col);
  if (num_bytes == 0) return std::nullopt;
  // Anything but the seven values would read past the stored bytes.
  THROW_CHECK_EQ(static_cast<size_t>(num_bytes), sizeof(SensorPoseBlob));
  SensorPoseBlob blob;
  std::memcpy(blob.data(), sqlite3_column_blob(statement, col), sizeof(SensorPoseBlob));
  return Rigid3d(Eigen::Quaterniond(blob(0), blob(1), blob(2), blob(3)),
                 Eigen::Vector3d(blob(4), blob(5), blob(6)));
}

// Turns matches seen from one image of the pair into matches seen from the other. The parameter is
// taken by value, so a caller can move its block in or, as WriteMatches does, have a const block
// copied.
FeatureMatchesBlob SwapColumns(FeatureMatchesBlob blob) {
  // An empty block has no column storage to swap (its data pointer is null).
  if (blob.rows() > 0) blob.col(0).swap(blob.col(1));
  return blob;
}

// Reads the geometry columns (inliers at `col`, then config, F, E, H, qvec,
// tvec) of the current row.
TwoViewGeometry ReadTwoViewGeometryColumns(sqlite3_stmt* statement, int rc, int col) {
  // The index col is that of the rows column: 0 in the single-pair query, 1 where SELECT * puts
  // pair_id first. The inlier block takes three columns, so config sits at col + 3 and tvec at col
  // + 8.
  TwoViewGeometry geometry;
  geometry.inlier_matches =
      Database::BlobToMatches(ReadDynamicMatrixBlob<FeatureMatchesBlob>(statement, rc, col));
  geometry.config = static_cast<int32_t>(sqlite3_column_int64(statement, col + 3));
  // The matrices are stored row by row. Reading into a row-major type and then assigning lets
  // Eigen reorder the values for the target; NULL columns come out as zero matrices.
  geometry.F = ReadStaticMatrixBlob<RowMajorMatrix3d>(statement, rc, col + 4);
  geometry.E = ReadStaticMatrixBlob<RowMajorMatrix3d>(statement, rc, col + 5);
  geometry.H = ReadStaticMatrixBlob<RowMajorMatrix3d>(statement, rc, col + 6);
  const Eigen::Vector4d qvec = ReadStaticMatrixBlob<Eigen::Vector4d>(statement, rc, col + 7);
  geometry.cam2_from_cam1.rotation = Eigen::Quaterniond(qvec(0), qvec(1), qvec(2), qvec(3));
  geometry.cam2_from_cam1.translation =
      ReadStaticMatrixBlob<Eigen::Vector3d>(statement, rc, col + 8);
  return geometry;
}

// The creation text of every table, in creation order.
std::string CreateTableSQL(std::string_view table) {
  // IF NOT EXISTS leaves a table that is already there untouched, whatever columns it has; missing
  // columns are added by Migrate. Some texts hold two statements, so they must be run with
  // sqlite3_exec, which executes them one after the other.
  if (table == "rigs") {
    // The unique index lets a sensor be the reference sensor of one rig at most, so
    // ReadRigIdOfSensor can stop at its first row.
    return "CREATE TABLE IF NOT EXISTS rigs("
           "rig_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
           "ref_sensor_id INTEGER NOT NULL, "
           "ref_sensor_type INTEGER NOT NULL); "
           "CREATE UNIQUE INDEX IF NOT EXISTS rig_ref_sensor_assignment ON "
           "rigs(ref_sensor_id, ref_sensor_type);";
  }
  if (table == "rig_sensors") {
    // Holds the sensors besides the reference one. A sensor, identified by id and type together,
    // may appear once in the whole table, so two rigs cannot both list it here.
    return "CREATE TABLE IF NOT EXISTS rig_sensors("
           "rig_id INTEGER NOT NULL, "
           "sensor_id INTEGER NOT NULL, "
           "sensor_type INTEGER NOT NULL, "
           "sensor_from_rig BLOB, "
           "FOREIGN KEY(rig_id) REFERENCES rigs(rig_id) ON DELETE CASCADE); "
           "CREATE UNIQUE INDEX IF NOT EXISTS rig_sensor_assignment ON "
           "rig_sensors(sensor_id, sensor_type);";
  }
  if (table == "cameras") {
    // prior_params stands last because Migrate appends it to older tables at the end. SELECT *
    // then yields the same positions for both, and ReadCameraRow can read by index.
    return "CREATE TABLE IF NOT EXISTS cameras("
           "camera_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
           "model INTEGER NOT NULL, "
           "width INTEGER NOT NULL, "
           "height INTEGER NOT NULL, "
           "params BLOB, "
           "prior_focal_length INTEGER NOT NULL, "
           "prior_params BLOB);";
  }
  if (table == "frames") {
    return "CREATE TABLE IF NOT EXISTS frames("
           "frame_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
           "rig_id INTEGER NOT NULL, "
           "FOREIGN KEY(rig_id) REFERENCES rigs(rig_id) ON DELETE CASCADE);";
  }
  if (table == "frame_data") {
    // The index covers data_id and sensor_type, so one data item, such as an image, belongs to one
    // frame at most.
    return "CREATE TABLE IF NOT EXISTS frame_data("
           "frame_id INTEGER NOT NULL, "
           "data_id INTEGER NOT NULL, "
           "sensor_id INTEGER NOT NULL, "
           "sensor_type INTEGER NOT NULL, "
           "FOREIGN KEY(frame_id) REFERENCES frames(frame_id) ON DELETE CASCADE); "
           "CREATE UNIQUE INDEX IF NOT EXISTS frame_sensor_assignment ON "
           "frame_data(data_id, sensor_type);";
  }
  if (table == "images") {
    // The CHECK keeps ids below kMaxNumImages, the factor with which ImagePairToPairId packs two
    // ids into one key. The camera reference has no cascade, so deleting a camera that an image
    // still uses fails.
    return FormatString(
        "CREATE TABLE IF NOT EXISTS images("
        "image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "name TEXT NOT NULL UNIQUE, "
        "camera_id INTEGER NOT NULL, "
        "CONSTRAINT image_id_check CHECK(image_id >= 0 and image_id < %llu), "
        "FOREIGN KEY(camera_id) REFERENCES cameras(camera_id)); "
        "CREATE UNIQUE INDEX IF NOT EXISTS index_name ON images(name);",
        static_cast<unsigned long long>(kMaxNumImages));
  }
  if (table == "pose_priors") {
    return "CREATE TABLE IF NOT EXISTS pose_priors("
           "image_id INTEGER PRIMARY KEY NOT NULL, "
           "position BLOB, "
           "coordinate_system INTEGER NOT NULL, "
           "position_covariance BLOB, "
           "FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);";
  }
  if (table == "keypoints" || table == "descriptors") {
    // With image_id as primary key there is one block per image: writing a second time fails
    // instead of replacing the first.
    return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
           "("
           "image_id INTEGER PRIMARY KEY NOT NULL, "
           "rows INTEGER NOT NULL, "
           "cols INTEGER NOT NULL, "
           "data BLOB, "
           "FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);";
  }
  if (table == "matches") {
    // pair_id packs two image ids and is not a foreign key. Removing images therefore leaves their
    // matches in place, and these have to be deleted separately.
    return "CREATE TABLE IF NOT EXISTS matches("
           "pair_id INTEGER PRIMARY KEY NOT NULL, "
           "rows INTEGER NOT NULL, "
           "cols INTEGER NOT NULL, "
           "data BLOB);";
  }
  THROW_CHECK(table == "two_view_geometries");
  // The last five columns have the order in which Migrate appends them to older tables, so that
  // SELECT * gives the positions ReadTwoViewGeometryColumns counts on in both cases.
  return "CREATE TABLE IF NOT EXISTS two_view_geometries("
         "pair_id INTEGER PRIMARY KEY NOT NULL, "
         "rows INTEGER NOT NULL, "
         "cols INTEGER NOT NULL, "
         "data BLOB, "
         "config INTEGER NOT NULL, "
         "F BLOB, "
         "E BLOB, "
         "H BLOB, "
         "qvec BLOB, "
         "tvec BLOB);";
}

// The outer join keeps rigs that have only a reference sensor; their rig_sensors columns are NULL.
// The statements add ORDER BY rigs.rig_id, because ReadRigRows needs the rows of one rig next to
// each other.
constexpr char kReadRigsSQL[] =
    "SELECT rigs.rig_id, rigs.ref_sensor_id, rigs.ref_sensor_type, rig_sensors.sensor_id, "
    "rig_sensors.sensor_type, rig_sensors.sensor_from_rig FROM rigs LEFT OUTER JOIN "
    "rig_sensors ON rigs.rig_id = rig_sensors.rig_id";
constexpr char kReadFramesSQL[] =
    "SELECT frames.frame_id, frames.rig_id, frame_data.data_id, frame_data.sensor_id, "
    "frame_data.sensor_type FROM frames LEFT OUTER JOIN frame_data ON "
    "frames.frame_id = frame_data.frame_id";

}  // namespace

// ------------------------------------------------------------------ free functions

int CheckSQLiteResult(int result_code, const char* file, int line) {
  // The non-error codes are passed back, so a caller can check a step and still compare it with
  // SQLITE_ROW to tell a row from the end.
  if (result_code == SQLITE_OK || result_code == SQLITE_ROW || result_code == SQLITE_DONE) {
    return result_code;
  }
  const std::string message = std::string("SQLite error: ") + sqlite3_errstr(result_code);
  google::LogMessage(file, line, google::GLOG_ERROR).stream() << message;
  // An exception that escapes a destructor such as ~StatementResetter during unwinding would end
  // the process. The failure is then only logged, and the first error stays the one that is
  // raised.
  if (std::uncaught_exceptions() > 0) return result_code;
  throw std::runtime_error(message);
}

image_pair_t ImagePairToPairId(image_t image_id1, image_t image_id2) {
  // Both orders of a pair give the same key: ids 7 and 3, or 3 and 7, become 3 * kMaxNumImages +
  // 7. The bound makes this reversible, as the larger id stays below the factor. The key does not
  // remember the caller's order, so readers and writers swap the data themselves.
  THROW_CHECK_LT(image_id1, kMaxNumImages);
  THROW_CHECK_LT(image_id2, kMaxNumImages);
  if (image_id1 > image_id2) {
    return kMaxNumImages * image_id2 + image_id1;
  }
  return kMaxNumImages * image_id1 + image_id2;
}

std::pair<image_t, image_t> Database::PairIdToImagePair(image_pair_t pair_id) {
  // Undoes ImagePairToPairId: for 3 * kMaxNumImages + 7 the remainder is 7 and the quotient 3, so
  // the smaller id comes back first.
  const image_t image_id2 = static_cast<image_t>(pair_id % kMaxNumImages);
  const uint64_t image_id1 = (pair_id - image_id2) / kMaxNumImages;
  // The quotient is held in 64 bits until it has been checked; narrowing it first could turn an
  // oversized value into a plausible id.
  THROW_CHECK_LT(image_id1, kMaxNumImages);
  return {static_cast<image_t>(image_id1), image_id2};
}

// Picks the FeatureKeypoint constructor by column count: 2 for the position alone, 4 or 6 with
// further shape values. Any other count throws, including that of the 0 x 0 block ReadKeypoints
// returns for an image without a row, whereas a stored empty block of 0 x 6 is accepted.
FeatureKeypoints Database::ReadKeypointsBlob(const FeatureKeypointsBlob& blob) {
  FeatureKeypoints keypoints(static_cast<size_t>(blob.rows()));
  if (blob.cols() == 2) {
    for (Eigen::Index i = 0; i < blob.rows(); ++i) {
      keypoints[i] = FeatureKeypoint(blob(i, 0), blob(i, 1));
    }
  } else if (blob.cols() == 4) {
    for (Eigen::Index i = 0; i < blob.rows(); ++i) {
      keypoints[i] = FeatureKeypoint(blob(i, 0), blob(i, 1), blob(i, 2), blob(i, 3));
    }
  } else if (blob.cols() == 6) {
    for (Eigen::Index i = 0; i < blob.rows(); ++i) {
      keypoints[i] =
          FeatureKeypoint(blob(i, 0), blob(i, 1), blob(i, 2), blob(i, 3), blob(i, 4), blob(i, 5));
    }
  } else {
    THROW_ERROR() << "Keypoint format not supported";
  }
  return keypoints;
}

// Writes the six-column form, the position followed by the four matrix entries, even if the
// keypoints were loaded from 2 or 4 columns. No keypoints give a 0 x 6 block, which still reads
// back as a known layout.
FeatureKeypointsBlob Database::KeypointsToBlob(const FeatureKeypoints& keypoints) {
  FeatureKeypointsBlob blob(static_cast<Eigen::Index>(keypoints.size()), 6);
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const FeatureKeypoint& k = keypoints[i];
    blob.row(static_cast<Eigen::Index>(i)) << k.x, k.y, k.a11, k.a12, k.a21, k.a22;
  }
  return blob;
}

FeatureMatches Database::BlobToMatches(const FeatureMatchesBlob& blob) {
  FeatureMatches matches(static_cast<size_t>(blob.rows()));
  for (Eigen::Index i = 0; i < blob.rows(); ++i) {
    matches[i] = FeatureMatch(blob(i, 0), blob(i, 1));
  }
  return matches;
}

// Inverse of BlobToMatches, and like it unaware of the order of the images; swapping for a
// reversed pair is left to the caller.
FeatureMatchesBlob Database::MatchesToBlob(const FeatureMatches& matches) {
  FeatureMatchesBlob blob(static_cast<Eigen::Index>(matches.size()), 2);
  for (size_t i = 0; i < matches.size(); ++i) {
    blob(static_cast<Eigen::Index>(i), 0) = matches[i].point2D_idx1;
    blob(static_cast<Eigen::Index>(i), 1) = matches[i].point2D_idx2;
  }
  return blob;
}

// ------------------------------------------------------------------ file probe

namespace {

// Table names and user_version of an existing SQLite file, read over a
// connection that neither creates nor writes anything.
struct SqliteFileContents {
  std::vector<std::string> tables;
  int64_t user_version = 0;
};

std::optional<SqliteFileContents> ReadSqliteFileContents(const std::string& utf8_path,
                                                         std::string* error) {
  // The probe has its own short-lived connection, so it does not run the table creation and
  // migration of Database::Open. Without SQLITE_OPEN_CREATE, a path that has vanished since the
  // earlier checks fails instead of becoming a new empty file.
  sqlite3* connection = nullptr;
  int result = sqlite3_open_v2(utf8_path.c_str(), &connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteFileContents contents;
  // Runs one query and hands over its rows. The code is kept in the outer result so that it is
  // still there for the error text; SQLITE_DONE is the only good end.
  const auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
    // SQLITE_OK stands for the freshly prepared statement and SQLITE_ROW for a row just handled;
    // both mean that another step is due. A failed prepare skips the loop, and finalizing the null
    // statement it leaves does nothing.
    while (result == SQLITE_OK || result == SQLITE_ROW) {
      result = sqlite3_step(statement);
      if (result == SQLITE_ROW) row(statement);
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE;
  };
  const bool read =
      result == SQLITE_OK &&
      query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;",
            [&](sqlite3_stmt* statement) {
              const unsigned char* name = sqlite3_column_text(statement, 0);
              if (name != nullptr) contents.tables.emplace_back(reinterpret_cast<const char*>(name));
            }) &&
      query("PRAGMA user_version;", [&](sqlite3_stmt* statement) {
        contents.user_version = sqlite3_column_int64(statement, 0);
      });
  // The message belongs to the connection and has to be copied before the close.
  if (!read) *error = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
  sqlite3_close_v2(connection);
  if (!read) return std::nullopt;
  return contents;
}

}  // namespace

std::optional<std::string> FeatureDatabaseFileProblem(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // The checks go from cheap to costly and stop at the first that fails, each with a sentence that
  // begins with the path. A nullopt means no problem was found; rows and columns are not examined.
  std::ostringstream what;
  what << "The database path " << path;
  // The overloads with an error_code report failures through it instead of throwing, so a path
  // that does not exist ends in a message like the other cases.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) {
    what << " is not a file";
    return what.str();
  }
  const uintmax_t size = fs::file_size(path, error);
  // SQLite would open a file of 0 bytes as a valid empty database, so this case gets its own
  // message.
  if (error || size == 0) {
    what << " is an empty file (0 bytes), not a feature database";
    return what.str();
  }
  constexpr char kSqliteMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  // sizeof counts the terminating zero, so 15 characters plus 1 make the 16 bytes that are read
  // and compared. A shorter file fails the read.
  char header[sizeof(kSqliteMagic)] = {};
  std::ifstream file(path, std::ios::binary);
  if (!file.read(header, sizeof(header)) || std::memcmp(header, kSqliteMagic, sizeof(header)) != 0) {
    what << " is not an SQLite database file, not a feature database";
    return what.str();
  }
  file.close();

  // SQLite expects file names in UTF-8, while a path may use another encoding internally, as on
  // Windows. u8string returns char8_t, hence the copy into a plain string.
  const std::u8string u8_path = path.u8string();
  std::string sqlite_error;
  const std::optional<SqliteFileContents> contents =
      ReadSqliteFileContents(std::string(u8_path.begin(), u8_path.end()), &sqlite_error);
  if (!contents) {
    what << " could not be read as an SQLite database (" << sqlite_error << ")";
    return what.str();
  }
  if (contents->tables.empty()) {
    what << " is an SQLite database without tables, not a feature database";
    return what.str();
  }
  const auto has = [&](const char* table) {
    return std::find(contents->tables.begin(), contents->tables.end(), table) !=
           contents->tables.end();
  };
  std::vector<std::string> missing;
  // Rigs, frames and pose priors are not demanded, because Database::Open creates those tables if
  // they are absent. The geometry table is tested apart, since either of its two names will do:
  // Open renames inlier_matches.
  for (const char* table : {"cameras", "images", "keypoints", "descriptors", "matches"}) {
    if (!has(table)) missing.emplace_back(table);
  }
  if (!has("two_view_geometries") && !has("inlier_matches")) {
    missing.emplace_back("two_view_geometries");
  }
  if (!missing.empty()) {
    what << " is an SQLite database of another program, not a feature database (it has no "
         << "table";
    for (size_t i = 0; i < missing.size(); ++i) what << (i == 0 ? " " : ", ") << missing[i];
    what << ")";
    return what.str();
  }
  // A higher version may use a layout this code does not know, so it is refused; lower ones, down
  // to 0, pass because Open migrates them.
  if (contents->user_version < 0 || contents->user_version > kDatabaseVersion) {
    what << " is an SQLite database with user_version " << contents->user_version
         << ", not a feature database of this version (" << kDatabaseVersion << " or older)";
    return what.str();
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ connection

Database::Database(const std::filesystem::path& path) {
  // The destructor does not run for an object whose constructor throws, so a connection that Open
  // had already made must be released here. A failure of that clean-up is dropped, and the bare
  // throw still passes on the exception from Open.
  try {
    Open(path);
  } catch (...) {
    try {
      Close();
    } catch (...) {
    }
    throw;
  }
}

Database::~Database() {
  try {
    Close();
  } catch (const std::exception& error) {
    LOG(ERROR) << "Failed to close database: " << error.what();
  }
}

void Database::Open(const std::filesystem::path& path) {
  // Lets an object be reopened: the old connection and its statements go first.
  Close();
  const std::u8string u8_path = path.u8string();
  const std::string utf8_path(u8_path.begin(), u8_path.end());
  // NOMUTEX turns off SQLite's locking inside the connection, so calls on this object must not
  // overlap between threads.
  const int result =
      sqlite3_open_v2(utf8_path.c_str(), &connection_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK && connection_ != nullptr) {
    // A handle is returned even on failure and must be released.
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
  }
  SQLITE3_CALL(result);
  entries_deleted_ = false;

  // Commits do not wait for the disk. A crash of the program alone loses nothing that was
  // committed, but a power cut may damage the file.
  SQLITE3_EXEC(connection_, "PRAGMA synchronous=OFF");
  // Recent commits sit in a separate write-ahead log until a checkpoint copies them into the main
  // file, which is why Close runs one.
  SQLITE3_EXEC(connection_, "PRAGMA journal_mode=WAL");
  // The value is 64 * 1024 * 1024 bytes, or 64 MiB, the size to which a left-over log file is cut
  // back.
  SQLITE3_EXEC(connection_, "PRAGMA journal_size_limit=67108864");
  SQLITE3_EXEC(connection_, "PRAGMA temp_store=MEMORY");
  // SQLite's default is to leave foreign keys unenforced, and the setting belongs to the
  // connection. Without this line the ON DELETE CASCADE clauses have no effect, and ClearRigs and
  // ClearFrames would leave dependent rows behind.
  SQLITE3_EXEC(connection_, "PRAGMA foreign_keys=ON");
  SQLITE3_EXEC(connection_, "PRAGMA auto_vacuum=1");

  // The order is fixed: Migrate alters tables that must exist, and preparing a statement fails if
  // a column it names, such as prior_params or qvec, has not been added yet.
  CreateTables();
  Migrate();
  PrepareSQLStatements();
}

void Database::Close() {
  if (connection_ == nullptr) return;
  FinalizeSQLStatements();
  if (entries_deleted_) {
    // VACUUM rewrites the file to give freed pages back, which can take long for a large database,
    // so it runs only after a delete. It cannot run inside a transaction; a failure is logged and
    // the close goes on.
    SQLITE3_EXEC(connection_, "VACUUM");
    entries_deleted_ = false;
  }
  // Comes after the VACUUM, so that the pages it wrote to the log are moved into the main file
  // too. The close proceeds whether or not this works.
  CheckpointWal();
  // The prepared statements of this class are finalized by now, so a hit is one prepared elsewhere
  // on the connection. sqlite3_close_v2 then returns success but frees the connection only with
  // its last statement.
  if (sqlite3_next_stmt(connection_, nullptr) != nullptr) {
    LOG(WARNING) << "Closing database with unfinalized SQL statements; the connection and its "
                    "WAL stay open until they are finalized.";
  }
  const int result = sqlite3_close_v2(connection_);
  if (result != SQLITE_OK) {
    LOG(WARNING) << "Failed to close database: " << sqlite3_errstr(result);
  }
  connection_ = nullptr;
}

bool Database::CheckpointWal() {
  // Copies the log into the database file and cuts the log to zero length, which other connections
  // using the file can block. True means both steps worked; after a blocked attempt the log stays
  // and its commits remain readable.
  THROW_CHECK_NOTNULL(connection_);
  int num_log_frames = 0;
  int num_checkpointed_frames = 0;
  const int result = sqlite3_wal_checkpoint_v2(connection_, "main", SQLITE_CHECKPOINT_TRUNCATE,
                                               &num_log_frames, &num_checkpointed_frames);
  if (result == SQLITE_OK) return true;
  if (result == SQLITE_BUSY) {
    LOG(WARNING) << "Database WAL checkpoint blocked by another connection: "
                 << num_checkpointed_frames << " of " << num_log_frames
                 << " frames copied, WAL file not truncated.";
  } else {
    LOG(WARNING) << "Database WAL checkpoint failed: " << sqlite3_errstr(result);
  }
  return false;
}

void Database::CreateTables() {
  // The geometry table is left out of this list because of the rename below: if
  // two_view_geometries were created first, the old inlier_matches table could not take its name.
  for (const char* table : {"rigs", "rig_sensors", "cameras", "frames", "frame_data", "images",
                            "pose_priors", "keypoints", "descriptors", "matches"}) {
    SQLITE3_EXEC(connection_, CreateTableSQL(table).c_str());
  }
  if (ExistsTable("inlier_matches")) {
    SQLITE3_EXEC(connection_, "ALTER TABLE inlier_matches RENAME TO two_view_geometries;");
  } else {
    SQLITE3_EXEC(connection_, CreateTableSQL("two_view_geometries").c_str());
  }
}

void Database::Migrate() {
  // Each step first looks whether its column is there, so an up-to-date file keeps its columns as
  // they are. ADD COLUMN appends at the end, so this list must have the same order as the CREATE
  // text.
  for (const char* column : {"F", "E", "H", "qvec", "tvec"}) {
    if (!ExistsColumn("two_view_geometries", column)) {
      THROW_CHECK(IsKnownColumn(column));
      const std::string sql =
          FormatString("ALTER TABLE two_view_geometries ADD COLUMN %s BLOB;", column);
      SQLITE3_EXEC(connection_, sql.c_str());
    }
  }
  // Cameras already stored get NULL here, which ReadCameraRow takes as having no prior.
  if (!ExistsColumn("cameras", "prior_params")) {
    SQLITE3_EXEC(connection_, "ALTER TABLE cameras ADD COLUMN prior_params BLOB;");
  }
  if (!ExistsColumn("pose_priors", "position_covariance")) {
    // The new column starts as NULL, which ReadPosePrior would turn into a zero matrix, as if the
    // position were exact. The NaN values written below keep unknown apart from exact.
    SQLITE3_EXEC(connection_,
                 "ALTER TABLE pose_priors ADD COLUMN position_covariance BLOB DEFAULT NULL;");
    // Existing priors get an unknown covariance.
    const Eigen::Matrix3d unknown_covariance =
        Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
    sqlite3_stmt* statement = nullptr;
    SQLITE3_CALL(sqlite3_prepare_v2(connection_, "UPDATE pose_priors SET position_covariance = ?;",
                                    -1, &statement, nullptr));
    // This statement is not in statements_, so it must be finalized on the way out of an exception
    // too, or it would keep the connection from being freed. ExistsTable, ExistsColumn and
    // AggregateColumn follow the same pattern.
    try {
      WriteStaticMatrixBlob(statement, unknown_covariance, 1);
      SQLITE3_CALL(sqlite3_step(statement));
    } catch (...) {
      sqlite3_finalize(statement);
      throw;
    }
    SQLITE3_CALL(sqlite3_finalize(statement));
  }
  std::lock_guard<std::mutex> lock(VersionMutex());
  SQLITE3_EXEC(connection_, "PRAGMA user_version = 3900;");
}

void Database::PrepareSQLStatements() {
  // Statements are compiled once and rebound for each call. statements_ lists them for
  // FinalizeSQLStatements; the fields of sql_ are named aliases of the same pointers.
  statements_.clear();
  // Registers a statement as soon as it compiles, so if a later text fails and throws, Close can
  // still finalize the earlier ones.
  auto prepare = [this](sqlite3_stmt** statement, const std::string& sql) {
    SQLITE3_CALL(sqlite3_prepare_v2(connection_, sql.c_str(), -1, statement, nullptr));
    statements_.push_back(*statement);
  };
  prepare(&sql_.num_keypoints, "SELECT rows FROM keypoints WHERE image_id = ?;");
  prepare(&sql_.num_descriptors, "SELECT rows FROM descriptors WHERE image_id = ?;");
  prepare(&sql_.exists_rig, "SELECT 1 FROM rigs WHERE rig_id = ?;");
  prepare(&sql_.exists_camera, "SELECT 1 FROM cameras WHERE camera_id = ?;");
  prepare(&sql_.exists_frame, "SELECT 1 FROM frames WHERE frame_id = ?;");
  prepare(&sql_.exists_image_id, "SELECT 1 FROM images WHERE image_id = ?;");
  prepare(&sql_.exists_image_name, "SELECT 1 FROM images WHERE name = ?;");
  prepare(&sql_.exists_pose_prior, "SELECT 1 FROM pose_priors WHERE image_id = ?;");
  prepare(&sql_.exists_keypoints, "SELECT 1 FROM keypoints WHERE image_id = ?;");
  prepare(&sql_.exists_descriptors, "SELECT 1 FROM descriptors WHERE image_id = ?;");
  prepare(&sql_.exists_matches, "SELECT 1 FROM matches WHERE pair_id = ?;");
  prepare(&sql_.exists_two_view_geometry, "SELECT 1 FROM two_view_geometries WHERE pair_id = ?;");
  prepare(&sql_.add_rig,
          "INSERT INTO rigs(rig_id, ref_sensor_id, ref_sensor_type) VALUES(?, ?, ?);");
  prepare(&sql_.add_rig_sensor,
          "INSERT INTO rig_sensors(rig_id, sensor_id, sensor_type, sensor_from_rig) "
          "VALUES(?, ?, ?, ?);");
  prepare(&sql_.add_camera,
          "INSERT INTO cameras(camera_id, model, width, height, params, prior_focal_length, "
          "prior_params) VALUES(?, ?, ?, ?, ?, ?, ?);");
  prepare(&sql_.add_frame, "INSERT INTO frames(frame_id, rig_id) VALUES(?, ?);");
  prepare(&sql_.add_frame_data,
          "INSERT INTO frame_data(frame_id, data_id, sensor_id, sensor_type) VALUES(?, ?, ?, ?);");
  prepare(&sql_.add_image, "INSERT INTO images(image_id, name, camera_id) VALUES(?, ?, ?);");
  prepare(&sql_.update_rig, "UPDATE rigs SET ref_sensor_id=?, ref_sensor_type=? WHERE rig_id=?;");
  // The six values stand in the order in which BindCameraValues binds them, here as parameters 1
  // to 6 with the id at 7; in add_camera the id is 1 and they are 2 to 7.
  prepare(&sql_.update_camera,
          "UPDATE cameras SET model=?, width=?, height=?, params=?, prior_focal_length=?, "
          "prior_params=? WHERE camera_id=?;");
  prepare(&sql_.update_frame, "UPDATE frames SET rig_id=? WHERE frame_id=?;");
  prepare(&sql_.update_image, "UPDATE images SET name=?, camera_id=? WHERE image_id=?;");
  prepare(&sql_.update_pose_prior,
          "UPDATE pose_priors SET position=?, coordinate_system=?, position_covariance=? WHERE "
          "image_id=?;");
  // The ordering is required: ReadRigRows starts a new Rig whenever the id changes, so scattered
  // rows would yield one rig several times in pieces.
  prepare(&sql_.read_rigs, std::string(kReadRigsSQL) + " ORDER BY rigs.rig_id;");
  prepare(&sql_.read_rig,
          std::string(kReadRigsSQL) + " WHERE rigs.rig_id = ? ORDER BY rigs.rig_id;");
  prepare(&sql_.read_rig_with_sensor,
          "SELECT rig_id FROM rig_sensors WHERE sensor_id = ? AND sensor_type = ?;");
  prepare(&sql_.read_rig_with_ref_sensor,
          "SELECT rig_id FROM rigs WHERE ref_sensor_id = ? AND ref_sensor_type = ?;");
  // SELECT * relies on the column positions of the table, which ReadCameraRow addresses by number.
  // A new column anywhere but at the end would shift them.
  prepare(&sql_.read_cameras, "SELECT * FROM cameras;");
  prepare(&sql_.read_camera, "SELECT * FROM cameras WHERE camera_id = ?;");
  prepare(&sql_.read_frames, std::string(kReadFramesSQL) + " ORDER BY frames.frame_id;");
  prepare(&sql_.read_frame,
          std::string(kReadFramesSQL) + " WHERE frames.frame_id = ? ORDER BY frames.frame_id;");
  prepare(&sql_.read_image_id, "SELECT * FROM images WHERE image_id = ?;");
  prepare(&sql_.read_images, "SELECT * FROM images;");
  prepare(&sql_.read_image_name, "SELECT * FROM images WHERE name = ?;");
  prepare(&sql_.read_pose_prior, "SELECT * FROM pose_priors WHERE image_id = ?;");
  prepare(&sql_.read_keypoints, "SELECT rows, cols, data FROM keypoints WHERE image_id = ?;");
  prepare(&sql_.read_descriptors, "SELECT rows, cols, data FROM descriptors WHERE image_id = ?;");
  prepare(&sql_.read_matches, "SELECT rows, cols, data FROM matches WHERE pair_id = ?;");
  // A pair stored with no matches has rows = 0; it is skipped here but still found by
  // ExistsMatches.
  prepare(&sql_.read_matches_all, "SELECT * FROM matches WHERE rows > 0;");
  prepare(&sql_.read_two_view_geometry,
          "SELECT rows, cols, data, config, F, E, H, qvec, tvec FROM two_view_geometries WHERE "
          "pair_id = ?;");
  prepare(&sql_.read_two_view_geometries, "SELECT * FROM two_view_geometries WHERE rows > 0;");
  prepare(&sql_.read_two_view_geometry_num_inliers,
          "SELECT pair_id, rows FROM two_view_geometries WHERE rows > 0;");
  // These are plain INSERT statements: a second write for the same image or pair violates the
  // primary key and fails, so replacing data takes an update or a delete first.
  prepare(&sql_.write_pose_prior,
          "INSERT INTO pose_priors(image_id, position, coordinate_system, position_covariance) "
          "VALUES(?, ?, ?, ?);");
  prepare(&sql_.write_keypoints,
          "INSERT INTO keypoints(image_id, rows, cols, data) VALUES(?, ?, ?, ?);");
  prepare(&sql_.write_descriptors,
          "INSERT INTO descriptors(image_id, rows, cols, data) VALUES(?, ?, ?, ?);");
  prepare(&sql_.write_matches,
          "INSERT INTO matches(pair_id, rows, cols, data) VALUES(?, ?, ?, ?);");
  prepare(&sql_.write_two_view_geometry,
          "INSERT INTO two_view_geometries(pair_id, rows, cols, data, config, F, E, H, qvec, "
          "tvec) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  prepare(&sql_.delete_rig_sensors, "DELETE FROM rig_sensors WHERE rig_id = ?;");
  prepare(&sql_.delete_frame_data, "DELETE FROM frame_data WHERE frame_id = ?;");
  prepare(&sql_.delete_matches, "DELETE FROM matches WHERE pair_id = ?;");
  prepare(&sql_.delete_two_view_geometry, "DELETE FROM two_view_geometries WHERE pair_id = ?;");
  // Only the first statement of these texts is compiled; the cascade of the
  // first empties the second table.
  prepare(&sql_.clear_rigs, "DELETE FROM rigs; DELETE FROM rig_sensors;");
  prepare(&sql_.clear_cameras, "DELETE FROM cameras;");
  prepare(&sql_.clear_frames, "DELETE FROM frames; DELETE FROM frame_data;");
  prepare(&sql_.clear_images, "DELETE FROM images;");
  prepare(&sql_.clear_pose_priors, "DELETE FROM pose_priors;");
  prepare(&sql_.clear_keypoints, "DELETE FROM keypoints;");
  prepare(&sql_.clear_descriptors, "DELETE FROM descriptors;");
  prepare(&sql_.clear_matches, "DELETE FROM matches;");
  prepare(&sql_.clear_two_view_geometries, "DELETE FROM two_view_geometries;");
}

void Database::FinalizeSQLStatements() {
  // statements_ and sql_ are cleared before the first finalize, because SQLITE3_CALL may throw in
  // the loop. A later Close then cannot finalize the same pointer again.
  std::vector<sqlite3_stmt*> statements;
  statements.swap(statements_);
  sql_ = Statements();
  for (sqlite3_stmt* statement : statements) {
    SQLITE3_CALL(sqlite3_finalize(statement));
  }
}

bool Database::ExistsTable(const std::string& table) const {
  // The table name is a value in this query and can be bound, unlike in ExistsColumn, so it needs
  // no check against kTableNames.
  sqlite3_stmt* statement = nullptr;
  SQLITE3_CALL(sqlite3_prepare_v2(connection_,
                                  "SELECT name FROM sqlite_master WHERE type='table' AND name = ?;",
                                  -1, &statement, nullptr));
  bool exists = false;
  try {
    BindText(statement, 1, table);
    exists = SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW;
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  SQLITE3_CALL(sqlite3_finalize(statement));
  return exists;
}

bool Database::ExistsColumn(const std::string& table, const std::string& column) const {
  THROW_CHECK(IsKnownTable(table)) << "(" << table << ")";
  const std::string sql = FormatString("PRAGMA table_info(%s);", table.c_str());
  sqlite3_stmt* statement = nullptr;
  SQLITE3_CALL(sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr));
  bool exists = false;
  try {
    while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(statement, 1);
      if (name != nullptr && column == reinterpret_cast<const char*>(name)) {
        exists = true;
        break;
      }
    }
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  SQLITE3_CALL(sqlite3_finalize(statement));
  return exists;
}

// ------------------------------------------------------------------ statement routines

bool Database::ExistsRowId(sqlite3_stmt* statement, int64_t row_id) const {
  // Works for any SELECT 1 statement with one integer parameter. The comparison is done before the
  // resetter runs at the end of the scope, so the reset cannot affect the answer.
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, row_id));
  return SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW;
}

bool Database::ExistsRowString(sqlite3_stmt* statement, const std::string& row_entry) const {
  StatementResetter reset(statement);
  BindText(statement, 1, row_entry);
  return SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW;
}

int64_t Database::NumRowsForImage(sqlite3_stmt* statement, image_t image_id) const {
  // An image without an entry and one with an empty entry both give 0; ExistsKeypoints and
  // ExistsDescriptors tell them apart.
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    return sqlite3_column_int64(statement, 0);
  }
  return 0;
}

int64_t Database::AggregateColumn(const char* function, const std::string& column,
                                  const std::string& table) const {
  // Only the database's own names are put into the text.
  THROW_CHECK(IsKnownTable(table)) << "(" << table << ")";
  // The function and column names are not checked here: the callers pass fixed function names, and
  // SumColumn and MaxColumn check the column first. A new caller has to do the same.
  const std::string sql =
      FormatString("SELECT %s(%s) FROM %s;", function, column.c_str(), table.c_str());
  sqlite3_stmt* statement = nullptr;
  SQLITE3_CALL(sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr));
  int64_t value = 0;
  try {
    // SUM and MAX of an empty table give one row holding NULL, which sqlite3_column_int64 reads as
    // 0. A maximum of 0 can therefore also mean that there are no rows.
    if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  SQLITE3_CALL(sqlite3_finalize(statement));
  return value;
}

int64_t Database::CountRows(const std::string& table) const {
  return AggregateColumn("COUNT", "*", table);
}

int64_t Database::SumColumn(const std::string& column, const std::string& table) const {
  THROW_CHECK(IsKnownColumn(column)) << "(" << column << ")";
  return AggregateColumn("SUM", column, table);
}

int64_t Database::MaxColumn(const std::string& column, const std::string& table) const {
  THROW_CHECK(IsKnownColumn(column)) << "(" << column << ")";
  return AggregateColumn("MAX", column, table);
}

Camera Database::ReadCameraRow(sqlite3_stmt* statement) {
  // Expects the statement to stand on a row of SELECT * FROM cameras. The parameters must match
  // the camera model exactly, or it throws; a prior that does not fit is only dropped with a
  // warning.
  Camera camera;
  camera.camera_id = static_cast<camera_t>(sqlite3_column_int64(statement, 0));
  camera.model_id = static_cast<CameraModelId>(sqlite3_column_int64(statement, 1));
  camera.width = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
  camera.height = static_cast<uint64_t>(sqlite3_column_int64(statement, 3));

  const size_t num_params_bytes = static_cast<size_t>(sqlite3_column_bytes(statement, 4));
  const size_t num_params = num_params_bytes / sizeof(double);
  THROW_CHECK_EQ(num_params, CameraModelNumParams(camera.model_id));
  // Integer division hides a partial value: 33 bytes give 33 / 8 = 4 parameters, and only
  // multiplying back, 32 against 33, shows the extra byte.
  THROW_CHECK_EQ(num_params_bytes, num_params * sizeof(double));
  camera.params.resize(num_params);
  if (num_params_bytes > 0) {
    std::memcpy(camera.params.data(), sqlite3_column_blob(statement, 4), num_params_bytes);
  }

  camera.has_prior_focal_length = sqlite3_column_int64(statement, 5) != 0;

  const size_t num_prior_bytes = static_cast<size_t>(sqlite3_column_bytes(statement, 6));
  if (num_prior_bytes > 0) {
    const size_t num_prior_params = num_prior_bytes / sizeof(double);
    if (num_prior_params == num_params && num_prior_bytes == num_prior_params * sizeof(double)) {
      camera.prior_params.resize(num_prior_params);
      std::memcpy(camera.prior_params.data(), sqlite3_column_blob(statement, 6), num_prior_bytes);
    } else {
      LOG(WARNING) << "Ignoring stored intrinsics prior for camera " << camera.camera_id << ": "
                   << num_prior_params << " entries do not match model size " << num_params << ".";
    }
  }
  return camera;
}

Image Database::ReadImageRow(sqlite3_stmt* statement) {
  Image image;
  image.SetImageId(static_cast<image_t>(sqlite3_column_int64(statement, 0)));
  // The text is fetched before its length, because sqlite3_column_bytes then gives the size of
  // that UTF-8 form. Using this size instead of a terminating zero matches BindText, which stores
  // the exact byte count.
  const unsigned char* name = sqlite3_column_text(statement, 1);
  image.SetName(name != nullptr
                    ? std::string(reinterpret_cast<const char*>(name),
                                  static_cast<size_t>(sqlite3_column_bytes(statement, 1)))
                    : std::string());
  image.SetCameraId(static_cast<camera_t>(sqlite3_column_int64(statement, 2)));
  return image;
}

void Database::ReadRigRows(sqlite3_stmt* statement, const std::function<void(Rig)>& new_rig) {
  // Folds joined rows into rigs: a change of id hands the finished rig to new_rig and starts the
  // next. Rows (1, a), (1, b), (2, NULL) give rig 1 with two extra sensors at the third row and
  // rig 2 after the loop. An invalid id marks that nothing has been collected, so an empty result
  // calls nothing.
  Rig rig;
  while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    const rig_t rig_id = static_cast<rig_t>(sqlite3_column_int64(statement, 0));
    if (rig_id != rig.RigId()) {
      if (rig.RigId() != kInvalidRigId) new_rig(std::move(rig));
      // The old object has been moved from or is still the start value; a fresh one makes sure
      // that no sensor of the previous rig carries over.
      rig = Rig();
      rig.SetRigId(rig_id);
      rig.AddRefSensor(sensor_t(static_cast<SensorType>(sqlite3_column_int64(statement, 2)),
                                static_cast<uint32_t>(sqlite3_column_int64(statement, 1))));
    }
    // NULL comes from the outer join: the rig has no sensor besides the reference sensor added
    // above.
    if (sqlite3_column_type(statement, 3) == SQLITE_NULL) continue;
    rig.AddSensor(sensor_t(static_cast<SensorType>(sqlite3_column_int64(statement, 4)),
                           static_cast<uint32_t>(sqlite3_column_int64(statement, 3))),
                  ReadSensorPose(statement, 5));
  }
  // The last rig has no following row to trigger the hand-over in the loop.
  if (rig.RigId() != kInvalidRigId) new_rig(std::move(rig));
}

void Database::ReadFrameRows(sqlite3_stmt* statement, const std::function<void(Frame)>& new_frame) {
  // Same folding as in ReadRigRows: one Frame for each run of rows with equal frame_id, so the
  // query must be ordered by it. A frame without data has NULL in column 2 and is still delivered.
  Frame frame;
  while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    const frame_t frame_id = static_cast<frame_t>(sqlite3_column_int64(statement, 0));
    if (frame_id != frame.FrameId()) {
      if (frame.FrameId() != kInvalidFrameId) new_frame(std::move(frame));
      frame = Frame();
      frame.SetFrameId(frame_id);
      frame.SetRigId(static_cast<rig_t>(sqlite3_column_int64(statement, 1)));
    }
    if (sqlite3_column_type(statement, 2) == SQLITE_NULL) continue;
    frame.AddDataId(data_t(sensor_t(static_cast<SensorType>(sqlite3_column_int64(statement, 4)),
                                    static_cast<uint32_t>(sqlite3_column_int64(statement, 3))),
                           static_cast<uint32_t>(sqlite3_column_int64(statement, 2))));
  }
  if (frame.FrameId() != kInvalidFrameId) new_frame(std::move(frame));
}

void Database::InsertRigSensorRows(rig_t rig_id, const Rig& rig, sqlite3_stmt* statement) {
  // rig_id is passed apart from rig because WriteRig has just received a new id from SQLite, which
  // the const rig does not carry. The reference sensor is left out, as it lives in the rigs row.
  for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
    // Stands inside the loop because a stepped statement must be reset before it takes new
    // bindings.
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, rig_id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, sensor_id.id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 3, static_cast<int64_t>(sensor_id.type)));
    // Declared outside the branch, since the blob is bound without a copy and must still exist at
    // the step below.
    SensorPoseBlob pose_blob;
    if (sensor_from_rig.has_value()) {
      pose_blob = SensorPoseToBlob(*sensor_from_rig);
      WriteStaticMatrixBlob(statement, pose_blob, 4);
    } else {
      BindNull(statement, 4);
    }
    SQLITE3_CALL(sqlite3_step(statement));
  }
}

void Database::InsertFrameDataRows(frame_t frame_id, const Frame& frame, sqlite3_stmt* statement) {
  // A data item that already belongs to a frame breaks the unique index and throws, after the rows
  // before it have been written. A surrounding DatabaseTransaction undoes those.
  for (const data_t& data_id : frame.DataIds()) {
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, frame_id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, static_cast<int64_t>(data_id.id)));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 3, data_id.sensor_id.id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 4, static_cast<int64_t>(data_id.sensor_id.type)));
    SQLITE3_CALL(sqlite3_step(statement));
  }
}

void Database::BindCameraValues(sqlite3_stmt* statement, const Camera& camera, int first_param) {
  // Fills six consecutive parameters. WriteCamera starts at 2, after the id; UpdateCamera starts
  // at 1 and binds the id at 7. The camera's vectors are bound in place and must live until the
  // step.
  SQLITE3_CALL(sqlite3_bind_int64(statement, first_param, static_cast<int64_t>(camera.model_id)));
  SQLITE3_CALL(sqlite3_bind_int64(statement, first_param + 1, static_cast<int64_t>(camera.width)));
  SQLITE3_CALL(sqlite3_bind_int64(statement, first_param + 2, static_cast<int64_t>(camera.height)));
  BindDoubles(statement, camera.params, first_param + 3);
  SQLITE3_CALL(
      sqlite3_bind_int64(statement, first_param + 4, camera.has_prior_focal_length ? 1 : 0));
  BindDoubles(statement, camera.prior_params, first_param + 5);
}

// ------------------------------------------------------------------ existence and counts

bool Database::ExistsRig(rig_t rig_id) const { return ExistsRowId(sql_.exists_rig, rig_id); }

bool Database::ExistsCamera(camera_t camera_id) const {
  return ExistsRowId(sql_.exists_camera, camera_id);
}

bool Database::ExistsFrame(frame_t frame_id) const {
  return ExistsRowId(sql_.exists_frame, frame_id);
}

bool Database::ExistsImage(image_t image_id) const {
  return ExistsRowId(sql_.exists_image_id, image_id);
}

bool Database::ExistsImageWithName(const std::string& name) const {
  return ExistsRowString(sql_.exists_image_name, name);
}

bool Database::ExistsPosePrior(image_t image_id) const {
  return ExistsRowId(sql_.exists_pose_prior, image_id);
}

bool Database::ExistsKeypoints(image_t image_id) const {
  return ExistsRowId(sql_.exists_keypoints, image_id);
}

bool Database::ExistsDescriptors(image_t image_id) const {
  return ExistsRowId(sql_.exists_descriptors, image_id);
}

bool Database::ExistsMatches(image_t image_id1, image_t image_id2) const {
  // The key is the same for both orders of the ids, so (7, 3) finds what was written for (3, 7). A
  // stored row with zero matches counts as existing.
  return ExistsRowId(sql_.exists_matches,
                     static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2)));
}

bool Database::ExistsTwoViewGeometry(image_t image_id1, image_t image_id2) const {
  return ExistsRowId(sql_.exists_two_view_geometry,
                     static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2)));
}

int64_t Database::NumImages() const { return CountRows("images"); }

int64_t Database::NumKeypointsForImage(image_t image_id) const {
  return NumRowsForImage(sql_.num_keypoints, image_id);
}

int64_t Database::NumDescriptorsForImage(image_t image_id) const {
  return NumRowsForImage(sql_.num_descriptors, image_id);
}

// ------------------------------------------------------------------ reads

Rig Database::ReadRig(rig_t rig_id) const {
  // The id limits the query to one rig, so the callback runs once at most. For an unknown id it
  // does not run, and a default Rig is returned.
  sqlite3_stmt* statement = sql_.read_rig;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, rig_id));
  Rig rig;
  ReadRigRows(statement, [&rig](Rig new_rig) { rig = std::move(new_rig); });
  return rig;
}

std::optional<rig_t> Database::ReadRigIdOfSensor(const sensor_t& sensor_id,
                                                 RigSensorLookup lookup) const {
  // The two queries share their parameters and result column, so only the choice of statement
  // differs. The unique index in either table means one row at most.
  sqlite3_stmt* statement = lookup == RigSensorLookup::kNonRefSensor
                                ? sql_.read_rig_with_sensor
                                : sql_.read_rig_with_ref_sensor;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, sensor_id.id));
  SQLITE3_CALL(sqlite3_bind_int64(statement, 2, static_cast<int64_t>(sensor_id.type)));
  if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    return static_cast<rig_t>(sqlite3_column_int64(statement, 0));
  }
  return std::nullopt;
}

Camera Database::ReadCamera(camera_t camera_id) const {
  sqlite3_stmt* statement = sql_.read_camera;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, camera_id));
  // An unknown id gives a default Camera, not an error, and ReadImage and ReadFrame behave alike;
  // the Exists methods tell the cases apart.
  if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) return ReadCameraRow(statement);
  return Camera();
}

Frame Database::ReadFrame(frame_t frame_id) const {
  sqlite3_stmt* statement = sql_.read_frame;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, frame_id));
  Frame frame;
  ReadFrameRows(statement, [&frame](Frame new_frame) { frame = std::move(new_frame); });
  return frame;
}

Image Database::ReadImage(image_t image_id) const {
  sqlite3_stmt* statement = sql_.read_image_id;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) return ReadImageRow(statement);
  return Image();
}

std::optional<Image> Database::ReadImageWithName(const std::string& name) const {
  sqlite3_stmt* statement = sql_.read_image_name;
  StatementResetter reset(statement);
  BindText(statement, 1, name);
  if (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) return ReadImageRow(statement);
  return std::nullopt;
}

PosePrior Database::ReadPosePrior(image_t image_id) const {
  sqlite3_stmt* statement = sql_.read_pose_prior;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  // Keeps its default values if the image has no stored prior, so Merge asks ExistsPosePrior
  // first.
  PosePrior prior;
  const int rc = SQLITE3_CALL(sqlite3_step(statement));
  if (rc == SQLITE_ROW) {
    prior.position = ReadStaticMatrixBlob<Eigen::Vector3d>(statement, rc, 1);
    prior.coordinate_system =
        static_cast<PosePrior::CoordinateSystem>(sqlite3_column_int64(statement, 2));
    // Read as a plain Matrix3d, the type whose layout WritePosePrior stores, unlike F, E and H,
    // which go through a row-major type.
    prior.position_covariance = ReadStaticMatrixBlob<Eigen::Matrix3d>(statement, rc, 3);
  }
  return prior;
}

FeatureKeypointsBlob Database::ReadKeypoints(image_t image_id) const {
  sqlite3_stmt* statement = sql_.read_keypoints;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  const int rc = SQLITE3_CALL(sqlite3_step(statement));
  return ReadDynamicMatrixBlob<FeatureKeypointsBlob>(statement, rc, 0);
}

FeatureDescriptors Database::ReadDescriptors(image_t image_id) const {
  sqlite3_stmt* statement = sql_.read_descriptors;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  const int rc = SQLITE3_CALL(sqlite3_step(statement));
  return ReadDynamicMatrixBlob<FeatureDescriptors>(statement, rc, 0);
}

FeatureMatchesBlob Database::ReadMatches(image_t image_id1, image_t image_id2) const {
  sqlite3_stmt* statement = sql_.read_matches;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));
  const int rc = SQLITE3_CALL(sqlite3_step(statement));
  FeatureMatchesBlob blob = ReadDynamicMatrixBlob<FeatureMatchesBlob>(statement, rc, 0);
  // The stored columns belong to the smaller and the larger id. For a call with (7, 3) they are
  // swapped, so that column 0 refers to image 7 as the caller expects.
  if (image_id1 > image_id2) blob = SwapColumns(std::move(blob));
  return blob;
}

TwoViewGeometry Database::ReadTwoViewGeometry(image_t image_id1, image_t image_id2) const {
  sqlite3_stmt* statement = sql_.read_two_view_geometry;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));
  const int rc = SQLITE3_CALL(sqlite3_step(statement));
  // Without this return, the column reads would run on a statement that has no current row.
  if (rc != SQLITE_ROW) return TwoViewGeometry();
  TwoViewGeometry geometry = ReadTwoViewGeometryColumns(statement, rc, 0);
  if (image_id1 > image_id2) geometry.SwapViews();
  return geometry;
}

std::vector<Rig> Database::ReadAllRigs() const {
  sqlite3_stmt* statement = sql_.read_rigs;
  StatementResetter reset(statement);
  std::vector<Rig> rigs;
  ReadRigRows(statement, [&rigs](Rig rig) { rigs.push_back(std::move(rig)); });
  return rigs;
}

std::vector<Camera> Database::ReadAllCameras() const {
  sqlite3_stmt* statement = sql_.read_cameras;
  StatementResetter reset(statement);
  std::vector<Camera> cameras;
  while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    cameras.push_back(ReadCameraRow(statement));
  }
  return cameras;
}

std::vector<Frame> Database::ReadAllFrames() const {
  sqlite3_stmt* statement = sql_.read_frames;
  StatementResetter reset(statement);
  std::vector<Frame> frames;
  ReadFrameRows(statement, [&frames](Frame frame) { frames.push_back(std::move(frame)); });
  return frames;
}

std::vector<Image> Database::ReadAllImages() const {
  std::vector<Image> images;
  images.reserve(static_cast<size_t>(NumImages()));
  sqlite3_stmt* statement = sql_.read_images;
  StatementResetter reset(statement);
  while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    images.push_back(ReadImageRow(statement));
  }
  return images;
}

std::vector<std::pair<image_pair_t, FeatureMatches>> Database::ReadAllMatches() const {
  sqlite3_stmt* statement = sql_.read_matches_all;
  StatementResetter reset(statement);
  std::vector<std::pair<image_pair_t, FeatureMatches>> all_matches;
  int rc;
  while ((rc = SQLITE3_CALL(sqlite3_step(statement))) == SQLITE_ROW) {
    // The matches are returned as stored, smaller image id first. A caller that unpacks the key
    // with PairIdToImagePair gets the ids in the same order and needs no swap.
    const image_pair_t pair_id = static_cast<image_pair_t>(sqlite3_column_int64(statement, 0));
    all_matches.emplace_back(
        pair_id, BlobToMatches(ReadDynamicMatrixBlob<FeatureMatchesBlob>(statement, rc, 1)));
  }
  return all_matches;
}

std::vector<std::pair<image_pair_t, TwoViewGeometry>> Database::ReadAllTwoViewGeometries() const {
  sqlite3_stmt* statement = sql_.read_two_view_geometries;
  StatementResetter reset(statement);
  std::vector<std::pair<image_pair_t, TwoViewGeometry>> geometries;
  int rc;
  while ((rc = SQLITE3_CALL(sqlite3_step(statement))) == SQLITE_ROW) {
    const image_pair_t pair_id = static_cast<image_pair_t>(sqlite3_column_int64(statement, 0));
    geometries.emplace_back(pair_id, ReadTwoViewGeometryColumns(statement, rc, 1));
  }
  return geometries;
}

std::vector<std::pair<image_pair_t, int>> Database::ReadTwoViewGeometryNumInliers() const {
  sqlite3_stmt* statement = sql_.read_two_view_geometry_num_inliers;
  StatementResetter reset(statement);
  std::vector<std::pair<image_pair_t, int>> num_inliers;
  while (SQLITE3_CALL(sqlite3_step(statement)) == SQLITE_ROW) {
    num_inliers.emplace_back(static_cast<image_pair_t>(sqlite3_column_int64(statement, 0)),
                             static_cast<int>(sqlite3_column_int64(statement, 1)));
  }
  return num_inliers;
}

// ------------------------------------------------------------------ writes

rig_t Database::WriteRig(const Rig& rig) {
  // The rigs row has NOT NULL columns for the reference sensor, so a rig without sensors cannot be
  // stored. The id held by rig is ignored; SQLite assigns the one that is returned.
  THROW_CHECK(rig.NumSensors() > 0) << "Rig must have at least one sensor";
  {
    sqlite3_stmt* statement = sql_.add_rig;
    StatementResetter reset(statement);
    BindNull(statement, 1);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, rig.RefSensorId().id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 3, static_cast<int64_t>(rig.RefSensorId().type)));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  // Read before the sensor rows go in, because those inserts change sqlite3_last_insert_rowid.
  const rig_t rig_id = static_cast<rig_t>(sqlite3_last_insert_rowid(connection_));
  // A failure here leaves the rigs row behind unless a DatabaseTransaction surrounds the call.
  InsertRigSensorRows(rig_id, rig, sql_.add_rig_sensor);
  return rig_id;
}

camera_t Database::WriteCamera(const Camera& camera, bool use_camera_id) {
  if (use_camera_id) {
    // A taken id would also violate the primary key at the insert; testing first gives a message
    // that names the cause.
    THROW_CHECK(!ExistsCamera(camera.camera_id)) << "camera_id must be unique";
  }
  sqlite3_stmt* statement = sql_.add_camera;
  StatementResetter reset(statement);
  if (use_camera_id) {
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, camera.camera_id));
  } else {
    BindNull(statement, 1);
  }
  BindCameraValues(statement, camera, 2);
  SQLITE3_CALL(sqlite3_step(statement));
  // Holds for a given id too, because an INTEGER PRIMARY KEY is the rowid itself.
  return static_cast<camera_t>(sqlite3_last_insert_rowid(connection_));
}

frame_t Database::WriteFrame(const Frame& frame) {
  {
    sqlite3_stmt* statement = sql_.add_frame;
    StatementResetter reset(statement);
    BindNull(statement, 1);
    // The rig must be stored already, since foreign keys are enforced. The id held by frame is
    // ignored in favour of a new one.
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, frame.RigId()));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  const frame_t frame_id = static_cast<frame_t>(sqlite3_last_insert_rowid(connection_));
  InsertFrameDataRows(frame_id, frame, sql_.add_frame_data);
  return frame_id;
}

image_t Database::WriteImage(const Image& image) {
  sqlite3_stmt* statement = sql_.add_image;
  StatementResetter reset(statement);
  // The id held by image is not used. The insert throws if the name is taken or the camera is not
  // stored.
  BindNull(statement, 1);
  BindText(statement, 2, image.Name());
  SQLITE3_CALL(sqlite3_bind_int64(statement, 3, image.CameraId()));
  SQLITE3_CALL(sqlite3_step(statement));
  return static_cast<image_t>(sqlite3_last_insert_rowid(connection_));
}

void Database::WritePosePrior(image_t image_id, const PosePrior& pose_prior) {
  sqlite3_stmt* statement = sql_.write_pose_prior;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  WriteStaticMatrixBlob(statement, pose_prior.position, 2);
  SQLITE3_CALL(
      sqlite3_bind_int64(statement, 3, static_cast<int64_t>(pose_prior.coordinate_system)));
  WriteStaticMatrixBlob(statement, pose_prior.position_covariance, 4);
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::WriteKeypoints(image_t image_id, const FeatureKeypoints& keypoints) {
  // A named local, not a temporary, because WriteDynamicMatrixBlob binds its bytes without copying
  // them.
  const FeatureKeypointsBlob blob = KeypointsToBlob(keypoints);
  sqlite3_stmt* statement = sql_.write_keypoints;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  WriteDynamicMatrixBlob(statement, blob, 2);
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::WriteDescriptors(image_t image_id, const FeatureDescriptors& descriptors) {
  sqlite3_stmt* statement = sql_.write_descriptors;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1, image_id));
  WriteDynamicMatrixBlob(statement, descriptors, 2);
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::WriteMatches(image_t image_id1, image_t image_id2, const FeatureMatches& matches) {
  const FeatureMatchesBlob blob = MatchesToBlob(matches);
  sqlite3_stmt* statement = sql_.write_matches;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));
  // Keeps the rule that column 0 belongs to the smaller id. Matches given for (7, 3) as (index in
  // 7, index in 3) are stored as (index in 3, index in 7), and ReadMatches reverses this for the
  // same call.
  const FeatureMatchesBlob stored = image_id1 > image_id2 ? SwapColumns(blob) : blob;
  WriteDynamicMatrixBlob(statement, stored, 2);
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::WriteTwoViewGeometry(image_t image_id1, image_t image_id2,
                                    const TwoViewGeometry& two_view_geometry) {
  sqlite3_stmt* statement = sql_.write_two_view_geometry;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));

  // A swapped copy is needed only for a reversed pair, as the argument is const. It is declared in
  // the outer scope so that the pointer to it stays valid until the step.
  TwoViewGeometry swapped;
  const TwoViewGeometry* geometry = &two_view_geometry;
  if (image_id1 > image_id2) {
    swapped = two_view_geometry;
    swapped.SwapViews();
    geometry = &swapped;
  }

  // Everything bound below stays alive until the step.
  const FeatureMatchesBlob inlier_blob = MatchesToBlob(geometry->inlier_matches);
  WriteDynamicMatrixBlob(statement, inlier_blob, 2);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 5, geometry->config));

  const RowMajorMatrix3d F = geometry->F;
  const RowMajorMatrix3d E = geometry->E;
  const RowMajorMatrix3d H = geometry->H;
  const Eigen::Quaterniond& rotation = geometry->cam2_from_cam1.rotation;
  const Eigen::Vector4d qvec(rotation.w(), rotation.x(), rotation.y(), rotation.z());
  const Eigen::Vector3d tvec = geometry->cam2_from_cam1.translation;
  // Without inliers the five blobs are stored as NULL and only the config is kept. Such rows also
  // stay out of ReadAllTwoViewGeometries, which asks for rows > 0.
  if (geometry->inlier_matches.empty()) {
    for (int col = 6; col <= 10; ++col) BindNull(statement, col);
  } else {
    WriteStaticMatrixBlob(statement, F, 6);
    WriteStaticMatrixBlob(statement, E, 7);
    WriteStaticMatrixBlob(statement, H, 8);
    WriteStaticMatrixBlob(statement, qvec, 9);
    WriteStaticMatrixBlob(statement, tvec, 10);
  }
  SQLITE3_CALL(sqlite3_step(statement));
}

// ------------------------------------------------------------------ updates

void Database::UpdateRig(const Rig& rig) {
  {
    sqlite3_stmt* statement = sql_.update_rig;
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, rig.RefSensorId().id));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, static_cast<int64_t>(rig.RefSensorId().type)));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 3, rig.RigId()));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  {
    // Old sensor rows are removed before the new ones go in, otherwise a sensor kept in the rig
    // would clash with the unique index. Use a DatabaseTransaction if a failure in between must
    // not leave the rig without these rows.
    sqlite3_stmt* statement = sql_.delete_rig_sensors;
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, rig.RigId()));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  InsertRigSensorRows(rig.RigId(), rig, sql_.add_rig_sensor);
}

void Database::UpdateCamera(const Camera& camera) {
  sqlite3_stmt* statement = sql_.update_camera;
  StatementResetter reset(statement);
  BindCameraValues(statement, camera, 1);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 7, camera.camera_id));
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::UpdateFrame(const Frame& frame) {
  {
    sqlite3_stmt* statement = sql_.update_frame;
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, frame.RigId()));
    SQLITE3_CALL(sqlite3_bind_int64(statement, 2, frame.FrameId()));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  {
    // The data rows are replaced as a whole, as in UpdateRig: delete first, then insert, because
    // of the unique index on data_id and sensor_type.
    sqlite3_stmt* statement = sql_.delete_frame_data;
    StatementResetter reset(statement);
    SQLITE3_CALL(sqlite3_bind_int64(statement, 1, frame.FrameId()));
    SQLITE3_CALL(sqlite3_step(statement));
  }
  InsertFrameDataRows(frame.FrameId(), frame, sql_.add_frame_data);
}

void Database::UpdateImage(const Image& image) {
  sqlite3_stmt* statement = sql_.update_image;
  StatementResetter reset(statement);
  BindText(statement, 1, image.Name());
  SQLITE3_CALL(sqlite3_bind_int64(statement, 2, image.CameraId()));
  SQLITE3_CALL(sqlite3_bind_int64(statement, 3, image.ImageId()));
  SQLITE3_CALL(sqlite3_step(statement));
}

void Database::UpdatePosePrior(image_t image_id, const PosePrior& pose_prior) {
  sqlite3_stmt* statement = sql_.update_pose_prior;
  StatementResetter reset(statement);
  WriteStaticMatrixBlob(statement, pose_prior.position, 1);
  SQLITE3_CALL(
      sqlite3_bind_int64(statement, 2, static_cast<int64_t>(pose_prior.coordinate_system)));
  WriteStaticMatrixBlob(statement, pose_prior.position_covariance, 3);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 4, image_id));
  SQLITE3_CALL(sqlite3_step(statement));
}

// ------------------------------------------------------------------ deletes

void Database::DeleteMatches(image_t image_id1, image_t image_id2) {
  sqlite3_stmt* statement = sql_.delete_matches;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));
  SQLITE3_CALL(sqlite3_step(statement));
  // Makes the next Close run VACUUM. It is set even if no row matched.
  entries_deleted_ = true;
}

void Database::DeleteTwoViewGeometry(image_t image_id1, image_t image_id2) {
  sqlite3_stmt* statement = sql_.delete_two_view_geometry;
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_bind_int64(statement, 1,
                                  static_cast<int64_t>(ImagePairToPairId(image_id1, image_id2))));
  SQLITE3_CALL(sqlite3_step(statement));
  entries_deleted_ = true;
}

void Database::RunClear(sqlite3_stmt* statement) {
  StatementResetter reset(statement);
  SQLITE3_CALL(sqlite3_step(statement));
  entries_deleted_ = true;
}

// Also empties rig_sensors, frames and, through these, frame_data, because the foreign keys
// cascade from rigs.
void Database::ClearRigs() { RunClear(sql_.clear_rigs); }
// Fails while images still refer to a camera, since that foreign key has no cascade.
void Database::ClearCameras() { RunClear(sql_.clear_cameras); }
void Database::ClearFrames() { RunClear(sql_.clear_frames); }
// Takes pose priors, keypoints and descriptors along by cascade, but not matches and two-view
// geometries, which have no foreign key to images.
void Database::ClearImages() { RunClear(sql_.clear_images); }
void Database::ClearPosePriors() { RunClear(sql_.clear_pose_priors); }
void Database::ClearDescriptors() { RunClear(sql_.clear_descriptors); }
void Database::ClearKeypoints() { RunClear(sql_.clear_keypoints); }
void Database::ClearMatches() { RunClear(sql_.clear_matches); }
void Database::ClearTwoViewGeometries() { RunClear(sql_.clear_two_view_geometries); }

void Database::ClearAllTables() {
  // Dependents go before what they refer to; above all, images must go before cameras. Each call
  // is a statement of its own, so a failure part-way leaves the earlier tables empty unless a
  // transaction surrounds this.
  ClearMatches();
  ClearTwoViewGeometries();
  ClearDescriptors();
  ClearKeypoints();
  ClearPosePriors();
  ClearFrames();
  ClearImages();
  ClearRigs();
  ClearCameras();
}

// ------------------------------------------------------------------ merge

void Database::Merge(const Database& database1, const Database& database2,
                     Database* merged_database) {
  // Works in order of dependency, cameras, rigs, images, frames, then pair data, because later
  // steps need the id maps of earlier ones. The target assigns new ids, so two sources that both
  // have a camera 1 do not collide.
  THROW_CHECK_NOTNULL(merged_database);
  // One transaction on the target: a failure rolls every write back, so the
  // target never stays half-filled.
  DatabaseTransaction transaction(merged_database);

  // Old id to new id, one map for each source, since the same old id can occur in both. A lookup
  // with at() throws for an id that was not copied, and the merge is rolled back.
  std::unordered_map<camera_t, camera_t> new_camera_ids1;
  std::unordered_map<camera_t, camera_t> new_camera_ids2;
  std::unordered_map<rig_t, rig_t> new_rig_ids1;
  std::unordered_map<rig_t, rig_t> new_rig_ids2;
  std::unordered_map<image_t, image_t> new_image_ids1;
  std::unordered_map<image_t, image_t> new_image_ids2;

  auto merge_cameras = [&](const Database& database,
                           std::unordered_map<camera_t, camera_t>* new_camera_ids) {
    for (const Camera& camera : database.ReadAllCameras()) {
      (*new_camera_ids)[camera.camera_id] = merged_database->WriteCamera(camera, false);
    }
  };
  merge_cameras(database1, &new_camera_ids1);
  merge_cameras(database2, &new_camera_ids2);

  auto translate_sensor = [](const sensor_t& sensor_id,
                             const std::unordered_map<camera_t, camera_t>& new_camera_ids) {
    // Only camera sensors are renumbered. Other types keep their ids, so the same id and type in
    // both sources can clash in the unique index.
    if (sensor_id.type == SensorType::CAMERA) {
      return sensor_t(SensorType::CAMERA, new_camera_ids.at(sensor_id.id));
    }
    return sensor_id;
  };

  auto merge_rigs = [&](const Database& database,
                        const std::unordered_map<camera_t, camera_t>& new_camera_ids,
                        std::unordered_map<rig_t, rig_t>* new_rig_ids) {
    for (const Rig& rig : database.ReadAllRigs()) {
      Rig new_rig;
      new_rig.SetRigId(rig.RigId());
      if (rig.NumSensors() > 0) {
        new_rig.AddRefSensor(translate_sensor(rig.RefSensorId(), new_camera_ids));
        for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
          new_rig.AddSensor(translate_sensor(sensor_id, new_camera_ids), sensor_from_rig);
        }
      }
      (*new_rig_ids)[rig.RigId()] = merged_database->WriteRig(new_rig);
    }
  };
  merge_rigs(database1, new_camera_ids1, &new_rig_ids1);
  merge_rigs(database2, new_camera_ids2, &new_rig_ids2);

  auto merge_images = [&](const Database& database,
                          const std::unordered_map<camera_t, camera_t>& new_camera_ids,
                          std::unordered_map<image_t, image_t>* new_image_ids) {
    for (Image& image : database.ReadAllImages()) {
      image.SetCameraId(new_camera_ids.at(image.CameraId()));
      // Also catches names the target held before the merge. The name column is UNIQUE, so the
      // insert would fail anyway; this check gives the reason.
      THROW_CHECK(!merged_database->ExistsImageWithName(image.Name()))
          << "The two databases must not contain images with the same name, but there are "
             "images with name "
          << image.Name() << " in both databases";
      // WriteImage takes the image as const, so image.ImageId() below is still the old id and fits
      // the queries on the source.
      const image_t new_image_id = merged_database->WriteImage(image);
      (*new_image_ids)[image.ImageId()] = new_image_id;
      const FeatureKeypoints keypoints = ReadKeypointsBlob(database.ReadKeypoints(image.ImageId()));
      const FeatureDescriptors descriptors = database.ReadDescriptors(image.ImageId());
      merged_database->WriteKeypoints(new_image_id, keypoints);
      merged_database->WriteDescriptors(new_image_id, descriptors);
      // ReadPosePrior returns a default prior for a missing row, which would be stored as a real
      // one without this test.
      if (database.ExistsPosePrior(image.ImageId())) {
        merged_database->WritePosePrior(new_image_id, database.ReadPosePrior(image.ImageId()));
      }
    }
  };
  merge_images(database1, new_camera_ids1, &new_image_ids1);
  merge_images(database2, new_camera_ids2, &new_image_ids2);

  auto merge_frames = [&](const Database& database,
                          const std::unordered_map<camera_t, camera_t>& new_camera_ids,
                          const std::unordered_map<rig_t, rig_t>& new_rig_ids,
                          const std::unordered_map<image_t, image_t>& new_image_ids) {
    for (const Frame& frame : database.ReadAllFrames()) {
      Frame new_frame;
      new_frame.SetFrameId(frame.FrameId());
      new_frame.SetRigId(new_rig_ids.at(frame.RigId()));
      for (const data_t& data_id : frame.DataIds()) {
        // For a camera the data id is an image id and can be translated by the image map. There is
        // no map for other data, so the merge stops.
        if (data_id.sensor_id.type != SensorType::CAMERA) {
          throw std::runtime_error("Data type not supported: " +
                                   SensorTypeToString(data_id.sensor_id.type));
        }
        new_frame.AddDataId(
            data_t(sensor_t(SensorType::CAMERA, new_camera_ids.at(data_id.sensor_id.id)),
                   new_image_ids.at(static_cast<image_t>(data_id.id))));
      }
      merged_database->WriteFrame(new_frame);
    }
  };
  merge_frames(database1, new_camera_ids1, new_rig_ids1, new_image_ids1);
  merge_frames(database2, new_camera_ids2, new_rig_ids2, new_image_ids2);

  auto merge_matches = [&](const Database& database,
                           const std::unordered_map<image_t, image_t>& new_image_ids) {
    // ReadAllMatches returns only pairs with rows > 0, so pairs stored without a match are not
    // carried over.
    for (const auto& [pair_id, matches] : database.ReadAllMatches()) {
      const auto [image_id1, image_id2] = PairIdToImagePair(pair_id);
      // The new ids need not keep the order of the old ones. If 3 becomes 12 and 7 becomes 10,
      // WriteMatches sees 12 > 10, swaps the columns and stores the row under (10, 12).
      // WriteTwoViewGeometry handles this likewise.
      merged_database->WriteMatches(new_image_ids.at(image_id1), new_image_ids.at(image_id2),
                                    matches);
    }
  };
  merge_matches(database1, new_image_ids1);
  merge_matches(database2, new_image_ids2);

  auto merge_geometries = [&](const Database& database,
                              const std::unordered_map<image_t, image_t>& new_image_ids) {
    for (const auto& [pair_id, geometry] : database.ReadAllTwoViewGeometries()) {
      const auto [image_id1, image_id2] = PairIdToImagePair(pair_id);
      merged_database->WriteTwoViewGeometry(new_image_ids.at(image_id1),
                                            new_image_ids.at(image_id2), geometry);
    }
  };
  merge_geometries(database1, new_image_ids1);
  merge_geometries(database2, new_image_ids2);
}

// ------------------------------------------------------------------ transaction

DatabaseTransaction::DatabaseTransaction(Database* database)
    : database_(ThrowCheckNotNull(__FILE__, __LINE__, "'database_' Must be non NULL", database)),
      database_lock_(database_->transaction_mutex_),
      uncaught_exceptions_(std::uncaught_exceptions()) {
  // A Database without an open connection is refused. The lock taken in the initialiser list makes
  // a transaction from another thread on the same Database wait, as SQLite does not nest BEGIN.
  THROW_CHECK_NOTNULL(database_->connection_);
  if (SQLITE3_EXEC(database_->connection_, "BEGIN TRANSACTION") != SQLITE_OK) {
    // The lock is released as the members unwind.
    throw std::runtime_error(std::string("SQLite error: BEGIN TRANSACTION failed: ") +
                             sqlite3_errmsg(database_->connection_));
  }
}

DatabaseTransaction::~DatabaseTransaction() noexcept(false) {
  sqlite3* connection = database_->connection_;
  // If the Database was closed inside the transaction, there is no connection left on which to end
  // it.
  if (connection == nullptr) return;
  // Compares with the count at construction instead of testing for zero. A transaction begun while
  // an exception is already in flight, 1 then and 1 now, still commits, whereas 2 now means that
  // its own scope is being left by an exception.
  if (std::uncaught_exceptions() > uncaught_exceptions_) {
    // Some SQLite failures end the transaction themselves.
    if (!sqlite3_get_autocommit(connection)) {
      SQLITE3_EXEC(connection, "ROLLBACK TRANSACTION");
    }
    return;
  }
  // END is the same as COMMIT. It can fail with the transaction still open, for example while
  // another connection blocks the write, and then the writes are rolled back and the caller gets
  // an exception.
  if (SQLITE3_EXEC(connection, "END TRANSACTION") != SQLITE_OK) {
    // Copied before the rollback, because sqlite3_errmsg describes the latest call on the
    // connection.
    const std::string message =
        std::string("SQLite error: END TRANSACTION failed: ") + sqlite3_errmsg(connection);
    // Leave the connection outside any transaction, then report.
    if (!sqlite3_get_autocommit(connection)) {
      SQLITE3_EXEC(connection, "ROLLBACK TRANSACTION");
    }
    database_lock_.unlock();
    throw std::runtime_error(message);
  }
}

}  // namespace sfmkit
