// "velmora_generate_gaussian_splat_command": trains the Gaussian splat of
// one chunk and hands the updated chunk back in its result event.
//
// The run is one job of kind splat on the calling thread. After its checks
// (the frame, the two child programs, the splat folder) it sends
// "velmora_generate_gaussian_splat_started", empties the frame's splat
// folder, prepares the training data set and runs the generation: an
// optional preview, the trainer, cleaning and the viewer's SOG archive.
// Progress goes out as "velmora_gaussian_splat_generation_status" and
// "velmora_gaussian_splat_generation_progress". A success sends the chunk
// with the frame's splat fields set (and "velmora_view_warning" when only
// the viewer conversion failed); a failure sends one
// "velmora_generate_gaussian_splat_command_error" record (dropped while a
// user's cancel is under way; the job then reports "task_cancelled"). The
// front end's chunk is never changed in place; the call is answered with
// null once the run has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/frontend_error_message.h"
#include "src/common/hardware_classification.h"
#include "src/common/hardware_info.h"
#include "src/common/project_chunk.h"
#include "src/export/sog_writer.h"
#include "src/velmora/velmora_generate.h"

namespace corvane::velmora {

inline constexpr std::string_view kCommandTarget = "corvane_lib::velmora::velmora_command";

// 8 GiB: the card a run is sized for when the probe names none.
inline constexpr std::uint64_t kAssumedGpuMemory = 8589934592;

struct SplatGenerateArgs {
  common::ProjectChunk project_chunk;
  common::CommandTargetAspect target_aspect = common::CommandTargetAspect::kAuto;
  common::SplatTrainingLevel training_level = common::SplatTrainingLevel::kBalanced;
  std::uint32_t sh_degree = 3;
  bool run_preview = false;
  bool view_realtime_updates = false;
  bool use_multi_gpu = false;
};

// "auto" follows whether the chunk is georeferenced.
common::CommandTargetAspect resolve_target_aspect(common::CommandTargetAspect requested,
                                                  const common::ProjectChunk& chunk);

// RESOURCES/binaries/{tool}-linux-x86_64/{tool}, when that file exists.
std::expected<std::filesystem::path, std::string> resolve_executables(
    const common::AppHandle& app, std::string_view tool);

// The smallest non-zero card memory of the probe, else 8 GiB (with a
// warning).
std::uint64_t gpu_memory(const common::HardwareInfo& info);
std::uint64_t gpu_memory(const common::AppHandle& app);

// How many blocks of a large splat may train at once: 1 unless multi-GPU
// work is honoured, else one per card and per 8 GiB of memory above the
// first 8 GiB, at least 1.
std::uint32_t plan_multi_gpu(bool requested, std::uint64_t image_count,
                             const common::HardwareInfo& info,
                             const common::HardwareCapability& capability);
std::uint32_t plan_multi_gpu(const common::AppHandle& app, bool requested,
                             std::uint64_t image_count);

// The fatal record of a failed generation step: an explained failure keeps
// its code, message and params; any other is "40RE".
common::FrontendErrorMessage generation_failed_error(const TrainerRunError& failure,
                                                     common::ErrorContext context);

// The warning record of a viewer conversion that failed after a successful
// run, and its "velmora_view_warning" event (a failed send is logged).
common::FrontendErrorMessage view_warning_error(const exports::SogExportError& failure);
void emit_view_warning(common::AppHandle& app, const exports::SogExportError& failure);

// The whole run.
void run_generate_splat(const common::AppHandleRef& app, const SplatGenerateArgs& args);

// The command's body.
void velmora_generate_gaussian_splat_command(const common::AppHandleRef& app,
                                             ::platform::webview::Call& call,
                                             command::DecodedArgs& args);

}  // namespace corvane::velmora
