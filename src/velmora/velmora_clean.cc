/*
 * Cleans a trained splat file by deciding for each row whether it stays, then writing the rows
 * that do. clean_splat holds one mask byte per input row. Each stage judges the rows still kept,
 * and apply_stage_verdict carries its verdict back into the mask unless it would take too large a
 * share. Rows are only ever cleared, never restored, so the order of the stages affects the
 * result. Failures and cancellation come back as a CleanError, which also words the message for
 * the user, and the output is written only after every check has passed.
 */
#include "src/velmora/velmora_clean.h"

#include <algorithm>

#include "src/common/log.h"
#include "src/process/process_registry.h"

namespace corvane::velmora {
namespace {

// The rows whose mask byte is 1, ascending.
std::vector<std::uint32_t> KeptIndices(const KeepMask& mask) {
  std::vector<std::uint32_t> kept;
  // Counting first costs one more pass over the mask but lets the vector be allocated once at its
  // final size.
  kept.reserve(static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1)));
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 1) kept.push_back(static_cast<std::uint32_t>(i));
  }
  return kept;
}

std::uint64_t CountKept(const KeepMask& mask) {
  return static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1));
}

// Whether `value` lies in [low, high), a missing end never cutting.
bool Inside(double value, const std::array<std::optional<double>, 2>& interval) {
  // Half open, so that of two intervals sharing an edge only the upper one takes a value on it: 10
  // is outside [0, 10) and inside [10, 20).
  if (interval[0] && value < *interval[0]) return false;
  if (interval[1] && value >= *interval[1]) return false;
  return true;
}

// The floats are widened before multiplying, so the products and the sum are formed in double
// precision.
double Dot(const Vec3f& p, const std::array<double, 3>& axis) {
  return static_cast<double>(p[0]) * axis[0] + static_cast<double>(p[1]) * axis[1] +
         static_cast<double>(p[2]) * axis[2];
}

}  // namespace

CleanError CleanError::Ply(SplatPlyError error) {
  return CleanError{Kind::kPly, std::move(error), 0};
}
// The count is the number of rows in the input, which the message gives as the number removed.
CleanError CleanError::AllRemoved(std::uint64_t count) {
  return CleanError{Kind::kAllRemoved, {}, count};
}
// The count is the number of rows left after the cleaning stages and before the crop, not the
// input size.
CleanError CleanError::CoreEmpty(std::uint64_t count) {
  return CleanError{Kind::kCoreEmpty, {}, count};
}
CleanError CleanError::Cancelled() { return CleanError{Kind::kCancelled, {}, 0}; }

std::string CleanError::user_message() const {
  switch (kind) {
    case Kind::kPly:
      switch (ply.kind) {
        case SplatPlyError::Kind::kIo:
          return fmt::format(
              "The splat file {} could not be read or saved. Please check that there is enough "
              "free disk space. Details: {}",
              ply.path.string(), ply.message);
        case SplatPlyError::Kind::kUnsupported:
          return fmt::format(
              "The trained splat is in a format this version of the app cannot clean up. "
              "Details: {}.",
              ply.message);
        case SplatPlyError::Kind::kMalformed:
          return fmt::format(
              "The trained splat file is damaged or incomplete. Please generate the splat again. "
              "Details: {}.",
              ply.message);
      }
      break;
    case Kind::kAllRemoved:
      return fmt::format(
          "Cleaning up the splat removed all {} of its points. Training most likely did not "
          "produce a usable result.",
          count);
    case Kind::kCoreEmpty:
      return fmt::format(
          "After cleaning, none of this block's {} points lie inside the area the block covers, "
          "so it came out empty.",
          count);
    case Kind::kCancelled:
      // Leaves the switch for the shared return below, which holds the text for cancellation.
      break;
  }
  return "Cleaning up the splat was canceled.";
}

std::string CleanError::block_message(std::uint32_t block, std::uint32_t level) const {
  // A cancelled job gets the plain sentence, without a block or level in front, since no
  // particular block failed.
  if (kind == Kind::kCancelled) return user_message();
  return fmt::format("Block {}, detail level {}: {}", block, level, user_message());
}

// Gives the same facts as user_message as named values. The path is included only for read and
// write errors, matching the one message that names it. The two counts have different keys because
// they are taken at different points of the cleaning.
std::vector<std::pair<std::string, common::ParamValue>> CleanError::params() const {
  switch (kind) {
    case Kind::kPly:
      if (ply.kind == SplatPlyError::Kind::kIo) {
        return {{"path", ply.path.string()}, {"detail", ply.message}};
      }
      return {{"detail", ply.message}};
    case Kind::kAllRemoved:
      return {{"inputGaussians", static_cast<double>(count)}};
    case Kind::kCoreEmpty:
      return {{"cleanedGaussians", static_cast<double>(count)}};
    case Kind::kCancelled:
      break;
  }
  return {};
}

// The counts are unsigned, so after must not exceed before or the difference wraps around. The
// width of 24 in the log line is a minimum: longer names are printed whole and only shift the
// columns.
void record_stage(CleanReport& report, std::string_view name, std::uint64_t before,
                  std::uint64_t after) {
  log::Info(kCleanTarget, "  [{:<24}] removed {:>9}  remaining {:>10}", name, before - after,
            after);
  report.stages.push_back(CleanStageRecord{std::string(name), before - after, after});
}

// The verdict is indexed by position in kept, not by row, so both must have the same length and
// order: with kept = {2, 5, 9}, a 0 at verdict[1] clears mask[5]. Returns the number of rows
// removed, which is 0 for a refused stage, so a caller cannot tell a refusal from a stage that
// found nothing.
std::uint64_t apply_stage_verdict(KeepMask& mask, CleanReport& report, std::string_view name,
                                  std::span<const std::uint32_t> kept,
                                  std::span<const std::uint8_t> verdict,
                                  float max_stage_fraction) {
  const std::uint64_t proposed =
      static_cast<std::uint64_t>(std::count(verdict.begin(), verdict.end(), 0));
  const std::uint64_t n = kept.size();
  const double fraction = n == 0 ? 0.0 : static_cast<double>(proposed) / static_cast<double>(n);
  const double limit = max_stage_fraction;
  // A share equal to the limit is still allowed: with a limit of 0.5 and 10 rows left, removing 5
  // is applied and removing 6 is refused as a whole.
  if (proposed > 0 && fraction > limit) {
    log::Warn(kCleanTarget,
              "Stage [{}] refused: it would have removed {} of the {} remaining gaussians "
              "({:.2f}%), past the {:.0f}% a single stage is allowed to take. Its verdict is "
              "discarded and cleaning continues — the splat survives, but this chunk's training "
              "run or camera poses are worth a look.",
              name, proposed, n, fraction * 100.0, limit * 100.0);
    // The refusal is recorded with nothing removed and n remaining, so the report shows that the
    // stage ran. The mask stays as it was.
    report.stages.push_back(CleanStageRecord{fmt::format("{} [refused]", name), 0, n});
    return 0;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (verdict[i] == 0) mask[kept[i]] = 0;
  }
  record_stage(report, name, n, CountKept(mask));
  return proposed;
}

// Runs validity, opacity, scale, visibility and the neighbourhood passes in that order, then the
// optional crop, then the write. An error or a cancellation before the write returns without
// calling write_filtered_ply.
std::expected<CleanReport, CleanError> clean_splat(const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   const SplatCleanSettings& settings,
                                                   std::span<const VisibilityCamera> views,
                                                   const std::optional<CoreCrop>& crop) {
  const auto cancelled = [] { return process::current_job_cancelled(); };
  auto header = read_splat_ply(input);
  if (!header) return std::unexpected(CleanError::Ply(header.error()));
  log::Info(kCleanTarget, "Cleaning {}: {} gaussians, {} columns", input.string(),
            header->vertex_count, header->properties.size());
  if (cancelled()) return std::unexpected(CleanError::Cancelled());
  auto columns = read_positions(input, *header);
  if (!columns) return std::unexpected(CleanError::Ply(columns.error()));
  if (cancelled()) return std::unexpected(CleanError::Cancelled());

  const std::uint64_t rows = columns->rows;
  CleanReport report;
  report.input_count = rows;
  // Goes straight into the mask and not through apply_stage_verdict, so max_stage_fraction does
  // not limit it: invalid rows are removed however many there are.
  KeepMask mask = validity_verdict(*columns, settings);
  record_stage(report, "validity (NaN/Inf/quat)", rows, CountKept(mask));

  std::vector<std::uint32_t> kept = KeptIndices(mask);
  // Measured once, over the valid rows, and passed unchanged to the later stages, so their
  // thresholds do not shift as rows are removed.
  const double scene_scale = robust_scene_scale(columns->positions, kept);
  log::Info(kCleanTarget, "Robust scene scale: {:.4f}", scene_scale);
  report.scene_scale_before = scene_scale;

  // Runs one refusable stage over the rows kept so far.
  const auto stage = [&](std::string_view name, auto&& verdict_of) -> std::optional<std::uint64_t> {
    if (cancelled()) return std::nullopt;
    // Has to be refreshed before verdict_of runs: the verdict lambdas read this same vector by
    // reference, and apply_stage_verdict maps their answer back through it.
    kept = KeptIndices(mask);
    const std::optional<KeepMask> verdict = verdict_of();
    // A missing verdict is handled like a cancellation. It stays distinct from 0, which means the
    // stage ran and removed nothing.
    if (!verdict) return std::nullopt;
    return apply_stage_verdict(mask, report, name, kept, *verdict, settings.max_stage_fraction);
  };
  const auto cancel = [] { return std::unexpected(CleanError::Cancelled()); };

  // The ! tests whether the optional holds a value, not the count in it, so a stage that removes 0
  // rows does not end the cleaning.
  if (settings.opacity_stage && !stage("opacity", [&]() -> std::optional<KeepMask> {
        // Without opacities there is nothing to judge. Answering with a mask instead of skipping
        // still gives the stage a line in the report.
        if (columns->opacities.empty()) return keep_mask(true, kept.size());
        return opacity_verdict(*columns, kept, settings.min_opacity);
      })) {
    return cancel();
  }
  if (settings.scale_stage && !stage("scale degeneracy", [&]() -> std::optional<KeepMask> {
        return scale_degeneracy_verdict(*columns, kept, scene_scale, settings);
      })) {
    return cancel();
  }
  // An empty view list skips the stage without leaving a record. The visibility_filter called here
  // takes the splat columns; it is a different overload from the one that picks a block's views.
  if (!views.empty() && settings.visibility_stage &&
      !stage(fmt::format("visibility ({} cams)", views.size()), [&] {
        return visibility_filter(*columns, kept, views, scene_scale, settings);
      })) {
    return cancel();
  }
  // Outliers go first, so the cluster stage sees the rows left after them, and each removal can
  // change the neighbourhoods the next pass looks at. With 3 passes allowed, if the first removes
  // 40 rows and the second none, the third is not run.
  for (std::uint32_t pass = 1; pass <= settings.neighbourhood_passes; ++pass) {
    if (!settings.outlier_stage && !settings.cluster_stage) break;
    std::uint64_t removed = 0;
    if (settings.outlier_stage) {
      const auto a = stage(fmt::format("kNN outliers (it {})", pass),
                           [&] { return knn_outlier_filter(*columns, kept, settings); });
      if (!a) return cancel();
      removed += *a;
    }
    if (settings.cluster_stage) {
      const auto b = stage(fmt::format("clusters (it {})", pass),
                           [&] { return cluster_filter(*columns, kept, scene_scale, settings); });
      if (!b) return cancel();
      removed += *b;
    }
    if (removed == 0) break;
  }

  // From here on rows is above 0, which the percentage in the last log line divides by.
  if (rows == 0) return std::unexpected(CleanError::AllRemoved(0));
  std::uint64_t kept_count = CountKept(mask);
  // Checked before the crop, so a splat that cleaning emptied is reported differently from one
  // whose remaining rows all lie outside the core.
  if (kept_count == 0) return std::unexpected(CleanError::AllRemoved(rows));

  // Done after the stages, so the neighbour and cluster checks can still use splats just beyond
  // the core edge. Only the first two partition axes are tested, and the share limit does not
  // apply.
  if (crop) {
    if (cancelled()) return cancel();
    const std::array<double, 3>& u_axis = crop->partition.axes[0];
    const std::array<double, 3>& v_axis = crop->partition.axes[1];
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] == 0) continue;
      const Vec3f& p = columns->positions[i];
      if (!Inside(Dot(p, u_axis), crop->core.u) || !Inside(Dot(p, v_axis), crop->core.v)) {
        mask[i] = 0;
      }
    }
    // Keeps the count from before the crop, which both the stage record and the CoreEmpty error
    // need.
    const std::uint64_t before = kept_count;
    kept_count = CountKept(mask);
    record_stage(report, "core crop", before, kept_count);
    if (kept_count == 0) return std::unexpected(CleanError::CoreEmpty(before));
  }

  // The last point in this function where a cancellation stops the job before the output is
  // written.
  if (cancelled()) return cancel();
  // The mask refers to rows by position, so input must still hold the same rows that
  // read_positions loaded.
  if (auto written = write_filtered_ply(input, output, *header, mask); !written) {
    return std::unexpected(CleanError::Ply(written.error()));
  }
  report.kept_count = kept_count;
  report.removed_count = rows - kept_count;
  // Uses the final mask, crop included, so with a crop the before and after scales cover different
  // areas.
  report.scene_scale_after = robust_scene_scale(columns->positions, KeptIndices(mask));
  log::Info(kCleanTarget, "Cleaned {} -> {}: {} of {} gaussians removed ({:.2f}%)",
            input.string(), output.string(), report.removed_count, rows,
            static_cast<double>(report.removed_count) / static_cast<double>(rows) * 100.0);
  return report;
}

}  // namespace corvane::velmora
