/*
 * Opens SQLite files for reading only and answers queries as JSON rows. Load checks the address,
 * opens and restricts the connection, and files it under a new id; Select looks the id up,
 * prepares one statement, binds the parameters and collects the rows. One mutex guards the table
 * of connections, and each connection has another that lets one select run on it at a time. Shared
 * ownership keeps a connection alive while a select still uses it after Close.
 */
#include "platform/webview/sql_database.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kScheme = "sqlite:";
constexpr std::string_view kReadOnly = "?mode=ro";
constexpr std::string_view kFileName = "database.db";
constexpr std::string_view kOnlyReads = "only reading statements can be run";

std::expected<fs::path, std::string> DatabasePath(std::string_view url) {
  const std::string shape = "only \"sqlite:<absolute path of a database.db>?mode=ro\" can be opened";
  // The length test demands at least one character between prefix and suffix: "sqlite:?mode=ro"
  // has 15 characters, exactly 7 + 8, and is refused.
  if (!url.starts_with(kScheme) || !url.ends_with(kReadOnly) ||
      url.size() <= kScheme.size() + kReadOnly.size()) {
    return std::unexpected(shape + ": " + std::string(url));
  }
  const fs::path path(url.substr(kScheme.size(), url.size() - kScheme.size() - kReadOnly.size()));
  // A path must already be in normal form: "/a/../database.db" normalizes to "/database.db",
  // differs from what was given and is refused.
  if (!path.is_absolute() || path.lexically_normal() != path || path.filename() != kFileName) {
    return std::unexpected(shape + ": " + std::string(url));
  }
  std::error_code error;
  // symlink_status does not follow a link in the last component, so a link named database.db is
  // refused, as is a missing file.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) {
    return std::unexpected(path.string() + ": not a regular file");
  }
  return path;
}

// Admits what reads tables and nothing else.
int AuthorizeReads(void*, int action, const char* detail, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return detail != nullptr && std::string_view(detail) == "load_extension" ? SQLITE_DENY
                                                                               : SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

std::string Base64(const void* bytes, int size) {
  if (size <= 0) return {};
  // The length macro counts the terminating zero: 5 bytes need 8 characters plus 1, so 9 are
  // reserved and 8 are kept.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(bytes),
                    static_cast<std::size_t>(size), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// A closing semicolon and blanks may follow the statement, but a comment after the semicolon
// counts as more text and is refused. The cast is needed because isspace is undefined for negative
// values.
bool OnlySpaceLeft(std::string_view tail) {
  for (char c : tail) {
    if (c != ';' && !std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

struct SqlDatabases::Connection {
  // Runs when the last shared owner lets go, and also after a failed open, where SQLite may still
  // have given out a handle. A null handle is accepted.
  ~Connection() { sqlite3_close_v2(db); }
  std::mutex mutex;
  sqlite3* db = nullptr;
};

SqlDatabases::SqlDatabases() = default;
SqlDatabases::~SqlDatabases() = default;

std::expected<std::uint32_t, std::string> SqlDatabases::Load(std::string_view url) {
  auto path = DatabasePath(url);
  if (!path) return std::unexpected(path.error());
  auto connection = std::make_shared<Connection>();
  const int opened = sqlite3_open_v2(path->c_str(), &connection->db, SQLITE_OPEN_READONLY, nullptr);
  if (opened != SQLITE_OK) {
    // There is no handle to ask when SQLite could not allocate one, so the text comes from the
    // result code.
    std::string reason = connection->db ? sqlite3_errmsg(connection->db) : sqlite3_errstr(opened);
    return std::unexpected(path->string() + ": " + reason);
  }
  char* message = nullptr;
  int off = 0;
  if (sqlite3_db_config(connection->db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &off) !=
          SQLITE_OK ||
      sqlite3_db_config(connection->db, SQLITE_DBCONFIG_DEFENSIVE, 1, &off) != SQLITE_OK ||
      sqlite3_exec(connection->db, "PRAGMA query_only = 1", nullptr, nullptr, &message) !=
          SQLITE_OK ||
      sqlite3_set_authorizer(connection->db, &AuthorizeReads, nullptr) != SQLITE_OK) {
    std::string reason = message ? message : sqlite3_errmsg(connection->db);
    sqlite3_free(message);
    return std::unexpected(path->string() + ": " + reason);
  }
  // The file is opened and set up before the lock is taken, so a slow open does not hold up work
  // on other databases.
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  open_.emplace(id, std::move(connection));
  return id;
}

// Runs one reading statement and answers a list with one object per row. Parameters are a list, or
// null for none, and their number must match the statement.
std::expected<json, std::string> SqlDatabases::Select(std::uint32_t db, std::string_view sql,
                                                      const json& params) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    auto found = open_.find(db);
    if (found == open_.end()) return std::unexpected("no open database " + std::to_string(db));
    // This copy keeps the connection open if Close removes the id meanwhile, and lets the table
    // lock go before the query runs.
    connection = found->second;
  }
  if (!params.is_null() && !params.is_array()) {
    return std::unexpected(std::string("the parameters must be a list"));
  }
  std::lock_guard lock(connection->mutex);
  sqlite3* handle = connection->db;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int prepared = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (prepared == SQLITE_AUTH) return std::unexpected(std::string(kOnlyReads));
  if (prepared != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(handle)));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
  const char* end = sql.data() + sql.size();
  const char* rest = tail == nullptr ? end : tail;
  // Preparing succeeds with a null statement when the text holds only blanks or comments.
  if (!statement) return std::unexpected(std::string("no statement given"));
  if (!OnlySpaceLeft(std::string_view(rest, static_cast<std::size_t>(end - rest)))) {
    return std::unexpected(std::string("only one statement can be run per call"));
  }
  // A second barrier behind the authorizer: SQLite itself must judge that the statement does not
  // write to the database directly.
  if (!sqlite3_stmt_readonly(statement.get())) {
    return std::unexpected(std::string(kOnlyReads));
  }
  const std::size_t given = params.is_array() ? params.size() : 0;
  // A name used twice is one parameter, so "SELECT $1, $1" takes one value.
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(statement.get())) != given) {
    return std::unexpected("the statement takes " +
                           std::to_string(sqlite3_bind_parameter_count(statement.get())) +
                           " parameter(s), " + std::to_string(given) + " given");
  }
  for (std::size_t i = 0; i < given; ++i) {
    // "$N" is the N-th value wherever it stands; plain "?" takes positions.
    const std::string name = "$" + std::to_string(i + 1);
    // SQLite numbers names in order of appearance. In "a = $2 AND b = $1" the name "$1" has index
    // 2, so the first value must go there; index 0 means the name does not occur.
    int index = sqlite3_bind_parameter_index(statement.get(), name.c_str());
    if (index == 0) index = static_cast<int>(i + 1);
    const json& value = params[i];
    int bound = SQLITE_OK;
    if (value.is_null()) {
      bound = sqlite3_bind_null(statement.get(), index);
    } else if (value.is_boolean()) {
      bound = sqlite3_bind_int(statement.get(), index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
      bound = sqlite3_bind_int64(statement.get(), index, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      bound = sqlite3_bind_double(statement.get(), index, value.get<double>());
    } else if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      bound = sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT);
    } else {
      return std::unexpected("parameter " + std::to_string(i + 1) +
                             " must be null, a boolean, a number or a text");
    }
    if (bound != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(handle)));
  }
  json rows = json::array();
  const int columns = sqlite3_column_count(statement.get());
  for (;;) {
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) break;
    // An error midway drops the rows gathered so far; the caller gets the whole result or none.
    if (step != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(handle)));
    json row = json::object();
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(statement.get(), c);
      // Columns with the same name share a cell and the last one wins: "SELECT 1 AS a, 2 AS a"
      // gives {"a": 2}. An alias keeps both.
      json& cell = row[name == nullptr ? std::to_string(c) : std::string(name)];
      switch (sqlite3_column_type(statement.get(), c)) {
        case SQLITE_INTEGER:
          cell = sqlite3_column_int64(statement.get(), c);
          break;
        case SQLITE_FLOAT:
          cell = sqlite3_column_double(statement.get(), c);
          break;
        case SQLITE_TEXT:
          // The explicit length keeps text with a zero byte inside whole.
          cell = std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c)),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), c)));
          break;
        case SQLITE_BLOB:
          // JSON has no binary type, so a blob arrives as base64 text and looks like any other
          // text to the caller.
          cell = Base64(sqlite3_column_blob(statement.get(), c),
                        sqlite3_column_bytes(statement.get(), c));
          break;
        default:
          cell = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<void, std::string> SqlDatabases::Close(std::uint32_t db) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    auto found = open_.find(db);
    if (found == open_.end()) return std::unexpected("no open database " + std::to_string(db));
    // Moving the owner out lets the handle close after the table lock is released. A second Close
    // with this id finds nothing and reports an error.
    connection = std::move(found->second);
    open_.erase(found);
  }
  return {};  // closed when the last running select lets go of it
}

}  // namespace platform::webview
