/*
 * Implements the commands that create, clean, merge and rig-configure a feature database, plus the
 * checks they share. Each command parses its options, turns down unsuitable paths with exit code
 * 1, and only then constructs a Database. That order matters because constructing one creates a
 * missing file and its tables. Cleaning is driven by a table that maps a type name to the clearing
 * methods to run.
 */
#include "sfmkit/exe/database.h"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/rig_config.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// The error_code overload reports failure without throwing, but then returns the largest
// uintmax_t. Mapping that to 0 keeps the sum in DatabaseFileSize from wrapping around.
uint64_t FileSizeOrZero(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// `type` has to be written in lower case, because the cleaner lowers the user's text before
// comparing. `clears` holds member function pointers that are called in the order listed.
struct CleanupType {
  const char* type;
  const char* heading;
  std::vector<void (Database::*)()> clears;
};

const std::vector<CleanupType>& CleanupTypes() {
  // Built once and kept until the program ends, so the cleaner may hold a pointer to an entry.
  static const std::vector<CleanupType> types = {
      {"all", "Clearing all tables", {&Database::ClearAllTables}},
      {"images",
       "Clearing Images and all dependent tables",
       {&Database::ClearImages, &Database::ClearTwoViewGeometries, &Database::ClearMatches}},
      {"features",
       "Clearing image features and matches",
       {&Database::ClearDescriptors, &Database::ClearKeypoints,
        &Database::ClearTwoViewGeometries, &Database::ClearMatches}},
      {"matches",
       "Clearing image matches",
       {&Database::ClearTwoViewGeometries, &Database::ClearMatches}},
      {"descriptors", "Clearing feature descriptors", {&Database::ClearDescriptors}},
      {"raw_matches",
       "Clearing raw matches (keeping two-view geometries)",
       {&Database::ClearMatches}},
      {"post_sfm",
       "Clearing feature descriptors and raw matches (keeping cameras, images, keypoints and "
       "two-view geometries)",
       {&Database::ClearDescriptors, &Database::ClearMatches}},
  };
  return types;
}

}  // namespace

uint64_t DatabaseFileSize(const fs::path& path) {
  // The suffix is appended to the whole name, as SQLite does, and does not replace the extension:
  // "a.db" goes with "a.db-wal". With 5 and 3 bytes on disk the result is 8.
  return FileSizeOrZero(path) + FileSizeOrZero(fs::path(path.string() + "-wal"));
}

bool CheckDatabaseExists(const fs::path& path) {
  if (!ExistsFile(path)) {
    LOG(ERROR) << "Database file does not exist: " << path.string();
    return false;
  }
  return CheckIsFeatureDatabase(path);
}

bool CheckIsFeatureDatabase(const fs::path& path) {
  // An empty optional means that the file is acceptable; otherwise it holds the text that starts
  // the error message.
  const std::optional<std::string> problem = FeatureDatabaseFileProblem(path);
  if (!problem) return true;
  LOG(ERROR) << *problem << "; refusing to write the feature database's tables into it";
  return false;
}

bool ParseWithExistingDatabase(OptionManager& options, int argc, char** argv) {
  // The path is checked only after parsing succeeded, since before that it may not hold the user's
  // value.
  return options.Parse(argc, argv) && CheckDatabaseExists(*options.database_path);
}

int RunDatabaseCreator(int argc, char** argv) {
  OptionManager options;
  options.AddDatabaseOptions();
  if (!options.Parse(argc, argv)) return 1;
  // A new file is created; anything already at the path must be a feature
  // database, which opening then migrates.
  const fs::path& database_path = *options.database_path;
  // symlink_status does not follow links, so a link whose target is missing counts as present and
  // is checked. A plain exists() would call it absent, and opening the database could then create
  // a file at the link's target.
  if (fs::exists(fs::symlink_status(database_path)) && !CheckIsFeatureDatabase(database_path)) {
    return 1;
  }
  Database database(database_path);
  database.Close();
  return 0;
}

int RunDatabaseCleaner(int argc, char** argv) {
  std::string type;
  OptionManager options;
  options.app->add_option("--type", type, "")->required();
  options.AddDatabaseOptions();
  if (!options.Parse(argc, argv)) return 1;
  // Makes the type case-insensitive: "Post_SfM" selects "post_sfm".
  StringToLower(&type);

  // Both refusals come before any file is opened or created.
  const CleanupType* cleanup = nullptr;
  for (const CleanupType& candidate : CleanupTypes()) {
    if (type == candidate.type) cleanup = &candidate;
  }
  if (cleanup == nullptr) {
    LOG(ERROR) << "Invalid cleanup type; no changes in database";
    return 1;
  }
  const fs::path& database_path = *options.database_path;
  if (!CheckDatabaseExists(database_path)) return 1;

  // Measured before the database is opened, because opening may already change the files.
  const uint64_t size_before = DatabaseFileSize(database_path);
  PrintHeading1("Clearing database");
  {
    Database database(database_path);
    {
      // The inner scope destroys the transaction before Close runs, while the database is still
      // open. All the clearing calls of one type run while this one transaction object is alive.
      DatabaseTransaction transaction(&database);
      PrintHeading2(cleanup->heading);
      for (const auto clear : cleanup->clears) (database.*clear)();
    }
    database.Close();
  }

  // Taken after Close, so the figure describes the files as the command leaves them.
  const uint64_t size_after = DatabaseFileSize(database_path);
  // A size of 0 means that a file could not be measured; the summary is then skipped, which also
  // avoids dividing by zero, and the command still succeeds.
  if (size_before > 0 && size_after > 0) {
    // Doubles let a file that grew show a negative saving, where the unsigned sizes would wrap.
    // From 10 MiB to 4 MiB the line reports 6.0 MiB and 60.0% reclaimed.
    const double before = static_cast<double>(size_before);
    const double after = static_cast<double>(size_after);
    const double mib = 1024.0 * 1024.0;
    LOG(INFO) << FormatString("=> Database: %.1f MiB -> %.1f MiB (reclaimed %.1f MiB, %.1f%%)",
                              before / mib, after / mib, (before - after) / mib,
                              (before - after) * 100 / before);
  }
  return 0;
}

int RunDatabaseMerger(int argc, char** argv) {
  fs::path database_path1;
  fs::path database_path2;
  fs::path merged_database_path;
  OptionManager options;
  options.AddRequiredOption("database_path1", &database_path1);
  options.AddRequiredOption("database_path2", &database_path2);
  options.AddRequiredOption("merged_database_path", &merged_database_path);
  if (!options.Parse(argc, argv)) return 1;

  // Has to come before the merged database is constructed, which would create the file itself.
  if (ExistsFile(merged_database_path)) {
    LOG(ERROR) << "Merged database file must not exist.";
    return 1;
  }
  if (!CheckDatabaseExists(database_path1) || !CheckDatabaseExists(database_path2)) return 1;
  Database database1(database_path1);
  Database database2(database_path2);
  Database merged_database(merged_database_path);
  Database::Merge(database1, database2, &merged_database);
  merged_database.Close();
  database2.Close();
  database1.Close();
  return 0;
}

int RunRigConfigurator(int argc, char** argv) {
  fs::path database_path;
  fs::path rig_config_path;
  fs::path input_path;
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("database_path", &database_path);
  options.AddRequiredOption("rig_config_path", &rig_config_path);
  options.AddDefaultOption("input_path", &input_path);
  options.AddDefaultOption("output_path", &output_path);
  if (!options.Parse(argc, argv) || !CheckDatabaseExists(database_path)) return 1;

  // Stays empty when no input model is given; the rig configuration then receives a null pointer
  // and changes the database alone.
  std::optional<Reconstruction> reconstruction;
  if (!input_path.empty()) {
    reconstruction.emplace();
    reconstruction->Read(input_path.string());
  }
  Database database(database_path);
  const std::vector<RigConfig> configs = ReadRigConfig(rig_config_path.string());
  ApplyRigConfig(configs, &database, reconstruction ? &*reconstruction : nullptr);
  // Takes both paths: an output path without an input model writes nothing.
  if (reconstruction && !output_path.empty()) reconstruction->WriteBinary(output_path.string());
  database.Close();
  return 0;
}

}  // namespace sfmkit
