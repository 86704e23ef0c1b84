/*
 * Produces a point cloud's classification sidecar with the engine and cuts its codes into one
 * stream per node of the cloud's index. A classify call runs the engine into a temporary file,
 * checks that file, renames it over the sidecar and then syncs the streams; a build call runs only
 * the sync, and a status call reports what is on disk. The class version links the parts: streams
 * count as ready only when the index manifest carries the sidecar's version. Both sidecar and
 * streams are completed under temporary names before they replace the old ones.
 */
#include "src/pointcloud/classification.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/common/engine_path.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/pointcloud/class_file.h"
#include "src/pointcloud/job_call.h"
#include "src/pointcloud/sibling_path.h"
#include "src/pointcloud/system_text.h"
#include "src/quendar/engine_context.h"

namespace corvane::pointcloud {
namespace {

// Takes only JSON integers that fit an int32: 3 passes, while 3.0, "3" and 4294967295 give
// nullopt, as does a missing key.
std::optional<std::int32_t> ReadI32(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned. Checking them as u64 matters because a
  // value above the int64 range would turn negative if it were read as int64.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> ReadString(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// The "phase" key tells the receiver which other keys to expect. A value that is not a
// ClassifyPhase is taken to be a StreamsPhase, so a third alternative would make std::get throw
// here and in DebugText.
nlohmann::ordered_json ToJson(const PointcloudClassifyProgress& progress) {
  nlohmann::ordered_json out;
  if (const auto* classify = std::get_if<ClassifyPhase>(&progress)) {
    out["phase"] = "classify";
    out["stage"] = classify->stage;
    out["stageIdx"] = classify->stage_idx;
    out["numStages"] = classify->num_stages;
    out["progress"] = classify->progress;
  } else {
    const auto& streams = std::get<StreamsPhase>(progress);
    out["phase"] = "streams";
    out["nodesDone"] = streams.nodes_done;
    out["nodesTotal"] = streams.nodes_total;
  }
  return out;
}

std::string DebugText(const PointcloudClassifyProgress& progress) {
  if (const auto* classify = std::get_if<ClassifyPhase>(&progress)) {
    // Doubled braces print as single ones, and {:?} puts the stage in quotes with special
    // characters escaped.
    return fmt::format("Classify {{ stage: {:?}, stage_idx: {}, num_stages: {}, progress: {} }}",
                       classify->stage, classify->stage_idx, classify->num_stages,
                       classify->progress);
  }
  const auto& streams = std::get<StreamsPhase>(progress);
  return fmt::format("Streams {{ nodes_done: {}, nodes_total: {} }}", streams.nodes_done,
                     streams.nodes_total);
}

std::optional<PointcloudClassifyProgress> parse_classification_line(std::string_view text) {
  // One JSON value; blanks around it are allowed, anything else fails.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto task = ReadString(value, "task");
  auto stage = ReadString(value, "stage");
  auto stage_idx = ReadI32(value, "stage_idx");
  auto num_stages = ReadI32(value, "num_stages");
  auto progress = value.find("progress");
  // All five fields must be present with the right type; extra keys are ignored. Progress may be
  // an integer or a fraction, so 1 is read as 1.0.
  if (!task || !stage || !stage_idx || !num_stages || progress == value.end() ||
      !progress->is_number()) {
    return std::nullopt;
  }
  if (*task != "classify_ground") return std::nullopt;
  return ClassifyPhase{*stage, *stage_idx, *num_stages, progress->get<double>()};
}

// Lines that are not classification progress are answered as not recognised rather than as errors.
// A match carries both the JSON form and the debug text of the same update.
process::LineAnswer parse_classify_progress(std::string_view text) {
  auto update = parse_classification_line(text);
  if (!update) return process::LineAnswer::NotRecognised();
  return process::LineAnswer::MakeUpdate(process::Update{ToJson(*update), DebugText(*update)});
}

}  // namespace corvane::pointcloud

// ---------------------------------------------------------------------------
// The sidecar and its class streams.

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;
using index_build::IndexState;

// Looks at the entry itself without following a link, so a dangling symlink still exists here. If
// the lookup fails for another reason, the answer is false.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// What the class-stream workers share.
struct StreamPhase {
  // The references and the span are borrowed: the manifest, the folder paths and the codes must
  // outlive every worker.
  const std::vector<common::NodeEntry>& nodes;
  const fs::path& nodes_dir;
  const fs::path& target;
  std::span<const std::uint8_t> codes;
  std::uint32_t class_version;
  const StreamsProgress& progress;

  // `next` hands out node numbers and runs past the node count as workers find nothing left.
  // `done` counts streams written, so it stays below the node count when a node fails.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  // Guards `error` while workers run. A set `error` is also the signal for the workers to stop.
  std::mutex error_lock{};
  std::optional<std::string> error{};

  void StoreError(std::string text) {
    std::lock_guard lock(error_lock);
    // The first error wins; later ones are often just consequences of the same trouble.
    if (!error) error = std::move(text);
  }
};

// Writes one node's stream: the node's blob lists point indices, and the stream holds the class
// code of each point in that same order. Indices 5, 2 give codes[5], codes[2]. `codes` is the
// worker's scratch buffer, reused between nodes to save allocations.
std::expected<void, std::string> CutStream(const common::NodeEntry& node, const StreamPhase& shared,
                                           std::vector<std::uint8_t>& codes) {
  auto indices = index_build::read_node_blob(shared.nodes_dir / (node.k + ".bin"));
  if (!indices) return std::unexpected(indices.error());
  // The stream is matched to the node's points by position, so a blob that disagrees with the
  // index cannot be used.
  if (indices->size() != node.n) {
    return std::unexpected(fmt::format("Node {} holds {} points but the index lists {}", node.k,
                                       indices->size(), node.n));
  }
  codes.clear();
  for (std::uint32_t index : *indices) {
    // Indexing a span is unchecked, so an index equal to or above the number of codes must be
    // stopped before the lookup.
    if (index >= shared.codes.size()) {
      return std::unexpected(
          fmt::format("Node {} references point {} past the cloud's end", node.k, index));
    }
    codes.push_back(shared.codes[index]);
  }
  // The stream takes the same file name as the node's blob, in the target folder.
  return index_build::write_class_stream(shared.target / (node.k + ".bin"), codes,
                                         shared.class_version);
}

// Takes nodes one at a time until none are left or an error is set. A failure or cancel therefore
// lets the other workers finish the node they are on, but start no new one after they see it.
void ClassStreamWorker(StreamPhase& shared) {
  std::vector<std::uint8_t> codes;
  for (;;) {
    {
      std::lock_guard lock(shared.error_lock);
      if (shared.error) return;
    }
    // The atomic increment gives each node to exactly one worker without a lock.
    const std::size_t number = shared.next.fetch_add(1);
    if (number >= shared.nodes.size()) return;
    if (auto cut = CutStream(shared.nodes[number], shared, codes); !cut) {
      shared.StoreError(cut.error());
      return;
    }
    // fetch_add returns the old value, hence the + 1. Several workers may call the progress
    // callback at once, so it must allow that, and a higher count can arrive before a lower one.
    const std::size_t done = shared.done.fetch_add(1) + 1;
    if (shared.progress) shared.progress(done, shared.nodes.size());
  }
}

}  // namespace

// Tells only whether the sidecar can be reached, not whether its contents are valid. Links are
// followed, and a lookup error counts as no classification.
bool has_classification(const fs::path& cloud) {
  std::error_code ec;
  (void)fs::status(append_to_file_name(cloud, ".class"), ec);
  return !ec;
}

// Loads the sidecar's codes after read_class_file has checked the header and size. `expected` is
// the point count of the cloud, so a sidecar that is sound in itself but made for another number
// of points is refused before its codes are allocated.
std::expected<ClassificationSidecar, std::string> read_classification(const fs::path& path,
                                                                      std::uint64_t expected) {
  auto header = read_class_file(path);
  if (!header) return std::unexpected(header.error());
  const std::string name = path.string();
  if (header->point_count != expected) {
    return std::unexpected(fmt::format("{} classifies {} points but the point cloud holds {}", name,
                                       header->point_count, expected));
  }
  // The "e" flag keeps the descriptor from being inherited by programs started meanwhile, such as
  // the engine.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr)
    return std::unexpected(fmt::format("Failed to open {}: {}", name, system_text(errno)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // Read only to move past the header; the count and version used below come from read_class_file.
  unsigned char head[kClassFileHeaderBytes];
  if (std::fread(head, 1, sizeof head, file) != sizeof head) {
    return std::unexpected(
        fmt::format("Failed to read {}: {}", name, system_text(errno ? errno : EIO)));
  }
  ClassificationSidecar sidecar{header->point_count, header->class_version, {}};
  sidecar.codes.resize(static_cast<std::size_t>(header->point_count));
  const std::size_t got = std::fread(sidecar.codes.data(), 1, sidecar.codes.size(), file);
  // Must come before the length check, since a read error also leaves `got` short and would be
  // reported as a changed file.
  if (std::ferror(file)) {
    return std::unexpected(
        fmt::format("Failed to read {}: {}", name, system_text(errno ? errno : EIO)));
  }
  // Anything after the promised bytes means the file grew meanwhile.
  const bool more = got == sidecar.codes.size() && std::fgetc(file) != EOF;
  // Fewer bytes than promised mean the file shrank after its size was checked. With 10 points,
  // exactly 10 bytes must follow the header and then the end of the file.
  if (got != sidecar.codes.size() || more) {
    return std::unexpected(fmt::format("{} changed while it was being read", name));
  }
  return sidecar;
}

// Lists the codes that occur, in ascending order. If only counters[2] is 10, the result is the
// single entry {2, 10}.
std::vector<ClassCount> class_counts(const std::array<std::uint64_t, 256>& counters) {
  std::vector<ClassCount> counts;
  for (std::size_t code = 0; code < counters.size(); ++code) {
    if (counters[code] > 0)
      counts.push_back(ClassCount{static_cast<std::uint8_t>(code), counters[code]});
  }
  return counts;
}

nlohmann::ordered_json ClassificationStatus::to_json() const {
  // Indexed by the enum's numeric value, so the order must follow ClassificationState; a new state
  // needs an entry here.
  static constexpr const char* kStates[] = {"missing", "invalid", "ready"};
  nlohmann::ordered_json out;
  out["state"] = kStates[static_cast<std::size_t>(state)];
  out["classVersion"] = class_version ? nlohmann::ordered_json(*class_version) : nullptr;
  out["counts"] = nlohmann::ordered_json::array();
  for (const ClassCount& count : counts) {
    nlohmann::ordered_json entry;
    entry["code"] = count.code;
    entry["count"] = count.count;
    out["counts"].push_back(std::move(entry));
  }
  out["sidecarPath"] = sidecar_path;
  out["streamsReady"] = streams_ready;
  out["reason"] = reason ? nlohmann::ordered_json(*reason) : nullptr;
  return out;
}

// Reports read failures as kInvalid with a reason instead of failing. Without a sidecar the
// defaults of ClassificationStatus stand, with only the path filled in.
ClassificationStatus classification_status(const fs::path& cloud) {
  ClassificationStatus status;
  const fs::path sidecar = append_to_file_name(cloud, ".class");
  // dump() throws on strings that are not valid UTF-8, and a file name may hold any bytes, so the
  // path is converted before it goes into the JSON.
  status.sidecar_path = common::ToValidUtf8Lossy(sidecar.native());
  if (!has_classification(cloud)) return status;
  // The cloud is read for its vertex count, which the sidecar must match.
  auto ply = read_point_cloud(cloud);
  if (!ply) {
    status.state = ClassificationState::kInvalid;
    status.reason = ply.error();
    return status;
  }
  auto read = read_classification(sidecar, ply->vertex_count);
  if (!read) {
    log::Warn(kClassificationTarget, "Ignoring classification sidecar: {}", read.error());
    status.state = ClassificationState::kInvalid;
    status.reason = read.error();
    return status;
  }
  std::array<std::uint64_t, 256> counters{};
  // A code is one byte, so it can never index past the 256 counters.
  for (std::uint8_t code : read->codes) ++counters[code];
  status.counts = class_counts(counters);
  if (index_build::open_index(cloud).state == IndexState::kReady) {
    auto manifest = index_build::read_index_manifest(index_build::index_json_path(cloud));
    // A manifest that cannot be read, or one carrying another class version, means the streams do
    // not belong to this sidecar. The classification itself is still ready.
    status.streams_ready = manifest && manifest->class_version == read->class_version;
  }
  status.state = ClassificationState::kReady;
  status.class_version = read->class_version;
  return status;
}

// One worker per node at most, and at least one. 3 nodes on 8 threads give 3 workers, 0 nodes give
// 1, and 100 nodes with an unknown thread count of 0 give 4.
std::size_t class_stream_workers(std::size_t nodes, std::size_t hardware_threads) {
  return std::min(std::max<std::size_t>(nodes, 1), hardware_threads == 0 ? 4 : hardware_threads);
}

// Writes a stream for each manifest node into `target`, which must already exist. Workers do the
// cutting while the calling thread watches for errors and cancels. On failure the streams written
// so far stay in `target` for the caller to remove.
std::expected<void, std::string> build_class_streams(
    const fs::path& cloud, const common::OctreeIndex& manifest, std::span<const std::uint8_t> codes,
    std::uint32_t class_version, const fs::path& target, const CancelCheck& cancelled,
    const StreamsProgress& progress) {
  const fs::path nodes_dir = index_build::nodes_dir_path(cloud);
  StreamPhase shared{manifest.nodes, nodes_dir, target, codes, class_version, progress};
  const std::size_t workers =
      class_stream_workers(manifest.nodes.size(), index_build::available_threads());
  std::exception_ptr fault;
  {
    std::vector<std::jthread> threads;
    std::mutex fault_lock;
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        try {
          ClassStreamWorker(shared);
        } catch (...) {
          // An exception must not leave the thread function, as that would end the program.
          // Storing an error as well ends the watch loop, which would otherwise wait for a `done`
          // count that can no longer be reached.
          shared.StoreError("a class-stream worker failed");
          std::lock_guard lock(fault_lock);
          if (!fault) fault = std::current_exception();
        }
      });
    }
    // Watch for an error or a cancel while the workers run.
    while (shared.done.load() < manifest.nodes.size()) {
      {
        std::lock_guard lock(shared.error_lock);
        if (shared.error) break;
        // A cancel is stored as an ordinary error, so the workers stop by the same check. The
        // callback runs with error_lock held and must not block, or the workers wait too.
        if (cancelled && cancelled()) {
          shared.error = std::string(kCancelled);
          break;
        }
      }
      // Sets how late a cancel is noticed; a finished build can also take up to this long to be
      // seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Leaving the block above joined the workers, so both results are read without a lock. A caught
  // exception takes precedence over any stored text.
  if (fault) std::rethrow_exception(fault);
  if (shared.error) return std::unexpected(*shared.error);
  return {};
}

// Brings the index's class streams in line with the sidecar. The result is the class version whose
// streams were built, nullopt when there is no ready index or no sidecar, or an error text. Each
// call with a sidecar cuts all streams again, even if the versions already match.
std::expected<std::optional<std::uint32_t>, std::string> sync_class_streams(
    const fs::path& cloud, const CancelCheck& cancelled, const StreamsProgress& progress) {
  if (index_build::open_index(cloud).state != IndexState::kReady) return std::nullopt;
  const fs::path manifest_path = index_build::index_json_path(cloud);
  auto manifest = index_build::read_index_manifest(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path class_dir = index_build::class_dir_path(cloud);
  const fs::path sidecar_path = append_to_file_name(cloud, ".class");
  if (!has_classification(cloud)) {
    // Nothing to undo: the manifest names no version and no stream folder remains.
    if (!manifest->class_version && !Exists(class_dir)) return std::nullopt;
    // With the sidecar gone its streams are stale. If the manifest write below fails, the old
    // version stays recorded, so the next call gets past the check above and tries again.
    if (auto removed = index_build::remove_if_exists(class_dir); !removed) {
      return std::unexpected(removed.error());
    }
    manifest->class_version = std::nullopt;
    if (auto written = index_build::write_index_manifest(*manifest, manifest_path); !written) {
      return std::unexpected(written.error());
    }
    return std::nullopt;
  }
  // Checked against the manifest's point count, because the node blobs index into the cloud as it
  // was when the index was made.
  auto sidecar = read_classification(sidecar_path, manifest->point_count);
  if (!sidecar) return std::unexpected(sidecar.error());
  // Streams are cut into a separate folder, so a failed or cancelled cut leaves the current folder
  // and manifest untouched.
  const fs::path target = index_build::index_folder(cloud) / "class.tmp";
  // Clears what an interrupted run left behind, so old streams cannot mix with new ones.
  if (auto removed = index_build::remove_if_exists(target); !removed) {
    return std::unexpected(removed.error());
  }
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
      return std::unexpected(
          fmt::format("Failed to create {}: {}", target.string(), system_text(ec)));
  }
  auto built = build_class_streams(cloud, *manifest, sidecar->codes, sidecar->class_version, target,
                                   cancelled, progress);
  if (!built) {
    (void)common::remove_path_if_exists(target);
    return std::unexpected(built.error());
  }
  // A folder cannot be renamed onto one that still has files in it, so the old streams go first,
  // and only once the new set is complete.
  if (auto removed = index_build::remove_if_exists(class_dir); !removed) {
    return std::unexpected(removed.error());
  }
  {
    std::error_code ec;
    fs::rename(target, class_dir, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to move {} into place: {}", class_dir.string(), system_text(ec)));
    }
  }
  // Recorded last, so the manifest names the new version only after its streams are in place.
  manifest->class_version = sidecar->class_version;
  if (auto written = index_build::write_index_manifest(*manifest, manifest_path); !written) {
    return std::unexpected(written.error());
  }
  return sidecar->class_version;
}

// Counts from 1 to kLargest and then starts over: no previous version gives 1, 7 gives 8, and
// 2147483647 gives 1. The result is never 0.
std::uint32_t next_class_version(std::optional<std::uint32_t> previous) {
  constexpr std::uint32_t kLargest = 2147483647;
  if (!previous || *previous >= kLargest) return 1;
  return *previous + 1;
}

// ---------------------------------------------------------------------------
// Commands.

namespace {

constexpr std::string_view kProgressEvent = "pointcloud_classify_progress";
// The largest std::uint32_t, the type in which CutStream reads point indices.
constexpr std::uint64_t kLargestCloud = 4294967295ULL;

void EmitProgress(const common::AppHandleRef& app, const PointcloudClassifyProgress& progress) {
  (void)app->Emit(kProgressEvent, ToJson(progress).dump());  // a failed send is dropped
}

StreamsProgress StreamEvents(const common::AppHandleRef& app) {
  // Captures the handle by value, so the callback does not depend on the caller's reference. It is
  // called from the class-stream workers.
  return [app](std::uint64_t done, std::uint64_t total) {
    EmitProgress(app, StreamsPhase{done, total});
  };
}

CancelCheck JobCancelCheck(std::shared_ptr<process::Job> job) {
  // Sharing ownership keeps the job alive as long as the check exists. Without a job the check
  // never reports a cancel.
  return [job = std::move(job)] { return job != nullptr && job->cancelled.load(); };
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Runs the engine and installs its output; the class version, or the
// rejection text.
std::expected<std::uint32_t, std::string> ClassifyInto(const common::AppHandleRef& app,
                                                       const fs::path& cloud) {
  // Read before the engine starts, so an unusable cloud is refused early and the count is at hand
  // to verify the output.
  auto ply = read_point_cloud(cloud);
  if (!ply) return std::unexpected(ply.error());
  const std::uint64_t count = ply->vertex_count;
  if (count == 0 || count > kLargestCloud) {
    return std::unexpected(fmt::format("PLY {} holds {} points; classification needs 1 to {}",
                                       cloud.string(), count, kLargestCloud));
  }
  auto engine = common::resolve_engine_path(*app);
  if (!engine) return std::unexpected(engine.error().text());
  const fs::path sidecar = append_to_file_name(cloud, ".class");
  const fs::path temporary = append_to_file_name(cloud, ".class.tmp");
  // A leftover from an earlier run must not be taken for this run's output.
  RemoveQuietly(temporary);
  std::optional<std::uint32_t> previous;
  // A missing or unreadable sidecar leaves `previous` empty, so numbering starts at 1 and a
  // damaged file does not block a new classification.
  if (auto header = read_class_file(sidecar)) previous = header->class_version;
  const std::uint32_t version = next_class_version(previous);

  log::Info(kClassificationTarget, "Classifying ground in {}", cloud.string());
  process::SubprocessRunner runner = process::classify_ground_runner(app);
  // The engine writes only to the temporary path, so the existing sidecar stays usable while it
  // runs and survives a failure or cancel.
  auto ran = runner.run(
      quendar::engine_command(
          *engine, {"classify_ground", "--dense_ply_path", cloud.string(), "--output_path",
                    temporary.string(), "--class_version", std::to_string(version)}),
      parse_classify_progress);
  if (!ran) {
    RemoveQuietly(temporary);
    // A cancel is the user's choice: it is logged as information and returned as the bare
    // kCancelled text, which callers compare against.
    if (ran.error().kind == process::SubprocessError::Kind::kCancelled) {
      log::Info(kClassificationTarget, "Ground classification cancelled");
      return std::unexpected(std::string(kCancelled));
    }
    const std::string text = fmt::format("Ground classification failed: {}", ran.error().text());
    log::Error(kClassificationTarget, "{}", text);
    return std::unexpected(text);
  }

  std::optional<std::string> reason;
  // A successful exit is not enough. The output must be a well-formed file with this cloud's point
  // count and the version asked for, or it never replaces the sidecar.
  auto written = read_class_file(temporary);
  if (!written) {
    reason = written.error();
  } else if (written->point_count != count) {
    reason = fmt::format("the classifier wrote {} points for a cloud of {}", written->point_count,
                         count);
  } else if (written->class_version != version) {
    reason = fmt::format("the classifier wrote class version {}, expected {}",
                         written->class_version, version);
  }
  if (reason) {
    RemoveQuietly(temporary);
    const std::string text = fmt::format("Rejected classifier output: {}", *reason);
    log::Error(kClassificationTarget, "{}", text);
    return std::unexpected(text);
  }
  std::error_code ec;
  // The rename swaps the old sidecar for the new one in a single step; if it fails, the old one
  // stays.
  fs::rename(temporary, sidecar, ec);
  if (ec) {
    RemoveQuietly(temporary);
    return std::unexpected(
        fmt::format("Failed to move {} into place: {}", sidecar.string(), system_text(ec)));
  }
  return version;
}

}  // namespace

// Runs the engine and then cuts the streams within one job, so a cancel can reach either stage.
// The reply holds the class version, whether streams were built and the time taken.
void pointcloud_classify_ground(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  const std::string ply_path = args.get<std::string>("plyPath");
  answer_in_job(
      app, process::JobKind::kClassification, ply_path, call,
      [&](process::JobGuard& job) -> std::expected<nlohmann::ordered_json, std::string> {
        const auto start = std::chrono::steady_clock::now();
        const fs::path cloud = ply_path;
        auto version = ClassifyInto(app, cloud);
        if (!version) return std::unexpected(version.error());
        // The new sidecar is already installed at this point and stays so if cutting fails or is
        // cancelled. pointcloud_class_build can then repeat this step without running the engine.
        auto cut = sync_class_streams(cloud, JobCancelCheck(job.job()), StreamEvents(app));
        if (!cut) {
          if (cut.error() != kCancelled) {
            log::Error(kClassificationTarget, "Classification written but re-slicing failed: {}",
                       cut.error());
          }
          return std::unexpected(cut.error());
        }
        const double seconds = quendar::elapsed_seconds(start);
        log::Info(kClassificationTarget, "Ground classification done in {:.1f}s (class version {})",
                  seconds, *version);
        // Reached only when both stages succeeded; the error returns above leave the job unmarked.
        job.mark_finished();
        nlohmann::ordered_json result;
        result["classVersion"] = *version;
        // False when the cloud has no ready index: the classification is complete, but there were
        // no nodes to cut streams for.
        result["streamsBuilt"] = cut->has_value();
        result["elapsedSeconds"] = seconds;
        return result;
      });
}

// Syncs the streams with the sidecar already on disk, without running the engine. If no job is
// current, the cancel check simply never fires.
void pointcloud_class_build(const common::AppHandleRef& app, ::platform::webview::Call& call,
                            command::DecodedArgs& args) {
  const fs::path cloud = args.get<std::string>("plyPath");
  auto cut = sync_class_streams(cloud, JobCancelCheck(process::current_job()), StreamEvents(app));
  if (!cut) {
    call.reply->RejectText(cut.error());
    return;
  }
  // The reply is JSON text: a bare number such as 8, or null when no streams were built.
  call.reply->Resolve(*cut ? std::to_string(**cut) : std::string("null"));
}

// A damaged sidecar still resolves, with the problem given in the state and reason fields.
void pointcloud_class_status(const common::AppHandleRef&, ::platform::webview::Call& call,
                             command::DecodedArgs& args) {
  call.reply->Resolve(classification_status(args.get<std::string>("plyPath")).to_json().dump());
}

void pointcloud_class_debug_synthetic(const common::AppHandleRef&, ::platform::webview::Call& call,
                                      command::DecodedArgs& args) {
  (void)args.get<std::string>("plyPath");
  call.reply->RejectText("The synthetic classification is only available in development builds");
}

}  // namespace corvane::pointcloud
