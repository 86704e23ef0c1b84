// The command dispatcher: the one entry for every front-end call.
//
// The command table (command_table.h) holds all 61 commands by exact name
// (byte for byte, case sensitive), one row each with its run mode, its
// arguments and its handler. An inline command is decoded, run and
// answered on the calling thread before the dispatcher returns; a task
// command moves the whole call onto a thread of its own (the task decodes,
// runs and answers; a task that throws rejects with the exception's text)
// and the dispatcher returns at once. A name that is not in the table is
// not handled: the dispatcher answers false and the host rejects with
// "Command <name> not found".
//
// Arguments are the front end's camelCase keys, read exactly; members
// beyond them are ignored. A missing member or one of the wrong type
// rejects the call before the command runs, with
// "invalid args `<key>` for command `<name>`: <reason>" (for a missing one
// the reason is "command <name> missing required key <key>"). A command
// whose body is not part of this build rejects with
// "`<name>` is not available in this build".
#pragma once

#include <string_view>

#include "platform/webview/host.h"
#include "src/common/app_handle.h"
#include "src/lib/command_table.h"

namespace corvane::lib {

inline constexpr std::string_view kLibTarget = "corvane_lib";

// Handles one call (see the file comment).
bool invoke_handler(const common::AppHandleRef& app, ::platform::webview::Call& call);
// Decodes, runs and answers one call of `row` on the calling thread (the
// inline run; a task runs this on its own thread).
void run_command(const CommandRow& row, const common::AppHandleRef& app,
                 ::platform::webview::Call& call);

// The handlers of this build.
void hardware_capability_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 DecodedArgs& args);
void cancel_running_task_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 DecodedArgs& args);
void is_task_running_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                             DecodedArgs& args);
void system_info_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                         DecodedArgs& args);
void check_for_update(const common::AppHandleRef& app, ::platform::webview::Call& call,
                      DecodedArgs& args);
void download_and_install_update(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 DecodedArgs& args);
void delete_project_files(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          DecodedArgs& args);
void delete_chunk_files(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        DecodedArgs& args);

}  // namespace corvane::lib
