#include "src/velmora/velmora_blocks.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/common/json_fields.h"
#include "src/process/process_registry.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::velmora {

using common::JsonResult;

// The tree as a codec of the field tables (read only: the file is never
// written).
struct TreeCodec {
  using Value = BlockTree;
  static JsonResult<Value> Read(const nlohmann::json& value) { return read_block_tree(value); }
};

}  // namespace corvane::velmora

namespace corvane::common {

using namespace fields;
using velmora::BlockEntry;
using velmora::BlockImageCounts;
using velmora::BlocksFile;

template <>
struct RecordFields<BlockImageCounts> {
  static constexpr std::string_view kName = "BlockImageCounts";
  static const auto& Rows() {
    using R = BlockImageCounts;
    static const auto rows = std::tuple{
        Required<U32>("total", &R::total),
        Defaulted<U32>("core", &R::core),
        Defaulted<U32>("expanded", &R::expanded),
        Defaulted<U32>("visibility", &R::visibility),
    };
    return rows;
  }
};

template <>
struct RecordFields<BlockEntry> {
  static constexpr std::string_view kName = "BlockEntry";
  static const auto& Rows() {
    using R = BlockEntry;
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

constexpr std::string_view kNotATree = "data did not match any variant of untagged enum BlockTree";
constexpr std::array<std::string_view, 2> kAxisNames = {"u", "v"};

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
  std::vector<const nlohmann::json*> values;
  if (value.is_object()) {
    for (const std::string_view key : keys) {
      const auto found = value.find(std::string(key));
      if (found == value.end()) return std::nullopt;
      values.push_back(&*found);
    }
  } else if (value.is_array() && value.size() == keys.size()) {
    for (const nlohmann::json& element : value) values.push_back(&element);
  } else {
    return std::nullopt;
  }
  return values;
}

std::optional<BlockTree> ReadNode(const nlohmann::json& value) {
  if (const auto leaf = Values(value, {"block"})) {
    if (const auto block = common::ReadU32(*(*leaf)[0])) return BlockTree{*block};
  }
  const auto split = Values(value, {"axis", "split", "lo", "hi"});
  if (!split) return std::nullopt;
  const auto axis = ReadAxis(*(*split)[0]);
  const auto at = common::ReadF64(*(*split)[1]);
  if (!axis || !at) return std::nullopt;
  std::optional<BlockTree> lo = ReadNode(*(*split)[2]);
  if (!lo) return std::nullopt;
  std::optional<BlockTree> hi = ReadNode(*(*split)[3]);
  if (!hi) return std::nullopt;
  return BlockTree{BlockTree::Split{std::make_shared<const BlockTree>(std::move(*lo)),
                                    std::make_shared<const BlockTree>(std::move(*hi)), *axis, *at}};
}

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

std::expected<BlocksFile, TrainerRunError> read_blocks_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "blocks.json";
  const auto unreadable = [&path](const std::string& detail) {
    return std::unexpected(TrainerRunError::Explained(
        "301RB",
        fmt::format("The training block layout {} could not be read. Please generate the splat "
                    "again. Details: {}",
                    path.string(), detail),
        {{"path", Text(path.string())}, {"detail", Text(detail)}}));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return unreadable(
        process::IoError::FromSystem(std::error_code(errno, std::system_category())).message);
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return unreadable(
        process::IoError::FromSystem(std::error_code(errno, std::system_category())).message);
  }
  if (!common::IsValidUtf8(text)) return unreadable("stream did not contain valid UTF-8");

  auto parsed = quendar::parse_progress_text(text);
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
  if (layout.version != 1) {
    return std::unexpected(WithCode(
        Damaged(path, fmt::format("version {} is not the supported version 1", layout.version),
                {{"version", Text(std::to_string(layout.version))},
                 {"supportedVersion", Text("1")}}),
        "236RB"));
  }
  if (layout.blocks.empty()) {
    return std::unexpected(WithCode(Damaged(path, "it lists no blocks", {}), "237RB"));
  }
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
  if (!distinct.empty() && *distinct.rbegin() >= blocks) {
    return std::unexpected(
        WithCode(Damaged(path, "the tree names a block that is not listed", {}), "240RB"));
  }
  return std::move(layout);
}

}  // namespace corvane::velmora
