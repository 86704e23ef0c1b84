/*
 * Scores a trained splat model on a spread of views and writes the result as quality_report.json
 * next to the exported splat file. WriteQualityReport chooses the scene and the view indices,
 * ScoreAndWrite evaluates the views one by one, Summarize turns the scores into means and a list
 * of the worst views, and SerializeQualityReport lays out the JSON. The text is built by hand so
 * that the member order and the form of the numbers are fixed. Progress goes out through the
 * Emitter during the work, and a failure ends as a Warning message there instead of an error to
 * the caller.
 */
#include "crates/marrel-process/quality_report.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crates/lpips/lib.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-process/export_names.h"
#include "crates/marrel-serde/write_file.h"
#include "crates/marrel-train/eval.h"
#include "platform/log/log.h"

namespace marrel::process {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "marrel_process::train_stream";
// Bounds the scoring time on large scenes, and keeps the view count well inside the uint32_t used
// for progress.
constexpr uint64_t kMaxViews = 24;

// The key of the total order of floats: negative NaNs first, positive last.
int32_t TotalOrderKey(float v) {
  // Flipping the lower 31 bits of a negative float reverses its order, so that larger magnitudes
  // get smaller keys. For example -0.0 (0x80000000) becomes -1 and sorts just before +0.0, whose
  // key is 0. With these keys NaNs have a place too, which a plain < on floats can't give to a
  // sort.
  const int32_t bits = std::bit_cast<int32_t>(v);
  return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// Writes the fewest digits that read back as the same value, always with a ".0", a fraction or an
// exponent. The value must be finite: "inf" has no exponent to parse, which is why ReportFloat
// filters first. For 1234.5 the scientific form is 1.2345e+03, so the digits are "12345", `point`
// is 4 and the result is "1234.5".
template <typename T>
std::string Shortest(T value) {
  // Digits and decimal exponent from the shortest scientific form.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  // The most digits before the decimal point that are still written out; longer numbers get an
  // exponent. A float carries fewer digits than a double, so its limit is lower.
  constexpr int kPlain = std::is_same_v<T, float> ? 13 : 16;
  if (point >= length && point <= kPlain) {
    // Whole numbers: 30000 has the digits "3" and `point` 5, so four zeros are added to make
    // "30000.0". Zero also lands here, as "0.0".
    out = digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= kPlain) {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small numbers: 0.00001 has `point` -4 and gets four zeros after the decimal point. At
    // 0.000001 `point` is -5, so the last branch writes "1e-6".
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return sign + out;
}

// Standard JSON escaping; invalid UTF-8 is replaced.
std::string JsonString(std::string_view text) {
  // The replace handler matters because the default one throws on invalid UTF-8, and file names
  // may hold any bytes. The `false` leaves non-ASCII characters unescaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// Members of one object at `indent`, each "key": value.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members,
                   const std::string& indent) {
  // Values must already be JSON text; only the keys are escaped here. The opening brace gets no
  // indent, since it follows a key or an indent written by the caller; `indent` applies to the
  // closing brace, with members two spaces deeper.
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += indent + "  " + JsonString(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + indent + "}";
}

std::string F32(float v) { return ReportFloat(v, true); }

QualitySummary SummaryOf(const QualityReport& r) {
  return QualitySummary{r.view_set == ViewSet::kEval ? QualitySummary::Split::kEval
                                                     : QualitySummary::Split::kTrain,
                        r.num_views, r.psnr, r.ssim, r.lpips};
}

}  // namespace

// Spreads `count` indices evenly from 0 upward: 4 of 10 gives 0, 2, 5, 7. With `count` no larger
// than `total` they are distinct, ascending and below `total`; a larger count would repeat some.
// The product is taken in 128 bits so that it can't overflow, and a zero count skips the loop and
// with it the division.
std::vector<uint64_t> SpacedViewIndices(uint64_t total, uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint64_t>(
        static_cast<unsigned __int128>(i) * total / count));
  }
  return out;
}

QualityReport Summarize(const ReportContext& context, std::vector<ViewQuality> views) {
  QualityReport r;
  r.splat_file = context.splat_file.has_filename() ? PathText(context.splat_file.filename()) : "";
  r.iterations = context.iterations;
  r.num_splats = context.num_splats;
  r.sh_degree = context.sh_degree;
  r.training_seconds = context.training_seconds;
  r.view_set = context.view_set;
  // Taken before the list is cut to the worst three below, so it counts all the scored views.
  r.num_views = views.size();
  // Negative zero is the true neutral start of a floating-point sum: a run of -0.0 values keeps
  // its sign, which a start of +0.0 would lose. The sums are kept in double and narrowed only
  // after the division.
  double psnr = -0.0, ssim = -0.0, lpips = -0.0, alpha = -0.0;
  for (const auto& v : views) {
    psnr += v.psnr;
    ssim += v.ssim;
    lpips += v.lpips;
    alpha += v.mean_alpha;
  }
  // Without views this divides by zero and the means become NaN, written as null.
  // WriteQualityReport stops before that case.
  const double n = static_cast<double>(views.size());
  r.psnr = static_cast<float>(psnr / n);
  r.ssim = static_cast<float>(ssim / n);
  r.lpips = static_cast<float>(lpips / n);
  r.mean_alpha = static_cast<float>(alpha / n);
  if (views.size() > 1) {
    // Lowest PSNR first, so the first three are the worst. The stable sort keeps views with equal
    // scores in the order they were scored, which makes the report repeatable.
    std::stable_sort(views.begin(), views.end(), [](const ViewQuality& a, const ViewQuality& b) {
      return TotalOrderKey(a.psnr) < TotalOrderKey(b.psnr);
    });
    if (views.size() > 3) views.resize(3);
  }
  r.worst_views = std::move(views);
  return r;
}

std::string ReportFloat(double value, bool is_f32) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "null";
  return is_f32 ? Shortest(static_cast<float>(value)) : Shortest(value);
}

std::string SerializeQualityReport(const QualityReport& r) {
  std::string worst = "[]";
  if (!r.worst_views.empty()) {
    worst = "[\n";
    for (size_t i = 0; i < r.worst_views.size(); ++i) {
      const ViewQuality& v = r.worst_views[i];
      // The indent is written here for the opening brace and passed on for the lines that follow
      // it.
      worst += "    " + Object({{"image", JsonString(v.image)},
                                {"psnr", F32(v.psnr)},
                                {"ssim", F32(v.ssim)},
                                {"lpips", F32(v.lpips)},
                                {"mean_alpha", F32(v.mean_alpha)}},
                               "    ");
      worst += i + 1 < r.worst_views.size() ? ",\n" : "\n";
    }
    worst += "  ]";
  }
  std::string out;
  out.reserve(128);
  out += Object({{"splat_file", JsonString(r.splat_file)},
                 {"iterations", std::to_string(r.iterations)},
                 {"num_splats", std::to_string(r.num_splats)},
                 {"sh_degree", std::to_string(r.sh_degree)},
                 {"training_seconds", ReportFloat(r.training_seconds, false)},
                 {"view_set", JsonString(r.view_set == ViewSet::kEval ? "eval" : "train")},
                 {"num_views", std::to_string(r.num_views)},
                 {"psnr", F32(r.psnr)},
                 {"ssim", F32(r.ssim)},
                 {"lpips", F32(r.lpips)},
                 {"lpips_net", JsonString(r.lpips_net)},
                 {"mean_alpha", F32(r.mean_alpha)},
                 {"worst_views", worst}},
                "");
  return out;
}

namespace {

// Returns the path of the written file and fills `report` on the way. An error in any view ends
// the work before `report` is set or a file is touched.
Result<fs::path> ScoreAndWrite(const render::Splats& splats, const dataset::Scene& scene,
                               const std::vector<uint64_t>& picked, const platform::tensor::Device& device,
                               const ReportContext& context, Emitter& emit, QualityReport& report) {
  const uint32_t count = static_cast<uint32_t>(picked.size());
  // A network that can't be loaded costs only the LPIPS scores: it is logged, and the views are
  // scored with a null pointer in its place.
  std::optional<lpips::LpipsModel> net;
  if (auto loaded = lpips::LpipsModel::load(device)) {
    net.emplace(std::move(*loaded));
  } else {
    platform::log::Warn(kTarget, "The quality report has no LPIPS scores: {}",
                        loaded.error().message());
  }
  std::vector<ViewQuality> results;
  for (uint32_t k = 0; k < count; ++k) {
    // Each view gets its own clone, as `splats` is only borrowed here and is needed again for the
    // next view.
    auto record = train::eval_view(splats.clone(), scene[picked[k]], device,
                                   net ? &*net : nullptr, std::nullopt);
    if (!record) return std::unexpected(std::move(record.error()));
    results.push_back({record->image, record->psnr, record->ssim, record->lpips,
                       record->mean_alpha});
    emit.Emit(ProgressUpdate{ProgressStage::kQualityReport, k + 1, count});
  }
  report = Summarize(context, std::move(results));
  fs::path dir = context.splat_file.parent_path();
  // A bare file name has an empty parent, which can't be created as a folder; "." puts the report
  // in the current one.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(Error(ec.message()).Context(
        fmt::format("Creating report directory {}", PathText(dir))));
  }
  const std::string text = SerializeQualityReport(report) + "\n";
  const fs::path file = dir / "quality_report.json";
  const auto written = serde::WriteFileWhole(
      file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written) {
    return std::unexpected(
        written.error().ToError().Context(fmt::format("Writing {}", PathText(file))));
  }
  return file;
}

}  // namespace

void WriteQualityReport(const render::Splats& splats, const dataset::Dataset& data,
                        const platform::tensor::Device& device, const TrainStreamConfig& config,
                        const fs::path& export_dir, std::chrono::steady_clock::time_point start,
                        Emitter& emit) {
  // An evaluation set that is present but empty counts as none, and the training views are scored
  // instead.
  const bool eval = data.eval && !data.eval->empty();
  const dataset::Scene& scene = eval ? *data.eval : data.train;
  const uint64_t count = std::min<uint64_t>(scene.size(), kMaxViews);
  const std::vector<uint64_t> picked = SpacedViewIndices(scene.size(), count);
  const uint32_t total = config.train_config.total_train_iters;
  // Measured before any scoring, so the reported training time leaves out the time this report
  // takes.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ReportContext context;
  // Passing `total` as both the current and the last step gives the name of the final export,
  // which the report then refers to.
  context.splat_file =
      export_dir / ExportFileName(config.process_config.export_name, total, total);
  context.iterations = total;
  context.num_splats = static_cast<uint32_t>(splats.num_splats());
  context.sh_degree = splats.sh_degree();
  context.training_seconds =
      std::max(0.0, std::chrono::duration<double>(elapsed).count());
  context.view_set = eval ? ViewSet::kEval : ViewSet::kTrain;
  const auto fail = [&](Error error) {
    emit.Emit(Warning{std::move(error).Context("Quality report failed")});
  };
  // Leaves before the first progress message, so no stage is opened that would need closing.
  if (picked.empty()) return fail(Error("No views to score"));
  const uint32_t n = static_cast<uint32_t>(count);
  emit.Emit(ProgressUpdate{ProgressStage::kQualityReport, 0, n});
  platform::log::Info(kTarget, "Scoring {} {} views for the quality report", count,
                      eval ? "eval" : "train");
  QualityReport report;
  auto written = ScoreAndWrite(splats, scene, picked, device, context, emit, report);
  if (written) {
    emit.Emit(ProcessEvent(QualityReportWritten{
        *written, std::make_unique<QualitySummary>(SummaryOf(report))}));
  }
  // Sent on failure too, so that a progress display reaches its end even if scoring stopped at
  // view 5 of 24. After a success it repeats the last step of the loop. The failure warning comes
  // after it.
  emit.Emit(ProgressUpdate{ProgressStage::kQualityReport, n, n});
  if (!written) fail(std::move(written.error()));
}

}  // namespace marrel::process
