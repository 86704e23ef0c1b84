/*
 * Runs the engine's block splitter as a child process, then reads the blocks.json it leaves behind
 * and accepts it only if its parts agree. split_blocks builds the command, drains both output
 * pipes on threads of their own while the calling thread turns progress objects into status
 * updates, waits for the exit and passes the folder to read_blocks_file. That function decodes the
 * text through the RecordFields tables, where TreeCodec leads into the recursive node reader, and
 * then checks version, block order and leaves in turn. A caller gets either a layout whose leaves
 * and blocks match one to one, or a TrainerRunError.
 */
#include "src/velmora/velmora_blocks.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "src/common/json_fields.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::velmora {

using common::JsonResult;

// The tree as a codec of the field tables (read only: the file is never
// written).
struct TreeCodec {
  using Value = BlockTree;
  // Lets the "tree" row of the BlocksFile table use the recursive reader, since a node has two
  // possible forms and a fixed list of fields cannot describe that.
  static JsonResult<Value> Read(const nlohmann::json& value) { return read_block_tree(value); }
};

}  // namespace corvane::velmora

namespace corvane::common {

using namespace fields;
using velmora::BlockEntry;
using velmora::BlockImageCounts;
using velmora::BlocksFile;

// Only the total has to be there, so {"total": 40} reads with the other counts at 0. The order of
// the rows is also the order of the values in the array form, so moving a row changes what such an
// array means.
template <>
struct RecordFields<BlockImageCounts> {
  static constexpr std::string_view kName = "BlockImageCounts";
  static const auto& Rows() {
    using R = BlockImageCounts;
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference sound.
    static const auto rows = std::tuple{
        Required<U32>("total", &R::total),
        Defaulted<U32>("core", &R::core),
        Defaulted<U32>("expanded", &R::expanded),
        Defaulted<U32>("visibility", &R::visibility),
    };
    return rows;
  }
};

// The defaulted rows stand last, so an array may stop after "points": [1, "a", core, expanded,
// [5], 1] is a full entry. A new required field placed after them would end that.
template <>
struct RecordFields<BlockEntry> {
  static constexpr std::string_view kName = "BlockEntry";
  static const auto& Rows() {
    using R = BlockEntry;
    // For the median, a missing key and an explicit null both give an empty optional.
    static const auto rows = std::tuple{
        Required<U32>("index", &R::index),
        Required<Text>("dir", &R::dir),
        Required<Record<CoreBounds>>("core", &R::core),
        Required<Record<CoreBounds>>("expanded", &R::expanded),
        Required<Record<BlockImageCounts>>("images", &R::images),
        Required<U64>("points", &R::points),
        Defaulted<U64>("core_points", &R::core_points),
        Defaulted<Optional<F64>>("coverage_median", &R::coverage_median),
        Defaulted<List<Text>>("warnings", &R::warnings),
    };
    return rows;
  }
};

// The version is decoded here as a plain number and judged later in read_blocks_file. A file whose
// other fields do not decode therefore fails with 315RB, whatever version it states.
template <>
struct RecordFields<BlocksFile> {
  static constexpr std::string_view kName = "BlocksFile";
  static const auto& Rows() {
    using R = BlocksFile;
    static const auto rows = std::tuple{
        Required<U32>("version", &R::version),
        Defaulted<Text>("generator", &R::generator),
        Required<Record<SplatPartition>>("partition", &R::partition),
        Required<velmora::TreeCodec>("tree", &R::tree),
        Required<List<Record<BlockEntry>>>("blocks", &R::blocks),
    };
    return rows;
  }
};

}  // namespace corvane::common

namespace corvane::velmora {

// Recurses into the left side and loops down the right, so the call depth grows only with left
// nesting. For ((3, 1), 2) the recursion appends 3 and 1, then the loop reaches 2. A null left
// child is skipped and a null right child ends the walk, so a default-constructed tree adds
// nothing.
void collect_leaves(const BlockTree& tree, std::vector<std::uint32_t>& leaves) {
  const BlockTree* node = &tree;
  while (node != nullptr) {
    if (const auto* leaf = std::get_if<std::uint32_t>(&node->node)) {
      leaves.push_back(*leaf);
      return;
    }
    const auto& split = std::get<BlockTree::Split>(node->node);
    if (split.left) collect_leaves(*split.left, leaves);
    node = split.right.get();
  }
}

namespace {

// One text for any refused node, whichever part of it failed; the tests compare it word for word.
constexpr std::string_view kNotATree = "data did not match any variant of untagged enum BlockTree";
// The position of a name is its PartitionAxis value, so this order must match the enum.
constexpr std::array<std::string_view, 2> kAxisNames = {"u", "v"};

// Handles a plain index itself, 0 giving kU and 1 giving kV, and leaves the named forms to
// ReadEnumIndex. The range test must come before the cast, or 2 would become an axis that does not
// exist. ReadNode looks only at success, so the error texts made here do not reach the user.
JsonResult<PartitionAxis> ReadAxis(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto index = value.get<std::uint64_t>();
    if (index > 1) {
      return std::unexpected(
          common::InvalidValue(fmt::format("integer `{}`", index), "variant index 0 <= i < 2"));
    }
    return static_cast<PartitionAxis>(index);
  }
  const auto index = common::ReadEnumIndex(value, kAxisNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<PartitionAxis>(*index);
}

// The node's values in key order: from an object by key (each required),
// or an array of exactly that many values.
std::optional<std::vector<const nlohmann::json*>> Values(
    const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  // The pointers borrow from the given value, so the result must not outlive it; in return no
  // subtree is copied on the way down.
  std::vector<const nlohmann::json*> values;
  if (value.is_object()) {
    for (const std::string_view key : keys) {
      const auto found = value.find(std::string(key));
      if (found == value.end()) return std::nullopt;
      values.push_back(&*found);
    }
  } else if (value.is_array() && value.size() == keys.size()) {
    // The length alone tells the array forms apart: one value can be a leaf, four can be a split,
    // and any other length is neither.
    for (const nlohmann::json& element : value) values.push_back(&element);
  } else {
    return std::nullopt;
  }
  return values;
}

// Tries the leaf form first and falls through to the split form if "block" is missing or not a
// 32-bit number, so a stray "block" key does not spoil a valid split. The recursion goes as deep
// as the value nests; for the file, the parser's nesting limit bounds it.
std::optional<BlockTree> ReadNode(const nlohmann::json& value) {
  if (const auto leaf = Values(value, {"block"})) {
    if (const auto block = common::ReadU32(*(*leaf)[0])) return BlockTree{*block};
  }
  const auto split = Values(value, {"axis", "split", "lo", "hi"});
  if (!split) return std::nullopt;
  const auto axis = ReadAxis(*(*split)[0]);
  const auto at = common::ReadF64(*(*split)[1]);
  if (!axis || !at) return std::nullopt;
  // One unreadable child refuses the whole tree, so a split returned from here has both children
  // set.
  std::optional<BlockTree> lo = ReadNode(*(*split)[2]);
  if (!lo) return std::nullopt;
  std::optional<BlockTree> hi = ReadNode(*(*split)[3]);
  if (!hi) return std::nullopt;
  return BlockTree{BlockTree::Split{std::make_shared<const BlockTree>(std::move(*lo)),
                                    std::make_shared<const BlockTree>(std::move(*hi)), *axis, *at}};
}

// Adds the path to the caller's parameters and leaves the code to WithCode, which the callers wrap
// around it.
TrainerRunError Damaged(const std::filesystem::path& path, const std::string& detail,
                        std::vector<std::pair<std::string, common::ParamValue>> params) {
  params.emplace_back("path", common::ParamValue(path.string()));
  return TrainerRunError::Explained(
      "", fmt::format("The training block layout {} is damaged. Please generate the splat again. "
                      "Details: {}",
                      path.string(), detail),
      std::move(params));
}

TrainerRunError WithCode(TrainerRunError error, std::string code) {
  error.code = std::move(code);
  return error;
}

common::ParamValue Text(std::string text) { return common::ParamValue(std::move(text)); }

}  // namespace

JsonResult<BlockTree> read_block_tree(const nlohmann::json& value) {
  std::optional<BlockTree> tree = ReadNode(value);
  if (!tree) return std::unexpected(std::string(kNotATree));
  return std::move(*tree);
}

// The checks build on each other and the first that fails decides the code, so their order is part
// of the result.
std::expected<BlocksFile, TrainerRunError> read_blocks_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "blocks.json";
  // Shared by the failures that come before parsing, so that they carry the same code and the same
  // two parameters.
  const auto unreadable = [&path](const std::string& detail) {
    return std::unexpected(TrainerRunError::Explained(
        "301RB",
        fmt::format("The training block layout {} could not be read. Please generate the splat "
                    "again. Details: {}",
                    path.string(), detail),
        {{"path", Text(path.string())}, {"detail", Text(detail)}}));
  };
  // Binary mode hands the bytes to the UTF-8 check and the parser as they are, with no line-end
  // translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before anything else is called, since a later library call could overwrite it.
    return unreadable(
        process::IoError::FromSystem(std::error_code(errno, std::system_category())).message);
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return unreadable(
        process::IoError::FromSystem(std::error_code(errno, std::system_category())).message);
  }
  // Tested ahead of the parser so that a wrong encoding counts as unreadable (301RB) and not as a
  // damaged layout (315RB).
  if (!common::IsValidUtf8(text)) return unreadable("stream did not contain valid UTF-8");

  auto parsed = quendar::parse_progress_text(text);
  // Puts a syntax error into the same result type as a field error, so the one branch below
  // reports both.
  JsonResult<BlocksFile> read = parsed ? BlocksFile::from_json_value(*parsed)
                                       : JsonResult<BlocksFile>(std::unexpected(parsed.error()));
  if (!read) {
    return std::unexpected(TrainerRunError::Explained(
        "315RB",
        fmt::format("The training block layout {} is damaged or from an older version. Please "
                    "generate the splat again. Details: {}",
                    path.string(), read.error()),
        {{"path", Text(path.string())}, {"detail", Text(read.error())}}));
  }
  BlocksFile& layout = *read;
  // Comes before the content checks, so a file of another version that still decodes is reported
  // as such and not as inconsistent.
  if (layout.version != 1) {
    return std::unexpected(WithCode(
        Damaged(path, fmt::format("version {} is not the supported version 1", layout.version),
                {{"version", Text(std::to_string(layout.version))},
                 {"supportedVersion", Text("1")}}),
        "236RB"));
  }
  // A decoded tree has at least one leaf, so the leaf count below would refuse an empty list too;
  // testing it here gives the case its own code.
  if (layout.blocks.empty()) {
    return std::unexpected(WithCode(Damaged(path, "it lists no blocks", {}), "237RB"));
  }
  // With index equal to position, a leaf's number can be used directly as a subscript into blocks.
  // A list of blocks 1, 0 fails at once, with block 1 at position 0.
  for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
    if (layout.blocks[i].index != i) {
      return std::unexpected(WithCode(
          Damaged(path,
                  fmt::format("block {} is listed at position {}", layout.blocks[i].index, i),
                  {{"block", Text(std::to_string(layout.blocks[i].index))},
                   {"position", Text(std::to_string(i))}}),
          "238RB"));
    }
  }
  std::vector<std::uint32_t> leaves;
  collect_leaves(layout.tree, leaves);
  const std::set<std::uint32_t> distinct(leaves.begin(), leaves.end());
  const std::size_t blocks = layout.blocks.size();
  // Both comparisons are needed: leaves 0, 0, 1 for three blocks have the right count but only two
  // distinct numbers.
  if (leaves.size() != blocks || distinct.size() != leaves.size()) {
    return std::unexpected(WithCode(
        Damaged(path,
                fmt::format("the tree has {} leaves ({} distinct) for {} blocks", leaves.size(),
                            distinct.size(), blocks),
                {{"leafCount", common::ParamValue(static_cast<double>(leaves.size()))},
                 {"distinctLeafCount",
                  common::ParamValue(static_cast<double>(distinct.size()))},
                 {"blockCount", common::ParamValue(static_cast<double>(blocks))}}),
        "239RB"));
  }
  // The set is sorted, so its last element is the largest leaf. Leaves 0, 1, 5 for three blocks
  // pass the count test and fail here, as 5 >= 3. As many distinct leaves as blocks, all below
  // that number, means each block is named exactly once.
  if (!distinct.empty() && *distinct.rbegin() >= blocks) {
    return std::unexpected(
        WithCode(Damaged(path, "the tree names a block that is not listed", {}), "240RB"));
  }
  // layout is a reference, so without the move the return would copy the whole layout.
  return std::move(layout);
}

namespace {

// An open side prints as None, so a range with only an upper bound of 1.5 becomes (None,
// Some(1.5)).
std::string Bounds(const std::array<std::optional<double>, 2>& bounds) {
  const auto side = [](const std::optional<double>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  return fmt::format("({}, {})", side(bounds[0]), side(bounds[1]));
}

// Gives nothing for a missing, negative, fractional or text value, or one above 32 bits such as
// 4294967296; the status then goes out without that number.
std::optional<std::uint64_t> Count(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return value;
}

void LogLayout(const BlocksFile& layout) {
  const auto& axes = layout.partition.axes;
  log::Info(kBlocksTarget, "Split into {} block(s) ({}), partition axes u=[{}, {}, {}] v=[{}, {}, {}]",
            layout.blocks.size(), layout.generator, axes[0][0], axes[0][1], axes[0][2], axes[1][0],
            axes[1][1], axes[1][2]);
  for (const BlockEntry& block : layout.blocks) {
    // Counts missing from the file show as 0 here, while a missing median shows as a dash.
    log::Info(kBlocksTarget,
              "  block {}: {} images ({} core, {} expanded, {} visibility), {} points ({} in "
              "core), coverage median {}, core u={} v={}",
              block.index, block.images.total, block.images.core, block.images.expanded,
              block.images.visibility, block.points, block.core_points,
              block.coverage_median ? fmt::format("{:.1f}", *block.coverage_median) : "—",
              Bounds(block.core.u), Bounds(block.core.v));
    for (const std::string& warning : block.warnings) {
      log::Warn(kBlocksTarget, "  block {}: {}", block.index, warning);
    }
  }
}

}  // namespace

// Blocks the calling thread until both pipes have been read and the splitter has exited.
std::expected<BlocksFile, TrainerRunError> split_blocks(const SplatGenerationRequest& request,
                                                        const std::filesystem::path& folder,
                                                        SteadyTime started) {
  namespace pp = ::platform::process;
  const bool spherical = request.device_type == common::DeviceType::kRgbSphere;
  // Used only in the log line. The limits below already count images, so for a sphere 600 images
  // are 100 positions and 2700 are 450.
  const std::uint32_t per_position = spherical ? 6 : 1;
  const std::uint32_t max_core = spherical ? 2700 : 350;
  const std::uint32_t min_core = spherical ? 600 : 100;
  const std::uint32_t max_block = spherical ? 3378 : 438;
  const std::string frame = request.run.georeferenced ? "enu" : "pca";
  pp::Command command;
  command.program = request.engine.string();
  // After the tool's name come pairs of option and value. The output path must stay the folder
  // that read_blocks_file is given below.
  command.args = {"splat_block_splitter",      "--input_path",
                  request.source.model.string(), "--output_path",
                  folder.string(),             "--partition_frame",
                  frame,                       "--max_core_images",
                  std::to_string(max_core),    "--min_core_images",
                  std::to_string(min_core),    "--max_block_images",
                  std::to_string(max_block),   "--margin",
                  "0.2",                       "--visibility_ratio",
                  "0.25",                      "--visibility_min_points",
                  "50",                        "--context_rate",
                  "0"};
  // Both streams have to be pipes, because the reader threads below take them over.
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  log::Info(kBlocksTarget,
            "Splitting {} into blocks ({} partition, {} images per position: core {}..{}, block "
            "<= {} images) at {}",
            request.source.model.string(), frame, per_position, min_core, max_core, max_block,
            folder.string());
  log::Debug("corvane_lib::quendar::quendar_progress", "[{}] command: {}", "splat_block_splitter",
             command.DebugText());
  // Keeps an interrupted spawn or wait apart from a real I/O error, so that a cancelled run is not
  // shown as a failure.
  const auto failed = [](const process::IoError& error) {
    return error.interrupted() ? TrainerRunError::Cancelled() : TrainerRunError::Io(error.message);
  };
  std::expected<process::ManagedChild, process::IoError> child = process::spawn_managed(command);
  if (!child) return std::unexpected(failed(child.error()));

  // These outlive the inner block because the threads fill them. Leaving the block joins both
  // threads, and only after that may the lines be read without a lock.
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  {
    auto [sender, receiver] = quendar::ProgressChannel::Make();
    // Each pipe has its own thread: if one were read to its end first, a child that filled the
    // other would stall and never finish.
    std::jthread out_thread([&out_lines, sender, pipe = std::move(child->child().stdout_pipe())]()
                                mutable {
      out_lines = quendar::read_child_stream(sender, "splat_block_splitter", "stdout",
                                             std::move(pipe));
    });
    std::jthread err_thread([&err_lines, sender, pipe = std::move(child->child().stderr_pipe())]()
                                mutable {
      err_lines = quendar::read_child_stream(sender, "splat_block_splitter", "stderr",
                                             std::move(pipe));
    });
    { quendar::ProgressChannel::Sender dropped = std::move(sender); }
    // The loop ends when receive returns nothing. This thread gives up its own sender just above,
    // so that only the copies held by the reader threads remain.
    while (std::optional<nlohmann::json> object = receiver.receive()) {
      const auto stage = object->find("stage");
      // Objects without a text "stage" are not progress and are skipped. The stage's value is not
      // passed on; the status is "splitting" throughout.
      if (stage == object->end() || !stage->is_string()) continue;
      emit_generation_status(request.run.app, "splitting", std::nullopt, Count(*object, "done"),
                             Count(*object, "total"),
                             std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           started)
                                 .count());
    }
  }
  // Waits only after both streams are drained, since a child blocked on a full pipe would not
  // exit.
  std::expected<pp::ExitStatus, process::IoError> status = child->wait();
  // Done before the status is examined, so it also happens when the wait failed.
  child->mark_exited();
  if (!status) return std::unexpected(failed(status.error()));
  if (status->code != 0) {
    // A splitter stopped by a cancel can also end with a nonzero code, so this is asked before the
    // exit is reported as 509RB.
    if (process::current_job_cancelled() || process::cancel_in_progress()) {
      return std::unexpected(TrainerRunError::Cancelled());
    }
    std::string output;
    for (const std::vector<std::string>* lines : {&err_lines, &out_lines}) {
      for (const std::string& line : *lines) {
        if (!output.empty()) output += '\n';
        output += line;
      }
    }
    log::Error(kBlocksTarget, "splat_block_splitter failed: {}", output);
    // Searches each stream backwards for its last line that is not blank, stdout first. While
    // detail still holds this placeholder the search goes on to stderr, so stdout lines "a" and "
    // " with stderr "b" give "a".
    std::string detail = "no output";
    for (const std::vector<std::string>* lines : {&out_lines, &err_lines}) {
      for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
        if (line->find_first_not_of(" \t\r\n") != std::string::npos) {
          detail = *line;
          break;
        }
      }
      if (detail != "no output") break;
    }
    return std::unexpected(TrainerRunError::Explained(
        "509RB",
        "Splitting the segment into training blocks failed. The computer may have run out of "
        "memory. Details: " + detail,
        {{"detail", common::ParamValue(detail)}}));
  }
  // An exit code of 0 is not taken as proof: a run that left no blocks.json still fails here, with
  // 301RB.
  auto layout = read_blocks_file(folder);
  if (!layout) return std::unexpected(layout.error());
  LogLayout(*layout);
  return layout;
}

}  // namespace corvane::velmora
