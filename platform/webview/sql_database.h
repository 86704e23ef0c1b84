// Read-only SQL over the engine's feature databases, for the front end.
//
// The front end reads keypoints, matches and prior cameras straight from a
// segment's "database.db". Its SQL and its paths come from outside the
// host, so this service admits nothing but reads of that one kind of file:
// - `Load` accepts exactly "sqlite:" + an absolute, normal path to a
//   regular file named "database.db" + "?mode=ro". The path is taken as it
//   stands (no URI parsing: a "?" or "#" in a folder name stays part of the
//   path). The file is opened with SQLITE_OPEN_READONLY, "query_only" is
//   set, extension loading is off, and an authorizer admits only reads
//   (no PRAGMA, ATTACH, DETACH, transactions or load_extension).
// - `Select` runs exactly one statement, only when SQLite confirms it does
//   not write and no further text follows it. Parameters are positional
//   ("$1", "$2", ... or "?"), bound as values, never pasted into the text:
//   null, booleans, numbers and texts. Rows come back as JSON objects
//   keyed by column name; blobs as Base64 text.
// Anything else is refused with a reason and nothing is opened. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::webview {

class SqlDatabases {
 public:
  SqlDatabases();
  ~SqlDatabases();
  SqlDatabases(const SqlDatabases&) = delete;
  SqlDatabases& operator=(const SqlDatabases&) = delete;

  // The id of a new read-only connection.
  std::expected<std::uint32_t, std::string> Load(std::string_view url);
  // The rows of one reading statement.
  std::expected<nlohmann::json, std::string> Select(std::uint32_t db, std::string_view sql,
                                                    const nlohmann::json& params);
  std::expected<void, std::string> Close(std::uint32_t db);

 private:
  struct Connection;
  std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Connection>> open_;
};

}  // namespace platform::webview
