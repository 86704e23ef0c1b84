// Start at login: an XDG autostart entry, "<config>/autostart/<name>.desktop"
// where <config> is $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config. Registering only resolves the entry's place and the program;
// enabling writes the entry whole (or not at all), disabling removes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::webview {

class Autostart {
 public:
  // Fails when neither an absolute $XDG_CONFIG_HOME nor an absolute $HOME
  // is set, or when `executable` is not an absolute path.
  static std::expected<Autostart, std::string> Register(std::string name,
                                                        std::filesystem::path executable,
                                                        std::vector<std::string> args = {});

  std::expected<void, std::string> Enable() const;
  std::expected<void, std::string> Disable() const;
  bool IsEnabled() const;
  const std::filesystem::path& entry() const { return entry_; }
  // The text of the entry.
  std::string EntryText() const;

 private:
  Autostart() = default;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path entry_;
};

}  // namespace platform::webview
