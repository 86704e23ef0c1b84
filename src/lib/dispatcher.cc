/*
 * Takes a front-end call by name, finds its row and runs it either on the calling thread or on a
 * detached one. Both ways go through run_command, which decodes the arguments, calls the handler
 * and turns an exception into a rejection. The handlers below it are thin: they pass decoded
 * arguments to the module that does the work and put its result into the call's reply.
 */
#include "src/lib/dispatcher.h"

#include <system_error>
#include <thread>

#include "src/app_state/app_state.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/command/command_args.h"
#include "src/process/process_registry.h"
#include "src/system_info/system_info_command.h"
#include "src/updater/updater_command.h"

namespace corvane::lib {
namespace {

using ::platform::webview::Call;

void NotAvailable(const Call& call) {
  call.reply->RejectText("`" + call.name + "` is not available in this build");
}

}  // namespace

// A call that does not decode is refused with the decoding text and runs
// nothing. A command without a body in this build is decoded all the same.
void run_command(const CommandRow& row, const common::AppHandleRef& app, Call& call) {
  // Covers decoding and the handler alike. On a task's detached thread nothing above could catch
  // an exception, and one that escaped would end the whole program.
  try {
    auto decoded = command::decode_args(row, call);
    if (!decoded) {
      call.reply->RejectText(decoded.error());
    } else if (row.handler == nullptr) {
      NotAvailable(call);
    } else {
      row.handler(app, call, *decoded);
    }
  } catch (const std::exception& error) {
    call.reply->RejectText(error.what());
  }
}

bool invoke_handler(const common::AppHandleRef& app, Call& call) {
  const CommandRow* row = find_command(call.name);
  // The reply is left untouched so that the host can reject the unknown name itself.
  if (row == nullptr) return false;
  if (row->mode == RunMode::kInline) {
    run_command(*row, app, call);
    return true;
  }
  // Copied first because the lambda's capture empties `call` before the thread is created; if
  // creation fails, this copy is what can still answer.
  const ::platform::webview::ReplyRef reply = call.reply;
  try {
    // The lambda owns its copies of the app handle and the call, since the caller's may be gone
    // while the task runs.
    std::thread([row, app, call = std::move(call)]() mutable { run_command(*row, app, call); })
        .detach();
  } catch (const std::system_error& error) {
    reply->RejectText(std::string("could not start the command: ") + error.what());
  }
  return true;
}

void hardware_capability_command(const common::AppHandleRef& app, Call& call, DecodedArgs&) {
  const common::HardwareCapability capability = app_state::Get(*app)->hardware_capability();
  log::Debug(kLibTarget, "Reporting hardware capability to frontend: {}",
             capability.debug_text());
  call.reply->Resolve(capability.to_json());
}

void cancel_running_task_command(const common::AppHandleRef&, Call& call, DecodedArgs&) {
  // Resolve takes JSON text, so the bool is spelled out as a JSON literal.
  call.reply->Resolve(process::cancel_running_task_command() ? "true" : "false");
}

void is_task_running_command(const common::AppHandleRef&, Call& call, DecodedArgs&) {
  call.reply->Resolve(process::is_task_running_command() ? "true" : "false");
}

void system_info_command(const common::AppHandleRef& app, Call& call, DecodedArgs&) {
  // Caught here rather than in run_command to put the prefix before the text.
  try {
    command::answer(call, system_info::system_info_command(*app));
  } catch (const std::exception& error) {
    call.reply->RejectText(std::string("hardware probe task failed: ") + error.what());
  }
}

void check_for_update(const common::AppHandleRef& app, Call& call, DecodedArgs& args) {
  command::answer(call, updater::check_for_update(*app, args.get<bool>("allowPrerelease")));
}

void download_and_install_update(const common::AppHandleRef& app, Call& call,
                                 DecodedArgs& args) {
  // Success restarts the program; only a failure answers.
  auto done = updater::download_and_install_update(*app, args.get<bool>("allowPrerelease"));
  if (!done) call.reply->RejectText(done.error());
}

void delete_project_files(const common::AppHandleRef&, Call& call, DecodedArgs& args) {
  command::answer_null(call,
                       common::delete_project_files(args.get<std::string>("projectRootPath")));
}

void delete_chunk_files(const common::AppHandleRef&, Call& call, DecodedArgs& args) {
  command::answer_null(call, common::delete_chunk_files(args.get<std::string>("chunkPath")));
}

}  // namespace corvane::lib
