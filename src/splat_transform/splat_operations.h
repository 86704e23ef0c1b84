// The splat-transform operations behind the splat-transform commands, as
// an interface: the tool's driver (locating the tool, writing its job file,
// reading its events) provides them; tests provide stand-ins. A build
// without them installed answers the commands as not available.
//
// Each operation blocks until the tool has exited and answers the tool's
// result record, or the `SplatTransformError` of the failure; a cancel of
// the calling thread's current job ends it with the cancelled kind.
//
// Result records are written as JSON objects with their keys in
// declaration order and read by the record rules of json_record.h.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/json_record.h"
#include "src/common/splat_file_info.h"
#include "src/common/splat_output_options.h"
#include "src/common/tagged_records.h"
#include "src/splat_transform/splat_transform_runner.h"

namespace corvane::splat_transform {

// What the info operation reports about one splat file.
using common::SplatFileInfo;

struct MergeResult : common::JsonRecord<MergeResult> {
  std::vector<std::string> inputs;
  std::string output;
  std::vector<std::uint64_t> input_gaussians;
  std::uint64_t output_gaussians = 0;
  bool operator==(const MergeResult&) const = default;
};

struct ConvertResult : common::JsonRecord<ConvertResult> {
  std::string input;
  std::string output;
  std::string format;  // the format written, as the tool names it
  std::uint64_t gaussians = 0;
  bool used_gpu = false;
  bool operator==(const ConvertResult&) const = default;
};

struct CleanResult : common::JsonRecord<CleanResult> {
  std::string input;
  std::string output;
  std::uint64_t input_gaussians = 0;
  std::uint64_t output_gaussians = 0;
  std::int64_t removed_gaussians = 0;
  bool used_gpu = false;
  bool operator==(const CleanResult&) const = default;
};

template <typename T>
using SplatOutcome = std::expected<T, SplatTransformError>;

class SplatOperations {
 public:
  virtual ~SplatOperations() = default;
  // Whether the tool finds a usable GPU (false is no failure).
  virtual SplatOutcome<bool> probe_gpu(const common::AppHandleRef& app) = 0;
  virtual SplatOutcome<SplatFileInfo> info(const common::AppHandleRef& app,
                                           const std::string& input) = 0;
  // The tool's statistics of the file, whatever JSON it reports.
  virtual SplatOutcome<nlohmann::json> stats(const common::AppHandleRef& app,
                                             const std::string& input) = 0;
  virtual SplatOutcome<MergeResult> merge(const common::AppHandleRef& app,
                                          const std::vector<std::string>& inputs,
                                          const std::string& output) = 0;
  // `output` is the path `output_name` gives for `format`.
  virtual SplatOutcome<ConvertResult> convert(const common::AppHandleRef& app,
                                              const std::string& input, const std::string& output,
                                              common::SplatOutputFormat format,
                                              const common::OutputOptions& options) = 0;
  // The actions run in the given order.
  virtual SplatOutcome<CleanResult> clean(const common::AppHandleRef& app, const std::string& input,
                                          const std::string& output,
                                          const std::vector<common::CleanAction>& actions) = 0;
};

// The converted file in `output_dir`: "<stem>.sog", "<stem>.compressed.ply",
// "<stem>.voxel.json", "<stem>.html", or "meta.json" in "<stem>_sog" and
// "lod-meta.json" in "<stem>_sog_stream" for the two folder formats.
std::string output_name(const std::string& output_dir, const std::string& stem,
                        common::SplatOutputFormat format);

// The operations the commands run; none until the tool's driver installs
// them.
SplatOperations* installed_operations();
// Installs `operations` (not owned; nullptr removes them).
void install_operations(SplatOperations* operations);

}  // namespace corvane::splat_transform

namespace corvane::common {
extern template struct JsonRecord<splat_transform::MergeResult>;
extern template struct JsonRecord<splat_transform::ConvertResult>;
extern template struct JsonRecord<splat_transform::CleanResult>;
}  // namespace corvane::common
