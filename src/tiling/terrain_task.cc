/*
 * Looks up the GDAL programs a terrain command needs, runs its work on a second thread while the
 * caller waits, and turns the outcome into the reply of the webview call. Failures travel as text
 * in std::expected, and a std::exception from the work is brought into the same form.
 */
#include "src/tiling/terrain_task.h"

#include <exception>
#include <future>
#include <system_error>

#include "src/command/command_args.h"
#include "src/gdal_tools/gdal_tools.h"

namespace corvane::tiling {

std::expected<GdalToolPair, std::string> resolve_tool_pair(const common::AppHandle& app,
                                                           std::string_view first,
                                                           std::string_view second) {
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return std::unexpected(tools.error());
  auto one = tools->require(first);
  if (!one) return std::unexpected(one.error());
  auto two = tools->require(second);
  if (!two) return std::unexpected(two.error());
  return GdalToolPair{tools->folder, *one, *two};
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports a failed lookup through `error` instead of throwing.
  return std::filesystem::exists(path, error) && !error;
}

std::expected<void, std::string> run_terrain_task(
    std::string_view task, const std::function<std::expected<void, std::string>()>& work) {
  std::future<std::expected<void, std::string>> running = std::async(std::launch::async, work);
  try {
    // get() blocks until the work has returned and rethrows here what it threw on its own thread,
    // so it has to stand inside the try.
    return running.get();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(task) + " did not complete: " + error.what());
  }
}

void answer_chunk(::platform::webview::Call& call, const common::ProjectChunk& chunk) {
  command::answer(call, chunk.to_json());
}

void reject_with(::platform::webview::Call& call, common::ErrorContext context,
                 std::string_view code, std::string_view message) {
  call.reply->Reject(common::into_invoke_error(
      common::FrontendErrorMessage::FromText(context, true, false, code, message)));
}

}  // namespace corvane::tiling
