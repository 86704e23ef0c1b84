// The command dispatcher: the one entry for every front-end call.
//
// The table holds all 61 commands by exact name (byte for byte, case
// sensitive), each with its run mode, its argument keys and its handler.
// An inline command is decoded, run and answered on the calling thread
// before the dispatcher returns; a task command moves the whole call onto a
// thread of its own (the task decodes, runs and answers; a task that
// throws rejects with the exception's text) and the dispatcher returns at
// once. A name that is not in the table is not handled: the dispatcher
// answers false and the host rejects with "Command <name> not found".
//
// Arguments are the front end's camelCase keys, read exactly; members
// beyond them are ignored. A missing member or one of the wrong type
// rejects the call before the command runs, with
// "invalid args `<key>` for command `<name>`: <reason>" (for a missing one
// the reason is "command <name> missing required key <key>"). A command
// whose body is not part of this build rejects with
// "`<name>` is not available in this build".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/webview/host.h"
#include "src/common/app_handle.h"
#include "src/common/json_read.h"

namespace corvane::lib {

inline constexpr std::string_view kLibTarget = "corvane_lib";

enum class RunMode { kInline, kTask };

using CommandHandler = void (*)(const common::AppHandleRef& app,
                                ::platform::webview::Call& call);

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  std::string_view keys;   // the argument keys, separated by commas
  CommandHandler handler;  // null: the body is not part of this build
};

// The whole table, in the front end's order.
std::span<const CommandEntry> command_table();
// The entry named exactly `name`, or null.
const CommandEntry* find_command(std::string_view name);

// Handles one call (see the file comment).
bool invoke_handler(const common::AppHandleRef& app, ::platform::webview::Call& call);

// Reads the member `key` of the call's arguments with `read`, or gives the
// rejection text.
template <typename T>
std::expected<T, std::string> decode_arg(const ::platform::webview::Call& call,
                                         std::string_view key,
                                         common::JsonResult<T> (*read)(const nlohmann::json&)) {
  const auto found = call.args.find(key);
  std::string reason;
  if (found == call.args.end()) {
    reason = "command " + call.name + " missing required key " + std::string(key);
  } else {
    auto value = read(*found);
    if (value) return std::move(*value);
    reason = std::move(value.error());
  }
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.name +
                         "`: " + reason);
}

// The handlers of this build.
void hardware_capability_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call);
void cancel_running_task_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call);
void is_task_running_command(const common::AppHandleRef& app, ::platform::webview::Call& call);
void system_info_command(const common::AppHandleRef& app, ::platform::webview::Call& call);
void check_for_update(const common::AppHandleRef& app, ::platform::webview::Call& call);
void download_and_install_update(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call);
void delete_project_files(const common::AppHandleRef& app, ::platform::webview::Call& call);
void delete_chunk_files(const common::AppHandleRef& app, ::platform::webview::Call& call);

}  // namespace corvane::lib
