// The six splat-transform commands of the front end: the GPU probe, a splat
// file's information and statistics, merging files, converting one into an
// output format and cleaning one with a list of clean actions. Each runs
// one splat operation (splat_operations.h) and answers its result record as
// JSON, or the display text of its `SplatTransformError`.
//
// - Stats, merge, convert and clean run as a registered job of their
//   "chunkId" (kind Splat; Export for convert), begun and ended on the
//   calling thread so that the tool's process joins it and the user's
//   cancel reaches it. The job ends before the call is answered, and after
//   the error event, so a cancelled job reports "task_cancelled" and no
//   error event.
// - Merge, convert and clean send a failure other than a cancel as
//   "<command>_error" with the error's record; every failure is logged at
//   error level. Info, stats and the probe only log and answer.
// - With no operations installed every command answers "`<name>` is not
//   available in this build" and begins nothing.
#pragma once

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"

namespace corvane::splat_transform {

inline constexpr std::string_view kCommandLogTarget =
    "corvane_lib::splat_transform::splat_transform_command";

void splat_transform_gpu_available_command(const common::AppHandleRef& app,
                                           ::platform::webview::Call& call,
                                           command::DecodedArgs& args);
// "input"
void splat_transform_info_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                  command::DecodedArgs& args);
// "chunkId", "input"
void splat_transform_stats_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args);
// "chunkId", "inputs", "output"
void splat_transform_merge_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args);
// "chunkId", "input", "outputDir", "stem", "format", "options" (none: every
// option unset)
void splat_transform_convert_command(const common::AppHandleRef& app,
                                     ::platform::webview::Call& call, command::DecodedArgs& args);
// "chunkId", "input", "output", "actions"
void splat_transform_clean_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args);

}  // namespace corvane::splat_transform
