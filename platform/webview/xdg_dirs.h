// The user's folders by the XDG base-directory rules: a variable counts only
// when it holds an absolute path; otherwise the folder below $HOME is used.
#pragma once

#include <filesystem>
#include <optional>

namespace platform::webview {

// The variable's value when it is an absolute path.
std::optional<std::filesystem::path> AbsoluteEnvPath(const char* name);
// $HOME.
std::optional<std::filesystem::path> HomeFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> ConfigHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> DataHome();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> CacheHome();

}  // namespace platform::webview
