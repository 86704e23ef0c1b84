/*
 * Manages the desktop entry that starts a program at login. Register checks the paths and fixes
 * the entry's place without touching the disk; the object it returns then creates, removes or
 * looks for that one file. EntryText builds the content afresh for each Enable, which puts it in
 * place by a rename. Nothing about the enabled state is kept in memory: the file itself is the
 * state.
 */
#include "platform/webview/autostart.h"

#include "platform/webview/xdg_dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line, quoted by the desktop-entry rules.
std::string QuoteExecArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    // These four characters keep a special meaning inside double quotes, so each gets a backslash
    // in front.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single percent sign begins a field code in an Exec line; doubled it stands for itself, so
    // 50% is written as 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::expected<Autostart, std::string> Autostart::Register(std::string name,
                                                          fs::path executable,
                                                          std::vector<std::string> args) {
  const std::optional<fs::path> config = ConfigHome();
  if (!config) {
    return std::unexpected(std::string(
        "cannot register start at login: no configuration folder (neither XDG_CONFIG_HOME nor "
        "HOME is an absolute path)"));
  }
  if (!executable.is_absolute()) {
    return std::unexpected("cannot register start at login: the program path " +
                           executable.string() + " is not absolute");
  }
  Autostart autostart;
  // The path is built before `name` is moved from on the next line.
  autostart.entry_ = *config / "autostart" / (name + ".desktop");
  autostart.name_ = std::move(name);
  autostart.executable_ = std::move(executable);
  autostart.args_ = std::move(args);
  return autostart;
}

std::string Autostart::EntryText() const {
  std::string exec = QuoteExecArgument(executable_.string());
  for (const std::string& arg : args_) exec += " " + QuoteExecArgument(arg);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ +
         "\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
}

std::expected<void, std::string> Autostart::Enable() const {
  std::error_code error;
  fs::create_directories(entry_.parent_path(), error);
  if (error) return std::unexpected("create " + entry_.parent_path().string() + ": " + error.message());
  // The partial file lies in the same folder, so the rename stays within one file system and
  // replaces an old entry in one step. The process id keeps two processes from writing the same
  // partial file.
  const fs::path partial = entry_.string() + ".partial-" + std::to_string(::getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << EntryText();
    out.flush();
    // The flush before this test brings out errors that buffering would hide until the file is
    // closed, such as a full disk.
    if (!out) {
      fs::remove(partial, error);
      return std::unexpected("write " + entry_.string() + ": cannot write the entry");
    }
  }
  fs::rename(partial, entry_, error);
  if (error) {
    // A second error code keeps the reason of the failed rename for the message.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected("write " + entry_.string() + ": " + error.message());
  }
  return {};
}

std::expected<void, std::string> Autostart::Disable() const {
  std::error_code error;
  // Removing an entry that is not there is no error, so disabling twice succeeds.
  fs::remove(entry_, error);
  if (error) return std::unexpected("remove " + entry_.string() + ": " + error.message());
  return {};
}

bool Autostart::IsEnabled() const {
  std::error_code error;
  // A failed lookup counts as not enabled.
  return fs::is_regular_file(entry_, error);
}

}  // namespace platform::webview
