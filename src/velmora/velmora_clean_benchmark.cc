// Reading, cleaning and writing trainer splats of 1 and 4 million rows (59
// float columns: degree-3 colour coefficients), beside copying the same
// file with std::filesystem::copy_file. The files go to the temporary
// folder ($TMPDIR) and are removed when the run ends; about 3 GB are needed
// for the 4 million row cases. Reported: seconds per run and rows per
// second.
//
//   corvane_velmora_benchmark --benchmark_filter=Splat
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "src/velmora/velmora_clean.h"

namespace corvane::velmora {
namespace {

// Fifteen coefficients for each of three colour channels: degree 3 has 4 * 4 = 16 per channel, and
// the first is stored apart as f_dc.
constexpr int kRestColumns = 45;

// The synthetic input files by row count, removed at exit.
class Inputs {
 public:
  // The error_code overload keeps a failed removal from throwing out of a destructor that runs at
  // program exit.
  ~Inputs() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The function-local static is built on first use and shared by the benchmarks, so an input of a
  // given size is generated once per run.
  static Inputs& get() {
    static Inputs inputs;
    return inputs;
  }

  const std::filesystem::path& folder() const { return folder_; }

  // A splat of `rows` rows: eight dense blobs, 0.1 % floaters, 1 % rows of
  // low opacity and a few NaN rows.
  const std::filesystem::path& file(std::size_t rows) {
    // Callers keep the returned reference across later calls; that holds because inserting into a
    // std::map does not move its existing elements.
    auto found = files_.find(rows);
    if (found != files_.end()) return found->second;
    const std::filesystem::path path = folder_ / ("splat_" + std::to_string(rows) + ".ply");
    std::ofstream out(path, std::ios::binary);
    // The rows below are bare floats, so this property order must match the row layout: position
    // 0-2, f_dc 3-5, f_rest 6-50, opacity 51, scale 52-54, rotation 55-58.
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << rows
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n";
    for (int i = 0; i < kRestColumns; ++i) out << "property float f_rest_" << i << "\n";
    out << "property float opacity\nproperty float scale_0\nproperty float scale_1\n"
           "property float scale_2\nproperty float rot_0\nproperty float rot_1\n"
           "property float rot_2\nproperty float rot_3\nend_header\n";
    // The fixed seed gives repeated runs of one build the same rows.
    std::mt19937 rng(7);
    std::normal_distribution<float> blob(0.0f, 1.0f);
    std::uniform_real_distribution<float> scene(-40.0f, 40.0f);
    std::vector<float> row(3 + 3 + kRestColumns + 8, 0.1f);
    for (std::size_t i = 0; i < rows; ++i) {
      if (i % 1000 == 0) {
        row[0] = scene(rng), row[1] = scene(rng), row[2] = scene(rng);
      } else {
        // Blob centres run from -35 to 35 in steps of 10. The cast comes before the subtraction
        // because i is unsigned and would wrap below zero.
        row[0] = static_cast<float>((i % 8) * 10) - 35.0f + blob(rng);
        row[1] = blob(rng), row[2] = blob(rng) + 20.0f;
      }
      // This must follow the position branch, which would otherwise overwrite the NaN. It hits 10
      // rows per million.
      if (i % 100000 == 1) row[1] = std::numeric_limits<float>::quiet_NaN();
      const std::size_t o = 3 + 3 + kRestColumns;
      // Opacity is stored before its sigmoid: -10 becomes about 0.00005 and 2 about 0.88.
      row[o] = i % 100 == 5 ? -10.0f : 2.0f;
      // Scales are stored as logarithms, so -4 is an extent of about 0.018.
      row[o + 1] = row[o + 2] = row[o + 3] = -4.0f;
      row[o + 4] = 1, row[o + 5] = row[o + 6] = row[o + 7] = 0;
      out.write(reinterpret_cast<const char*>(row.data()),
                static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
    return files_.emplace(rows, path).first->second;
  }

 private:
  // The process id in the folder name keeps concurrent runs from deleting each other's files.
  Inputs()
      : folder_(std::filesystem::temp_directory_path() /
                ("velmora_clean_benchmark_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }

  std::filesystem::path folder_;
  std::map<std::size_t, std::filesystem::path> files_;
};

std::size_t Rows(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) * 1000000;
}

// The counter takes the rows of one iteration; the library multiplies by the iteration count and
// divides by the elapsed time.
void Report(benchmark::State& state) {
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(Rows(state)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SplatRead(benchmark::State& state) {
  const std::filesystem::path& input = Inputs::get().file(Rows(state));
  for (auto _ : state) {
    const auto header = read_splat_ply(input);
    const auto columns = read_positions(input, *header);
    benchmark::DoNotOptimize(columns->rows);
  }
  Report(state);
}

// Four views are passed so that the visibility stage runs too, and no crop is given.
void BM_SplatClean(benchmark::State& state) {
  const std::filesystem::path& input = Inputs::get().file(Rows(state));
  const std::filesystem::path output = Inputs::get().folder() / "cleaned.ply";
  std::vector<VisibilityCamera> views;
  for (int i = 0; i < 4; ++i) {
    VisibilityCamera view;
    view.centre = {-30.0 + 20.0 * i, 0, -40};
    view.fx = view.fy = 800;
    view.cx = 800;
    view.cy = 600;
    view.width = 1600;
    view.height = 1200;
    views.push_back(view);
  }
  for (auto _ : state) {
    const auto report = clean_splat(input, output, SplatCleanSettings(), views, std::nullopt);
    if (!report) state.SkipWithError(report.error().user_message().c_str());
  }
  std::filesystem::remove(output);
  Report(state);
}

// A mask of all ones keeps every row, so the filtered writer moves as much row data as the plain
// file copy does. The header is read outside the timed loop.
void BM_SplatWriteAll(benchmark::State& state) {
  const std::filesystem::path& input = Inputs::get().file(Rows(state));
  const std::filesystem::path output = Inputs::get().folder() / "filtered.ply";
  const auto header = read_splat_ply(input);
  const KeepMask keep(header->vertex_count, 1);
  for (auto _ : state) {
    const auto written = write_filtered_ply(input, output, *header, keep);
    if (!written) state.SkipWithError(written.error().text().c_str());
  }
  std::filesystem::remove(output);
  Report(state);
}

void BM_SplatCopyFile(benchmark::State& state) {
  const std::filesystem::path& input = Inputs::get().file(Rows(state));
  const std::filesystem::path output = Inputs::get().folder() / "copied.ply";
  for (auto _ : state) {
    // The second iteration finds the file of the first, and without overwrite_existing copy_file
    // would throw.
    std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove(output);
  Report(state);
}

// Wall time is measured because cleaning works on threads of its own, whose CPU time the benchmark
// thread's clock would miss.
BENCHMARK(BM_SplatRead)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SplatClean)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SplatWriteAll)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SplatCopyFile)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace corvane::velmora
