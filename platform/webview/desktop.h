// Desktop services of the front end's plug-ins on Linux: the system's
// handler for an address (gio), desktop notifications (the freedesktop
// notification service over GDBus), showing a file in the file manager and
// the user's language.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview {

// Opens `uri` with the system's default handler.
std::expected<void, std::string> LaunchUri(const std::string& uri);
// "file://" + the encoded absolute path.
std::string FileUri(const std::filesystem::path& path);
// Shows `path` selected in the file manager (org.freedesktop.FileManager1),
// else opens the folder that holds it. Blocks while the session bus
// answers.
std::expected<void, std::string> RevealInFileManager(const std::filesystem::path& path);
// One notification from "Corvane". Blocks while the session bus answers.
std::expected<void, std::string> SendNotification(const std::string& title,
                                                  const std::string& body);

// A POSIX locale name as a language tag: "de_DE.UTF-8" is "de-DE",
// "sr_RS@latin" is "sr-RS"; "C", "POSIX" and an empty name are none.
std::optional<std::string> LanguageTag(std::string_view locale);
// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as
// a language tag.
std::optional<std::string> SystemLocale();

}  // namespace platform::webview
