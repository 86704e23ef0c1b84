// Reading and writing a chunk of 20,000 images, beside the JSON library's
// own parse and dump of the same text.
#include <string>

#include <benchmark/benchmark.h>

#include "src/common/json_text.h"
#include "src/common/project_chunk.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

constexpr std::size_t kImages = 20000;

// The stored test chunk with its image list grown to kImages entries.
const std::string& ChunkText() {
  // The lambda runs once, on the first call, and later calls return the same string. Callers fetch
  // the text before their timed loops, so building it is never counted.
  static const std::string text = [] {
    nlohmann::json chunk = nlohmann::json::parse(testutil::ReadFile(
        std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/chunk_map.json"));
    nlohmann::json& images = chunk["imageExtractedInformationList"];
    // This has to be a copy: the next statement replaces the array, and a reference into the old
    // one would dangle.
    const nlohmann::json first = images[0];
    images = nlohmann::json::array();
    for (std::size_t i = 0; i < kImages; ++i) {
      nlohmann::json image = first;
      // Name, frame number and latitude vary by index while the other fields repeat the first
      // entry. Index 19999 gives IMG_19999.JPG, frame 19999 and latitude 47.019999.
      image["imageName"] = "IMG_" + std::to_string(i) + ".JPG";
      image["frameNumber"] = i;
      image["priorLat"] = 47.0 + static_cast<double>(i) * 1e-6;
      images.push_back(std::move(image));
    }
    // Going through ProjectChunk makes the text its own output, not the library's dump of the
    // edited tree.
    return ProjectChunk::from_json_value(chunk).value().to_json().value();
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = ChunkText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  // Total bytes over all iterations, from which the library reports a rate per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

// Parse and read, as a command receives its chunk.
void BM_ChunkRead(benchmark::State& state) {
  const std::string& text = ChunkText();
  for (auto _ : state) {
    // The parse is inside the loop, so the time beyond BM_JsonParse is roughly the cost of filling
    // the ProjectChunk.
    benchmark::DoNotOptimize(ProjectChunk::from_json_value(nlohmann::json::parse(text)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkRead)->Unit(benchmark::kMillisecond);

void BM_JsonDump(benchmark::State& state) {
  // ordered_json keeps the keys in the order of the text, where plain json would sort them.
  const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(ChunkText());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_JsonDump)->Unit(benchmark::kMillisecond);

void BM_ChunkWrite(benchmark::State& state) {
  // Built before the loop, so that only to_json is timed.
  const ProjectChunk chunk =
      ProjectChunk::from_json_value(nlohmann::json::parse(ChunkText())).value();
  for (auto _ : state) benchmark::DoNotOptimize(chunk.to_json());
}
BENCHMARK(BM_ChunkWrite)->Unit(benchmark::kMillisecond);

// The two halves of a write: the value tree, then its text.
void BM_ChunkTree(benchmark::State& state) {
  const ProjectChunk chunk =
      ProjectChunk::from_json_value(nlohmann::json::parse(ChunkText())).value();
  for (auto _ : state) {
    // A fresh tree each time keeps iterations from writing into an already filled one; its
    // destruction is timed too.
    nlohmann::ordered_json tree;
    benchmark::DoNotOptimize(chunk.write_json(tree));
  }
}
BENCHMARK(BM_ChunkTree)->Unit(benchmark::kMillisecond);

void BM_ChunkPrint(benchmark::State& state) {
  // Filled once, outside the loop, so only the printing is timed, as BM_JsonDump does for dump.
  nlohmann::ordered_json tree;
  (void)ProjectChunk::from_json_value(nlohmann::json::parse(ChunkText())).value().write_json(tree);
  for (auto _ : state) benchmark::DoNotOptimize(PrintJson(tree));
}
BENCHMARK(BM_ChunkPrint)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::common
