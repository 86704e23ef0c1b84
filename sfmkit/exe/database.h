// Commands that create, clean, merge and rig-configure the feature database.
#pragma once

#include <cstdint>
#include <filesystem>

namespace sfmkit {

class OptionManager;

int RunDatabaseCreator(int argc, char** argv);
int RunDatabaseCleaner(int argc, char** argv);
int RunDatabaseMerger(int argc, char** argv);
int RunRigConfigurator(int argc, char** argv);

// Bytes on disk of the database and its "-wal" side file; a file that is
// missing or unreadable counts as 0.
uint64_t DatabaseFileSize(const std::filesystem::path& path);

// True when a regular file exists at `path` and is a feature database;
// otherwise logs "Database file does not exist: <path>" or what the file is
// (CheckIsFeatureDatabase) at ERROR. Commands that read a database call it
// before opening one, so that a mistyped path creates no empty database and
// no other file gets the database's tables written into it.
bool CheckDatabaseExists(const std::filesystem::path& path);

// True when the existing `path` is a feature database (or an older one that
// opening migrates); otherwise logs at ERROR what the file is instead
// (FeatureDatabaseFileProblem), leaving it untouched.
bool CheckIsFeatureDatabase(const std::filesystem::path& path);

// Parses the command line of a command that reads the database of
// `--database_path` (the manager's database group): false when parsing
// fails or when that database does not exist (CheckDatabaseExists).
bool ParseWithExistingDatabase(OptionManager& options, int argc, char** argv);

}  // namespace sfmkit
