/*
 * Resolves each base folder from its own variable first and from the home folder second, giving
 * nullopt when neither is usable. Folders are neither created nor checked for existence.
 */
#include "platform/webview/xdg_dirs.h"

#include <cstdlib>

namespace platform::webview {

std::optional<std::filesystem::path> AbsoluteEnvPath(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminator, so
  // XDG_CACHE_HOME="" with HOME=/home/u yields /home/u/.cache.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> HomeFolder() { return AbsoluteEnvPath("HOME"); }

std::optional<std::filesystem::path> ConfigHome() {
  if (auto config = AbsoluteEnvPath("XDG_CONFIG_HOME")) return config;
  if (auto home = HomeFolder()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> DataHome() {
  if (auto data = AbsoluteEnvPath("XDG_DATA_HOME")) return data;
  if (auto home = HomeFolder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> CacheHome() {
  if (auto cache = AbsoluteEnvPath("XDG_CACHE_HOME")) return cache;
  if (auto home = HomeFolder()) return *home / ".cache";
  return std::nullopt;
}

}  // namespace platform::webview
