/*
 * Answers the front end's "plugin:<plug-in>|<operation>" calls for files, dialogs, opening,
 * notifications, stores, databases and a few small queries. `plugin_call` splits the name and
 * `Dispatch` picks a handler, which reads its arguments, calls the platform library and replies
 * through `call.reply`. A handler returns true once the call is taken, even if it was rejected or
 * will be answered later, and false for a name it does not know. The argument readers throw
 * `BadArgs`, which `plugin_call` turns into a rejection, so arguments must be read on the calling
 * thread before any reply. The stores and database connections are shared by the whole process.
 */
#include "src/lib/plugins.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/webview/desktop.h"
#include "platform/webview/file_system.h"
#include "platform/webview/sql_database.h"
#include "src/lib/lib.h"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;
using nlohmann::json;

// Thrown by the argument readers; the dispatcher of this file rejects the
// call with its text.
struct BadArgs {
  // Not a standard exception, and caught in `plugin_call` alone. Thrown on a thread of its own it
  // would end the process, so work given to `AnswerLater` must not read arguments.
  std::string text;
};

std::string ArgsFailure(const wv::Call& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " +
         std::string(reason);
}

// Treats arguments that are no object, a missing key and an explicit null alike. Callers that must
// tell null from missing have to look at `call.args` themselves, as the "set" operation of the
// stores does.
const json* Member(const wv::Call& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) return nullptr;
  return &*found;
}

// A required string. Null counts as missing, an empty string is accepted, and a value of another
// type has its own message.
std::string Text(const wv::Call& call, const char* key) {
  const json* value = Member(call, key);
  if (value == nullptr) {
    throw BadArgs{ArgsFailure(call, key, "command " + call.name + " missing required key " + key)};
  }
  if (!value->is_string()) throw BadArgs{ArgsFailure(call, key, "expected a string")};
  return value->get<std::string>();
}

// Gives an empty string when the key is missing or null, but a value of the wrong type is still an
// error and not silently dropped.
std::string OptionalText(const wv::Call& call, const char* key) {
  return Member(call, key) == nullptr ? std::string() : Text(call, key);
}

// Defaults to false. There is no conversion: 1 or "true" is refused.
bool Flag(const wv::Call& call, const char* key) {
  const json* value = Member(call, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw BadArgs{ArgsFailure(call, key, "expected a boolean")};
  return value->get<bool>();
}

// The path must also pass `wv::AbsolutePath`; its complaint is reported under the name of the
// argument.
fs::path PathArg(const wv::Call& call, const char* key) {
  auto path = wv::AbsolutePath(Text(call, key));
  if (!path) throw BadArgs{ArgsFailure(call, key, path.error())};
  return *path;
}

// No filters is a valid answer, but one malformed entry rejects the whole call.
std::vector<wv::FileDialog::Filter> Filters(const wv::Call& call) {
  const json* value = Member(call, "filters");
  std::vector<wv::FileDialog::Filter> filters;
  if (value == nullptr) return filters;
  const std::string_view shape = "expected a list of {name, extensions}";
  if (!value->is_array()) throw BadArgs{ArgsFailure(call, "filters", shape)};
  for (const json& item : *value) {
    // The `contains` tests must stand before the lookups, because looking up a missing key in a
    // constant json object is undefined.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("extensions") || !item["extensions"].is_array()) {
      throw BadArgs{ArgsFailure(call, "filters", shape)};
    }
    wv::FileDialog::Filter filter{item["name"].get<std::string>(), {}};
    for (const json& extension : item["extensions"]) {
      if (!extension.is_string()) throw BadArgs{ArgsFailure(call, "filters", shape)};
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

void Resolve(const wv::Call& call, const json& value) {
  // Text such as a file name may hold bytes that are not UTF-8. With `replace` they become
  // replacement characters, where the default handling would throw and leave the call without an
  // answer.
  call.reply->Resolve(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// For operations without a result: success is the JSON value null, failure the error text.
void Answer(const wv::Call& call, const std::expected<void, std::string>& result) {
  if (result) {
    call.reply->Resolve("null");
  } else {
    call.reply->RejectText(result.error());
  }
}

// Rejects with `text`; true (the call is handled).
bool Reject(const wv::Call& call, const std::string& text) {
  call.reply->RejectText(text);
  return true;
}

// Runs `work` on a thread of its own and answers from there: a desktop
// service that waits for the session bus must not hold up the loop.
template <typename Work>
void AnswerLater(const wv::Call& call, Work work) {
  // The thread owns copies of the reply and of the work, because `call` is a reference that may be
  // gone by the time it runs. `Answer` needs nothing but the reply, so an otherwise empty call is
  // enough to carry it. Nobody waits for the detached thread.
  std::thread([reply = call.reply, work = std::move(work)] {
    wv::Call answering;
    answering.reply = reply;
    Answer(answering, work());
  }).detach();
}

bool FsCall(const wv::Call& call, std::string_view operation) {
  if (operation == "exists") {
    auto exists = wv::PathExists(PathArg(call, "path"));
    if (!exists) return Reject(call, exists.error());
    Resolve(call, json(*exists));
  } else if (operation == "stat") {
    auto stat = wv::StatPath(PathArg(call, "path"));
    if (!stat) return Reject(call, stat.error());
    Resolve(call, json{{"size", stat->size}, {"isFile", stat->is_file},
                      {"isDirectory", stat->is_directory}});
  } else if (operation == "read_dir") {
    auto entries = wv::ReadDir(PathArg(call, "path"));
    if (!entries) return Reject(call, entries.error());
    json list = json::array();
    for (const wv::DirEntry& entry : *entries) {
      list.push_back(
          {{"name", entry.name}, {"isFile", entry.is_file}, {"isDirectory", entry.is_directory}});
    }
    Resolve(call, list);
  } else if (operation == "write_file") {
    const fs::path path = PathArg(call, "path");
    // The content travels as the binary payload of the message and not in the arguments, so a text
    // call cannot write a file.
    if (!call.bytes) {
      throw BadArgs{ArgsFailure(call, "bytes", "the call carries no bytes payload")};
    }
    // A file too large for one message comes in parts {offset, last}.
    const json* offset = Member(call, "offset");
    // Without an offset the payload is the complete file; an offset of 0 already selects writing
    // in parts.
    if (offset == nullptr) {
      Answer(call, wv::WriteWhole(path, *call.bytes));
    } else {
      // A fraction such as 4.0 is no integer and is refused. A number of 2^63 or more turns
      // negative in the signed read, so the same test catches it.
      if (!offset->is_number_integer() || offset->get<std::int64_t>() < 0) {
        throw BadArgs{ArgsFailure(call, "offset", "expected a byte offset")};
      }
      Answer(call, wv::WritePart(path, *call.bytes, offset->get<std::uint64_t>(),
                                 Flag(call, "last")));
    }
  } else if (operation == "mkdir") {
    Answer(call, wv::MakeDir(PathArg(call, "path"), Flag(call, "recursive")));
  } else if (operation == "copy_file") {
    Answer(call, wv::CopyWhole(PathArg(call, "fromPath"), PathArg(call, "toPath")));
  } else if (operation == "remove") {
    Answer(call, wv::RemoveRegularFile(PathArg(call, "path")));
  } else {
    return false;
  }
  return true;
}

bool DialogCall(const PluginContext& context, const wv::Call& call, std::string_view operation) {
  wv::FileDialog dialog;
  if (operation == "open") {
    dialog.kind = wv::FileDialog::Kind::kOpen;
    dialog.directory = Flag(call, "directory");
    dialog.multiple = Flag(call, "multiple");
  } else if (operation == "save") {
    dialog.kind = wv::FileDialog::Kind::kSave;
  } else {
    return false;
  }
  dialog.title = OptionalText(call, "title");
  dialog.default_path = OptionalText(call, "defaultPath");
  dialog.filters = Filters(call);
  // Checked after the arguments, so a malformed call gets the same message with or without a
  // window.
  if (context.host == nullptr) return Reject(call, wv::NeedsWindow(operation));
  // Read before the dialog is moved into the call below.
  const bool many = dialog.multiple;
  context.host->ShowFileDialog(
      std::move(dialog),
      [reply = call.reply, many](std::expected<std::vector<std::string>, std::string> chosen) {
        if (!chosen) {
          reply->RejectText(chosen.error());
        } else if (chosen->empty()) {
          reply->Resolve("null");
        } else if (many) {
          reply->Resolve(json(*chosen).dump());
        } else {
          reply->Resolve(json(chosen->front()).dump());
        }
      });
  return true;
}

// Only web and e-mail addresses reach the system's handler: a "file:" or
// application URL from a stored record could run a program.
std::expected<void, std::string> CheckOpenableUrl(std::string_view url) {
  const auto colon = url.find(':');
  // Without a colon the scheme stays empty, which matches nothing below, so `substr(colon)` is not
  // reached with an invalid position.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = scheme == "https" && url.substr(colon).starts_with("://") && url.size() > 8;
  if (!web && !(scheme == "mailto" && url.size() > 7)) {
    return std::unexpected("only https and mailto addresses can be opened: " + std::string(url));
  }
  return {};
}

bool OpenerCall(const PluginContext& context, const wv::Call& call, std::string_view operation) {
  if (operation == "open_url") {
    const std::string url = Text(call, "url");
    auto allowed = CheckOpenableUrl(url);
    if (!allowed) return Reject(call, allowed.error());
    Answer(call, context.services.launch_uri(url));
  } else if (operation == "open_path") {
    // Opening a file would run whatever handles its type; folders only.
    const fs::path path = PathArg(call, "path");
    std::error_code error;
    // The overload with an error code does not throw; a missing or unreadable path simply counts
    // as no folder and is refused.
    if (!fs::is_directory(path, error)) {
      return Reject(call, "only folders can be opened: " + path.string());
    }
    Answer(call, context.services.launch_uri(wv::FileUri(path)));
  } else if (operation == "reveal") {
    const fs::path path = PathArg(call, "path");
    std::error_code error;
    // Checked here, before a thread is started, so a missing file is reported at once.
    if (!fs::exists(path, error)) return Reject(call, path.string() + ": No such file or directory");
    // Copies the service and the path, so the thread does not depend on `context`.
    AnswerLater(call, [reveal = context.services.reveal, path] { return reveal(path); });
  } else {
    return false;
  }
  return true;
}

bool NotificationCall(const PluginContext& context, const wv::Call& call,
                      std::string_view operation) {
  if (operation == "permission" || operation == "request") {
    // The desktop shows every application's notifications.
    call.reply->Resolve(wv::JsonString("granted"));
  } else if (operation == "send") {
    // The captures are evaluated before the thread starts, so a missing title still throws on the
    // calling thread, where it is caught.
    AnswerLater(call, [notify = context.services.notify, title = Text(call, "title"),
                       body = OptionalText(call, "body")] { return notify(title, body); });
  } else {
    return false;
  }
  return true;
}

// Guards the creation of `own_stores` and the saving in `save_stores`, so the two cannot overlap.
std::mutex own_stores_mutex;
wv::KeyValueStores* own_stores = nullptr;  // lives as long as the process

// Stores handed in by the context take precedence. Otherwise one set is created at first use and
// shared by later calls. A failure is not remembered: the pointer stays null and the next call
// tries again.
std::expected<wv::KeyValueStores*, std::string> StoresOf(const PluginContext& context) {
  if (context.stores != nullptr) return context.stores;
  std::lock_guard lock(own_stores_mutex);
  if (own_stores == nullptr) {
    if (context.app == nullptr) return std::unexpected(std::string("no application data folder"));
    auto folder = context.app->Folder(common::BaseFolder::kAppData);
    if (!folder) return std::unexpected(folder.error());
    own_stores = new wv::KeyValueStores(*folder, /*background=*/true);
  }
  return own_stores;
}

// The id that "load" returned as `rid`; the other store operations find their store by it.
std::uint32_t Rid(const wv::Call& call) {
  const json* value = Member(call, "rid");
  if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() < 0) {
    throw BadArgs{ArgsFailure(call, "rid", "expected a store id")};
  }
  return value->get<std::uint32_t>();
}

bool StoreCall(const PluginContext& context, const wv::Call& call, std::string_view operation) {
  // Unknown operations are turned away first, so they neither create the stores nor get an error
  // about the data folder.
  if (operation != "load" && operation != "get" && operation != "set" && operation != "save" &&
      operation != "close") {
    return false;
  }
  auto stores = StoresOf(context);
  if (!stores) return Reject(call, stores.error());
  wv::KeyValueStores& registry = **stores;
  if (operation == "load") {
    const json* delay = Member(call, "autoSaveMs");
    if (delay != nullptr && (!delay->is_number_integer() || delay->get<std::int64_t>() < 0)) {
      throw BadArgs{ArgsFailure(call, "autoSaveMs", "expected a number of milliseconds")};
    }
    // A missing or null delay is passed on as 0 milliseconds.
    const auto auto_save =
        std::chrono::milliseconds(delay == nullptr ? 0 : delay->get<std::uint64_t>());
    auto loaded = registry.Load(Text(call, "name"), auto_save);
    if (!loaded) return Reject(call, loaded.error());
    // `setAside` is null unless the load reports a path that was set aside, so the front end can
    // tell the user about it.
    Resolve(call, json{{"rid", loaded->rid},
                      {"setAside", loaded->set_aside ? json(loaded->set_aside->string())
                                                     : json(nullptr)}});
  } else if (operation == "get") {
    auto value = registry.Get(Rid(call), Text(call, "key"));
    if (!value) return Reject(call, value.error());
    // A key without a value answers null, the same as a key whose stored value is null.
    call.reply->Resolve(*value ? (*value)->dump(-1, ' ', false, json::error_handler_t::replace)
                               : std::string("null"));
  } else if (operation == "set") {
    const std::uint32_t rid = Rid(call);
    const std::string key = Text(call, "key");
    // Asks for the key directly, because `Member` would report null as missing, and null is a
    // value that may be stored.
    const bool given = call.args.is_object() && call.args.contains("value");
    if (!given) {
      throw BadArgs{ArgsFailure(call, "value", "command " + call.name + " missing required key value")};
    }
    // Goes through text because the arguments are plain json, while the store takes the ordered
    // type.
    Answer(call, registry.Set(rid, key, nlohmann::ordered_json::parse(call.args["value"].dump())));
  } else if (operation == "save") {
    Answer(call, registry.Save(Rid(call)));
  } else {
    Answer(call, registry.Close(Rid(call)));
  }
  return true;
}

// One set of read-only connections for the whole program.
wv::SqlDatabases& Databases() {
  // Initialisation of a local static is thread-safe, and since the object is not destroyed,
  // nothing running during exit can meet a dead one.
  static wv::SqlDatabases* databases = new wv::SqlDatabases();  // lives as long as the process
  return *databases;
}

std::uint32_t DbId(const wv::Call& call) {
  const json* value = Member(call, "db");
  if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() < 0) {
    throw BadArgs{ArgsFailure(call, "db", "expected a database id")};
  }
  return value->get<std::uint32_t>();
}

bool SqlCall(const wv::Call& call, std::string_view operation) {
  wv::SqlDatabases& databases = Databases();
  if (operation == "load") {
    auto db = databases.Load(Text(call, "url"));
    if (!db) return Reject(call, db.error());
    Resolve(call, json(*db));
  } else if (operation == "select") {
    const std::uint32_t db = DbId(call);
    const std::string sql = Text(call, "sql");
    const json* params = Member(call, "params");
    // A statement without parameters may leave `params` out; it then gets an empty list.
    auto rows = databases.Select(db, sql, params == nullptr ? json::array() : *params);
    if (!rows) return Reject(call, rows.error());
    Resolve(call, *rows);
  } else if (operation == "close") {
    Answer(call, databases.Close(DbId(call)));
  } else {
    return false;
  }
  return true;
}

// A folder that cannot be determined becomes null, so one missing folder does not spoil the answer
// for the others.
json FolderOrNull(const common::AppHandle* app, common::BaseFolder which) {
  if (app == nullptr) return nullptr;
  auto folder = app->Folder(which);
  return folder ? json(folder->string()) : json(nullptr);
}

// Both parts of the name must match; a known plug-in with an unknown operation ends in false just
// like an unknown plug-in.
bool Dispatch(const PluginContext& context, const wv::Call& call, std::string_view plugin,
              std::string_view operation) {
  if (plugin == "fs") return FsCall(call, operation);
  if (plugin == "dialog") return DialogCall(context, call, operation);
  if (plugin == "opener") return OpenerCall(context, call, operation);
  if (plugin == "notification") return NotificationCall(context, call, operation);
  if (plugin == "store") return StoreCall(context, call, operation);
  if (plugin == "sql") return SqlCall(call, operation);
  if (plugin == "path" && operation == "folders") {
    Resolve(call, json{{"appLocalData", FolderOrNull(context.app, common::BaseFolder::kAppData)},
                      {"downloads", FolderOrNull(context.app, common::BaseFolder::kDownload)},
                      {"resources", FolderOrNull(context.app, common::BaseFolder::kResource)}});
    return true;
  }
  if (plugin == "os" && operation == "locale") {
    auto locale = wv::SystemLocale();
    Resolve(call, locale ? json(*locale) : json(nullptr));
    return true;
  }
  if (plugin == "app" && operation == "version") {
    // Without an application handle the built-in version is used, so this query has no failure
    // case.
    const std::string_view version = context.app ? context.app->Version() : common::kAppVersion;
    Resolve(call, json(std::string(version)));
    return true;
  }
  if (plugin == "clipboard" && operation == "write_text") {
    const std::string text = Text(call, "text");
    if (context.host == nullptr) return Reject(call, wv::NeedsWindow(operation));
    Answer(call, context.host->WriteClipboardText(text));
    return true;
  }
  return false;
}

}  // namespace

// Covers the stores created by `StoresOf`, not those a context brought along; if none were created
// it does nothing.
void save_stores() {
  std::lock_guard lock(own_stores_mutex);
  if (own_stores != nullptr) own_stores->SaveAll();
}

// The real functions of the platform library. Handlers reach them through the context, so a caller
// can put others in their place.
DesktopServices system_desktop_services() {
  return DesktopServices{&wv::LaunchUri, &wv::RevealInFileManager, &wv::SendNotification};
}

bool plugin_call(const PluginContext& context, wv::Call& call) {
  // The one-argument overload from lib.h. It goes first and leaves other names unanswered, so the
  // same call can be passed on below.
  if (plugin_call(call)) return true;  // start at login
  constexpr std::string_view kPrefix = "plugin:";
  const std::string_view name = call.name;
  if (!name.starts_with(kPrefix)) return false;
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  // For "plugin:fs|read_dir" the prefix has 7 characters and the bar is at 9, so the plug-in is
  // the 2 characters "fs" and the operation is "read_dir". The prefix holds no bar, so the length
  // cannot become negative. Both parts are views into `call.name`, which must stay unchanged while
  // they are used.
  const std::string_view plugin = name.substr(kPrefix.size(), bar - kPrefix.size());
  const std::string_view operation = name.substr(bar + 1);
  try {
    return Dispatch(context, call, plugin, operation);
  } catch (const BadArgs& bad) {
    return Reject(call, bad.text);
  }
}

}  // namespace corvane::lib
