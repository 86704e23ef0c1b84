// Commands that create, clean, merge and rig-configure the feature database.
#pragma once

#include <cstdint>
#include <filesystem>

namespace sfmkit {

int RunDatabaseCreator(int argc, char** argv);
int RunDatabaseCleaner(int argc, char** argv);
int RunDatabaseMerger(int argc, char** argv);
int RunRigConfigurator(int argc, char** argv);

// Bytes on disk of the database and its "-wal" side file; a file that is
// missing or unreadable counts as 0.
uint64_t DatabaseFileSize(const std::filesystem::path& path);

}  // namespace sfmkit
