// The geoid model library: the model that ships with the application, the
// store of imported models and the commands that import and remove them.
//
// - The built-in model is {"builtin-egm96-15", "EGM96",
//   "us_nga_egm96_15.tif", vertical EPSG 5773}; its file lies in the
//   resources under "static/geoid". Imported models live in the store, the
//   folder "geoid_models" of the application data folder, each as
//   "<uuid>.<extension in lower case>" (a random version-4 UUID).
// - A model's file name must be one plain component (not empty, not "." or
//   "..", no "/" or "\"), both when a model's file is resolved and when a
//   file is stored, so no model can name a path outside its folder.
// - Import: the name must not be blank (43GMC); the source must be an
//   existing file ending in .tif, .tiff or .gtx in any letter case (55GMC);
//   a vertical EPSG code given must name a vertical system (64GMC, "code");
//   the copy into the store is written whole under a temporary name and
//   then renamed (86GMC on failure); the stored file must read as a raster
//   whose first pixel is a number, checked with gdallocationinfo, else it
//   is deleted again (96GMC). Answer: the new `GeoidModel`.
// - Removal: a built-in model, or one whose file name is not plain, is
//   refused (159GMC); a model whose file is already gone counts as
//   removed; a file that cannot be deleted is 167GMC. Answer: null.
// All errors are fatal records of the "Geoid Model" context; details go to
// the log (target "corvane_lib::geoid::geoid_command"). The commands keep
// no state; two imports may run at once, each writing its own file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"

namespace corvane::geoid {

inline constexpr std::string_view kGeoidCommandTarget = "corvane_lib::geoid::geoid_command";
inline constexpr std::string_view kBuiltinGeoidId = "builtin-egm96-15";
inline constexpr std::string_view kBuiltinGeoidFile = "us_nga_egm96_15.tif";

// The model that ships with the application.
common::GeoidModel builtin_geoid_model();

// True for one plain path component (see the file comment).
bool is_plain_file_name(std::string_view name);

// The store of imported models (it need not exist), or "Failed to resolve
// the app data folder: <reason>".
std::expected<std::filesystem::path, std::string> geoid_models_dir(const common::AppHandle& app);

// The raster file of `model`: for the built-in model its resource file, for
// an imported one its file in the store. Failures: "Geoid model file name
// is not a plain file name: <name>", "Unknown built-in geoid model file:
// <name>", "Failed to resolve the built-in geoid model: <reason>" and those
// of `geoid_models_dir`.
std::expected<std::filesystem::path, std::string> resolve_geoid_model_path(
    const common::AppHandle& app, const common::GeoidModel& model);

// Whether `text` reads as a floating-point number: an optional sign, then
// digits with an optional fraction and exponent, or inf, infinity or nan
// in any letter case.
bool parses_as_float(std::string_view text);

// Checks that `raster` reads as a raster: gdallocationinfo prints the value
// of its first pixel as a number and exits with 0. The raster is passed as
// an absolute path, so no name is read as an option. Failures: "Failed to
// execute gdallocationinfo: <error>" (a cancelled job: "operation cancelled
// by the user"), else the tool's trimmed standard error (maybe empty).
// Blocks until the tool has ended; it runs in the thread's current job.
std::expected<void, std::string> probe_geoid_model(const common::AppHandle& app,
                                                   const std::filesystem::path& raster);

// Copies `source` into the store as `file_name` (a plain name), replacing a
// file of that name, and answers the stored path. Failures: the plain-name
// text of `resolve_geoid_model_path`, those of `geoid_models_dir`,
// "create <store>: <error>", "copy <source> -> <destination>: <error>"; a
// failed copy leaves no file of that name behind (a created store stays).
std::expected<std::filesystem::path, std::string> copy_into_model_store(
    const common::AppHandle& app, const std::filesystem::path& source, std::string_view file_name);

// The import and the removal (see the file comment).
std::expected<common::GeoidModel, common::FrontendErrorMessage> import_geoid_model(
    const common::AppHandle& app, const std::filesystem::path& source, std::string_view name,
    std::optional<std::uint32_t> vertical_epsg);
std::expected<void, common::FrontendErrorMessage> remove_geoid_model(
    const common::AppHandle& app, const common::GeoidModel& model);

// The undulation of one model at the probed position; none when that model
// gave no value.
struct GeoidUndulation {
  std::string model_id;
  std::optional<double> undulation;
};

// The undulation of every model at (latitude, longitude), in the order
// given, one gdallocationinfo run per model after another. Never fails: a
// model that cannot be sampled gives none and one info line with the
// reason.
std::vector<GeoidUndulation> probe_geoid(const common::AppHandle& app,
                                         const std::vector<common::GeoidModel>& models,
                                         double latitude, double longitude);
// [{"modelId": ..., "undulation": metres or null}, ...]
std::string geoid_undulations_json(const std::vector<GeoidUndulation>& undulations);

// The body of "geoid_undulation_at_command" ("models", "lat", "lon"): the
// probe's list.
void geoid_undulation_at_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);

// The bodies of "import_geoid_model_command" ("sourcePath", "name",
// "verticalEpsg") and "remove_geoid_model_command" ("model"); a failure is
// answered as the error record.
void import_geoid_model_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);
void remove_geoid_model_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);

}  // namespace corvane::geoid
