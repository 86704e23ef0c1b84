/*
 * Replaces a chunk's feature database by deleting the file and having the engine create another at
 * the same path; a failure of either step is returned to the caller.
 */
#include "src/quendar/quendar_init.h"

#include <system_error>

#include "src/common/log.h"

namespace corvane::quendar {

std::expected<void, StepError> initialize_database(const std::filesystem::path& database,
                                                   const std::filesystem::path& engine) {
  log::Info(kInitTarget, "Initializing Quendar database...");
  std::error_code code;
  if (std::filesystem::exists(database, code)) {
    // remove also returns false, with no error code, when the file has vanished since the check
    // above, so only false together with a code counts as a failure.
    if (!std::filesystem::remove(database, code) && code) {
      return std::unexpected(StepError::Io(process::IoError::FromSystem(code)));
    }
  }
  auto created = run_engine_captured(engine, {"database_creator", "--database_path", database.string()},
                                     "Database creation failed: {}");
  if (!created) return std::unexpected(created.error());
  log::Info(kInitTarget, "Database initialized successfully");
  return {};
}

}  // namespace corvane::quendar
