/*
 * Joins the engine's fixed relative path to the resource folder through the app handle; a resolver
 * failure comes back as an error carrying the resolver's own text.
 */
#include "src/common/engine_path.h"

namespace corvane::common {

std::string EnginePathError::text() const {
  return "Failed to resolve quendar executable: " + resolver_message;
}

std::expected<std::filesystem::path, EnginePathError> resolve_engine_path(const AppHandle& app) {
  auto path = app.Resolve(std::filesystem::path(kEngineRelativePath), BaseFolder::kResource);
  if (!path) return std::unexpected(EnginePathError{path.error()});
  return *path;
}

}  // namespace corvane::common
