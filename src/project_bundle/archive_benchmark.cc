// Writing and unpacking a package of one synthetic segment, beside copying
// the segment folder with `cp -r`, in one run (by hand, never in CI):
//
//   build/src/project_bundle/corvane_project_bundle_benchmark
//
// The segment holds four large stored files and 2000 small JSON files; its
// size in MB is CORVANE_BENCH_SEGMENT_MB (default 2000) and it is made in
// $TMPDIR, which needs about three times that space free.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "src/project_bundle/archive.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;

// Ties together one set of test data: `files` is what `write_zip` reads, `manifest` lists the same
// names and sizes for `extract_zip`, and `bytes` is their sum, from which the throughput is worked
// out.
struct Segment {
  fs::path root;
  std::vector<FileRecord> files;
  common::BundleManifest manifest;
  std::uint64_t bytes = 0;
};

// Built on the first call and kept in a function-local static, so the benchmarks share one
// segment. Each benchmark calls it ahead of its loop, which keeps the making of the data out of
// the measured time.
const Segment& SyntheticSegment() {
  static const Segment segment = [] {
    Segment made;
    made.root = fs::temp_directory_path() / ("package_bench_" + std::to_string(::getpid()));
    fs::remove_all(made.root);
    fs::create_directories(made.root / "segment/recon/sparse");
    const char* size_text = std::getenv("CORVANE_BENCH_SEGMENT_MB");
    // MB means 1,000,000 bytes here, so the default is 2,000,000,000. Text that does not start
    // with a number makes `stoull` throw.
    const std::uint64_t total = (size_text ? std::stoull(size_text) : 2000) * 1000000ull;
    // The fixed seed gives the same bytes in each run, so results for one size can be compared.
    std::mt19937_64 random(7);
    std::vector<char> block(1u << 20);
    auto add = [&](const std::string& relative, std::uint64_t size, bool text) {
      const fs::path path = made.root / "segment" / relative;
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < n; i += 8) {
          const std::uint64_t word = random();
          for (std::size_t j = 0; j < 8 && i + j < n; ++j) {
            // Text uses 16 letters, "a" to "p", so each byte carries 4 random bits and deflate has
            // something to gain; the other files use all 8 bits. The small files need not parse as
            // JSON, because their extension alone decides that they are deflated.
            block[i + j] = text ? static_cast<char>('a' + (word >> (j * 8)) % 16)
                                : static_cast<char>(word >> (j * 8));
          }
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      made.files.push_back({path, "chunks/c/" + relative, size, 0});
      made.bytes += size;
    };
    constexpr int kSmall = 2000;
    constexpr std::uint64_t kSmallSize = 4096;
    // The small files take 2000 * 4096 = 8,192,000 bytes; with the default size each large file
    // gets (2,000,000,000 - 8,192,000) / 4 = 497,952,000. The subtraction is unsigned, so the
    // total must be above the small files' share: 9 MB or more.
    const std::uint64_t large = (total - kSmall * kSmallSize) / 4;
    for (int i = 0; i < 4; ++i) add("recon/dense_" + std::to_string(i) + ".ply", large, false);
    for (int i = 0; i < kSmall; ++i) {
      add("recon/sparse/view_" + std::to_string(10000 + i) + ".json", kSmallSize, true);
    }
    std::sort(made.files.begin(), made.files.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.entry_name < b.entry_name; });
    for (const FileRecord& file : made.files) {
      common::BundleFileEntry entry;
      entry.path = file.entry_name;
      entry.size = file.size;
      made.manifest.files.push_back(entry);
    }
    return made;
  }();
  return segment;
}

const ProgressReport kQuiet = [](const ArchiveProgress&) {};
const CancelTest kNever = [] { return false; };

void BM_WriteZip(benchmark::State& state) {
  const Segment& segment = SyntheticSegment();
  for (auto _ : state) {
    auto written = write_zip(segment.root / "package.zip", {{"manifest.json", "{}"}}, segment.files,
                             kQuiet, kNever);
    if (!written) state.SkipWithError(written.error().detail().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.bytes));
}

// Unpacks the package.zip that `BM_WriteZip` leaves in the segment's root, so that benchmark has
// to run first.
void BM_ExtractZip(benchmark::State& state) {
  const Segment& segment = SyntheticSegment();
  for (auto _ : state) {
    state.PauseTiming();
    // Files are created new when unpacking, so output left from an earlier pass would make this
    // one fail.
    fs::remove_all(segment.root / "unpacked");
    auto archive = open_archive(segment.root / "package.zip");
    state.ResumeTiming();
    if (!archive) {
      state.SkipWithError(archive.error().detail().c_str());
      break;
    }
    auto extracted = extract_zip(*archive, segment.manifest, segment.root / "unpacked", kQuiet,
                                 kNever);
    if (!extracted) state.SkipWithError(extracted.error().detail().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.bytes));
  fs::remove_all(segment.root / "unpacked");
}

void BM_CopyFolder(benchmark::State& state) {
  const Segment& segment = SyntheticSegment();
  const std::string copy = (segment.root / "copy").string();
  // The `sync` makes the copy's time include reaching the disk, as `write_zip` does before its
  // rename.
  const std::string command = "cp -r '" + (segment.root / "segment").string() + "' '" + copy +
                              "' && sync";
  for (auto _ : state) {
    state.PauseTiming();
    // With the target still there, `cp -r` would put the segment inside it instead of making it
    // anew.
    fs::remove_all(copy);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp -r failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.bytes));
  fs::remove_all(copy);
}

// Wall-clock time is used because `cp` works in a child process, whose CPU time would not be
// counted here. Registration order matters: the package is written before it is unpacked.
BENCHMARK(BM_WriteZip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CopyFolder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Removes the segment once the run is over.
struct Cleanup {
  // Works the path out again instead of calling `SyntheticSegment`, which would build the whole
  // segment if no benchmark had needed it. The error code keeps the destructor from throwing.
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("package_bench_" + std::to_string(::getpid())),
                   ignored);
  }
} cleanup;

}  // namespace
}  // namespace corvane::project_bundle
