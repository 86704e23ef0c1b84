// The plug-ins that the front end calls as "plugin:<name>|<operation>",
// answered by the desktop host's services:
//   fs|exists {path}, |stat {path} -> {size, isFile, isDirectory},
//     |read_dir {path} -> [{name, isFile, isDirectory}],
//     |write_file {path} + bytes (written whole: a temporary file and a
//     rename), or {path, offset, last} + one part of a larger file (the
//     parts in order into one temporary file, renamed with the last), |mkdir {path, recursive?}, |copy_file {fromPath, toPath},
//     |remove {path} (one regular file only); paths are absolute
//   path|folders -> {appLocalData, downloads, resources}
//   dialog|open {title?, directory?, multiple?, defaultPath?, filters?}
//     -> path, [paths] with `multiple`, or null; dialog|save -> path or null
//   opener|open_url {url} (https and mailto addresses only),
//     |open_path {path} (folders only), |reveal {path}
//   notification|permission, |request -> "granted"; |send {title, body?}
//   os|locale -> language tag or null; app|version; clipboard|write_text
//   store|load {name, autoSaveMs} -> {rid, setAside: path or null} (the file
//     "<name>" in the data folder, see platform/webview/key_value_store.h),
//     |get {rid, key} -> value or null, |set {rid, key, value},
//     |save {rid}, |close {rid}
//   sql|load {url} -> db, |select {db, sql, params} -> [row keyed by column,
//     blobs as Base64], |close {db}: read-only reads of the engine's
//     "database.db" files only (see platform/webview/sql_database.h)
// and start at login ("plugin:autostart|…", see lib.h). A plug-in name that
// is not one of these is not handled. A malformed argument rejects with
// "invalid args `<key>` for command `<name>`: <reason>".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/webview/host.h"
#include "platform/webview/key_value_store.h"
#include "src/common/app_handle.h"

namespace corvane::lib {

// What the plug-ins start outside the program (replaceable for tests).
struct DesktopServices {
  std::function<std::expected<void, std::string>(const std::string& uri)> launch_uri;
  std::function<std::expected<void, std::string>(const std::filesystem::path& path)> reveal;
  std::function<std::expected<void, std::string>(const std::string& title,
                                                 const std::string& body)>
      notify;
};
// The Linux services of platform/webview.
DesktopServices system_desktop_services();

struct PluginContext {
  const common::AppHandle* app = nullptr;
  ::platform::webview::Host* host = nullptr;  // null before set-up
  DesktopServices services = system_desktop_services();
  // The key-value stores; null means the program's own, in the data folder
  // of `app`, written in the background.
  ::platform::webview::KeyValueStores* stores = nullptr;
};

// Writes every changed store of the program's own (at exit).
void save_stores();

// True when the call is a plug-in call handled here (answered, perhaps
// later from another thread).
bool plugin_call(const PluginContext& context, ::platform::webview::Call& call);

}  // namespace corvane::lib
