/*
 * Answers the webview's point-cloud index calls: building, probing and deleting an index, and
 * reading a cloud's metadata or picked points. The build runs through `answer_in_job`, its body
 * returning either JSON or an error text, while the other handlers settle `call.reply` themselves
 * and return straight after a rejection. Nothing is kept in memory between calls: the handlers
 * start again from `plyPath` and find the index on disk from it.
 */
#include "src/pointcloud/pointcloud_command.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/pointcloud/classification.h"
#include "src/pointcloud/job_call.h"
#include "src/pointcloud/ply.h"
#include "src/pointcloud/system_text.h"
#include "src/process/process_registry.h"

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgressEvent = "pointcloud_index_progress";

double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

std::expected<index_build::BuildSummary, std::string> reslice_classification(
    const fs::path& cloud, const std::optional<std::array<double, 3>>& enu_origin,
    const index_build::IndexProgressSink& progress) {
  const std::shared_ptr<process::Job> job = process::current_job();
  // The job is looked up once, on the calling thread, and captured by value, so the check can run
  // on other threads and keeps the job alive. Without a current job it never reports a cancel.
  const CancelCheck cancelled = [job] { return job != nullptr && job->cancelled.load(); };
  auto summary = index_build::build_index(
      cloud, index_build::BuildOptions{enu_origin, index_build::kNodeCapacity}, cancelled,
      progress);
  // A failed or cancelled build goes back unchanged, before any classification work.
  if (!summary) return summary;
  if (!has_classification(cloud)) return summary;
  auto cut = sync_class_streams(cloud, cancelled, nullptr);
  if (!cut) {
    // A cancel is recognised by its text alone, so `kCancelled` has to be passed on unaltered.
    if (cut.error() == kCancelled) return std::unexpected(cut.error());
    log::Warn(kCommandTarget,
              "Index built, but the classification could not be re-sliced into it: {}",
              cut.error());
  } else if (*cut) {
    // The outer value says the cut did not fail, the inner one whether there was a version to cut.
    // An empty inner value is still a success and logs nothing.
    log::Info(kCommandTarget, "Re-sliced classification version {} into the new index", **cut);
  }
  return summary;
}

void pointcloud_index_build(const common::AppHandleRef& app, ::platform::webview::Call& call,
                            command::DecodedArgs& args) {
  const std::string ply_path = args.get<std::string>("plyPath");
  const std::optional<std::array<double, 3>> origin =
      args.get_optional<std::array<double, 3>>("enuOrigin");
  // The body captures `ply_path` and `origin` by reference, so it has to run before this function
  // returns.
  answer_in_job(
      app, process::JobKind::kPointCloud, ply_path, call,
      [&](process::JobGuard& job) -> std::expected<nlohmann::ordered_json, std::string> {
        log::Info(kCommandTarget, "Building point cloud index for {}", ply_path);
        const auto start = std::chrono::steady_clock::now();
        auto built = reslice_classification(
            ply_path, origin, [app](const index_build::IndexBuildProgress& p) {
              (void)app->Emit(kProgressEvent, p.to_json().dump());  // a failed send is dropped
            });
        if (!built) {
          // Only the log level differs between a cancel and a failure; both hand on the same error
          // text.
          if (built.error() == kCancelled) {
            log::Info(kCommandTarget, "Point cloud index build cancelled");
          } else {
            log::Error(kCommandTarget, "Point cloud index build failed: {}", built.error());
          }
          return std::unexpected(built.error());
        }
        // Taken once so the log and the answer agree. It covers the re-slicing as well as the
        // build.
        const double seconds = SecondsSince(start);
        log::Info(kCommandTarget, "Point cloud index built: {} nodes over {} points in {:.1f}s",
                  built->node_count, built->point_count, seconds);
        // Reached only on success, since a failed or cancelled build has already returned.
        job.mark_finished();
        nlohmann::ordered_json result;
        result["pointCount"] = built->point_count;
        result["nodeCount"] = built->node_count;
        result["cubeSize"] = built->cube_size;
        result["rootSpacing"] = built->root_spacing;
        result["elapsedSeconds"] = seconds;
        return result;
      });
}

void pointcloud_index_status(const common::AppHandleRef&, ::platform::webview::Call& call,
                             command::DecodedArgs& args) {
  // There is no reject path here: a cloud without an index is an ordinary answer with the state
  // "missing".
  call.reply->Resolve(index_build::open_index(args.get<std::string>("plyPath")).to_json().dump());
}

void pointcloud_index_delete(const common::AppHandleRef&, ::platform::webview::Call& call,
                             command::DecodedArgs& args) {
  // The folder is derived from the cloud's path. An absent folder is not an error, so deleting
  // twice answers null both times.
  const fs::path folder = index_build::index_folder(args.get<std::string>("plyPath"));
  // A link at the folder's place is removed as the link, never its target.
  if (auto removed = common::remove_path_if_exists(folder); !removed) {
    call.reply->RejectText(
        fmt::format("Failed to delete {}: {}", folder.string(), system_text(removed.error())));
    return;
  }
  call.reply->Resolve("null");
}

void pointcloud_metadata(const common::AppHandleRef&, ::platform::webview::Call& call,
                         command::DecodedArgs& args) {
  const fs::path cloud = args.get<std::string>("plyPath");
  auto ply = read_point_cloud(cloud);
  if (!ply) {
    call.reply->RejectText(ply.error());
    return;
  }
  nlohmann::ordered_json result;
  result["pointCount"] = ply->vertex_count;
  result["hasColour"] = ply->colour.has_value();
  // Both keys are set before the manifest is tried, so the answer has the same keys in the same
  // order with or without an index.
  result["boundsMin"] = nullptr;
  result["boundsMax"] = nullptr;
  // A missing, unreadable or foreign manifest leaves the bounds null.
  if (auto manifest = index_build::read_index_manifest(index_build::index_json_path(cloud))) {
    result["boundsMin"] = manifest->bounds_min;
    result["boundsMax"] = manifest->bounds_max;
  }
  call.reply->Resolve(result.dump());
}

void pointcloud_points_at(const common::AppHandleRef&, ::platform::webview::Call& call,
                          command::DecodedArgs& args) {
  const fs::path cloud = args.get<std::string>("plyPath");
  const auto indices = args.get<std::vector<std::uint32_t>>("sourceIndices");
  auto ply = read_point_cloud(cloud);
  if (!ply) {
    call.reply->RejectText(ply.error());
    return;
  }
  // One index out of range fails the whole call, with no partial list: for 10 points, 10 is
  // already too high.
  auto points = read_points_at(*ply, indices);
  if (!points) {
    call.reply->RejectText(points.error());
    return;
  }
  // Starting from an explicit array makes an empty pick answer `[]`; a default JSON value would
  // print as `null`.
  nlohmann::ordered_json result = nlohmann::ordered_json::array();
  for (const PickedPoint& point : *points) result.push_back(point.to_json());
  call.reply->Resolve(result.dump());
}

}  // namespace corvane::pointcloud
