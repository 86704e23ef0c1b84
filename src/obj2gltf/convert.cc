/*
 * Converts a Wavefront OBJ file, with its MTL materials and one texture image, into a binary glTF
 * file beside it. The OBJ text is split into lines and words, and a reader collects file-wide
 * vertex lists and turns faces into groups with their own vertices and indices. The groups,
 * materials and image then go into one binary buffer, and the JSON that describes it is written
 * last because it needs the buffer's final size. Malformed numbers are mostly skipped, while
 * non-finite vertex data or an OBJ without faces ends the conversion with an error.
 */
#include "src/obj2gltf/convert.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/common/number_text.h"

namespace corvane::obj2gltf {
namespace {

namespace fs = std::filesystem;
using glb2tiles::GlbBuffer;

// Counts '\r' as blank, so files with Windows line ends lose it when the line is trimmed.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Calls `visit(tokens, line_number)` for every line that is neither empty
// nor a comment; `tokens` holds its words split at runs of white space, the
// keyword first. Stops at the first visit that returns an error.
template <typename Visit>
std::expected<void, IoError> for_each_line(std::string_view text, Visit visit) {
  // One vector serves all lines. Its views point into `text`, so a visitor must copy what it wants
  // to keep.
  std::vector<std::string_view> tokens;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so an error names the line an editor
    // shows, starting at 1.
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no '\n' left the last line takes the whole rest and the loop ends. A final '\n' does
    // not produce an extra empty line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    tokens.clear();
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_blank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_blank(line[i])) ++i;
      if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    if (auto done = visit(tokens, line_number); !done) return done;
  }
  return {};
}

// The tokens from `first` on, joined by single blanks.
std::string join_from(const std::vector<std::string_view>& tokens, std::size_t first) {
  // Runs of blanks shrink to one: "usemtl my   mat" gives "my mat". Material names in the OBJ and
  // the MTL both pass through here, so their spacing need not agree.
  std::string out;
  for (std::size_t i = first; i < tokens.size(); ++i) {
    if (i > first) out += ' ';
    out += tokens[i];
  }
  return out;
}

// A decimal number with an optional sign, "inf" and "nan" included.
std::optional<float> parse_float(std::string_view token) {
  // std::from_chars does not accept a leading plus, so it is removed first. The second check
  // rejects "+-1", which would otherwise be read as -1.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (!token.empty() && token.front() == '-') return std::nullopt;
  }
  float value;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token has to be a number: "1.5x" is refused, and so is a value outside the range of
  // float.
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// The numbers among the tokens after the keyword, in order.
std::vector<float> numbers_of(const std::vector<std::string_view>& tokens) {
  std::vector<float> out;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    // A word that is no number is passed over and does not end the list: "v 1 x 2 3" gives 1, 2
    // and 3.
    if (const auto value = parse_float(tokens[i])) out.push_back(*value);
  }
  return out;
}

// A decimal index with an optional sign; anything else, or an overflow,
// gives 0.
std::int64_t parse_index(std::string_view part) {
  if (!part.empty() && part.front() == '+') {
    part.remove_prefix(1);
    if (!part.empty() && part.front() == '-') return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // 0 can stand for "absent" because OBJ indices start at 1. The empty middle part of "7//3" ends
  // up here too.
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// The list entry an OBJ index names: i >= 1 is entry i - 1, i < 0 counts back
// from the end; none when that is outside the list.
template <typename T>
std::optional<T> entry(const std::vector<T>& list, std::int64_t index) {
  const auto count = static_cast<std::int64_t>(list.size());
  // In a list of 4, index 1 gives entry 0, -1 gives entry 3 and 5 gives none. Index 0 becomes 4
  // and is also outside.
  const std::int64_t at = index >= 1 ? index - 1 : count + index;
  if (at < 0 || at >= count) return std::nullopt;
  return list[static_cast<std::size_t>(at)];
}

// True when `relative` names something inside the folder it is joined to:
// not absolute, and no ".." that climbs above it.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path()) return false;
  // Counts how many folders deep the path is so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
  // goes 1, 0, -1 and is refused at the second "..".
  int depth = 0;
  for (const fs::path& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  return fs::exists(path, error);
}

IoError not_finite(std::size_t line_number) {
  return IoError::InvalidData(fmt::format("OBJ value on line {} is not finite", line_number));
}

// Reads the first N entries without a bounds check, so callers test the size first. Later numbers
// on the line are not checked.
template <std::size_t N>
bool all_finite(const std::vector<float>& numbers) {
  for (std::size_t k = 0; k < N; ++k) {
    if (!std::isfinite(numbers[k])) return false;
  }
  return true;
}

// The three indices of a face corner as written in the file, 0 where one is absent. Within a
// group, corners with equal keys share one output vertex.
struct CornerKey {
  std::int64_t position, texcoord, normal;
  bool operator==(const CornerKey&) const = default;
};

// Each part is mixed into the running value, so swapping the texture and normal index changes the
// hash. The casts to unsigned make wrap-around well defined, for negative indices too.
struct CornerKeyHash {
  std::size_t operator()(const CornerKey& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(key.position) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(key.texcoord) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(key.normal) + 0x85EBCA6B0C2B2AE3ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// The whole OBJ file's vertex lists and the groups being filled.
class ObjReader {
 public:
  // Starts with one empty group, so groups_.back() is valid even when faces come before any "g",
  // "o" or "usemtl".
  explicit ObjReader(const fs::path& folder) : folder_(folder) { groups_.emplace_back(); }

  // Handles one line. Vertex lines extend the file-wide lists, which faces in later groups may
  // refer to. Unknown keywords are ignored, and the errors it returns are for non-finite
  // coordinates.
  std::expected<void, IoError> line(const std::vector<std::string_view>& tokens,
                                    std::size_t line_number) {
    const std::string_view keyword = tokens[0];
    if (keyword == "v" || keyword == "vn") {
      const std::vector<float> n = numbers_of(tokens);
      // A line with too few numbers is skipped without an error. Numbers after the third, such as
      // vertex colours, are ignored.
      if (n.size() < 3) return {};
      if (!all_finite<3>(n)) return std::unexpected(not_finite(line_number));
      if (keyword == "v") {
        positions_.push_back({n[0], n[1], n[2]});
      } else {
        normals_.push_back(unit(n[0], n[1], n[2]));
      }
    } else if (keyword == "vt") {
      const std::vector<float> n = numbers_of(tokens);
      if (n.size() < 2) return {};
      if (!all_finite<2>(n)) return std::unexpected(not_finite(line_number));
      // OBJ puts v = 0 at the bottom of the image and glTF at the top, so v is mirrored: 0.25
      // becomes 0.75.
      texcoords_.push_back({n[0], 1.0f - n[1]});
    } else if (keyword == "f") {
      face(tokens);
    } else if (keyword == "g" || keyword == "o") {
      // A group without triangles is kept in use, so "usemtl" followed by "g" does not pile up
      // empty groups, and the material stays set.
      if (!groups_.back().indices.empty()) start_group();
    } else if (keyword == "usemtl") {
      // The name has to be stored first, because start_group copies it into the new group.
      material_ = join_from(tokens, 1);
      start_group();
    } else if (keyword == "mtllib" && tokens.size() > 1) {
      const fs::path named(tokens[1]);
      // A name that leaves the OBJ's folder or does not exist leaves mtl_ as it was, so the last
      // usable "mtllib" line wins.
      if (stays_inside(named) && file_exists(folder_ / named)) mtl_ = folder_ / named;
    }
    return {};
  }

  // Callable on an rvalue because it moves the groups and the path out, which leaves the reader
  // spent. Groups without triangles are dropped here, and having none left is an error.
  std::expected<ObjContent, IoError> finish() && {
    ObjContent content;
    content.mtl = std::move(mtl_);
    for (ObjGroup& group : groups_) {
      if (!group.indices.empty()) content.groups.push_back(std::move(group));
    }
    if (content.groups.empty()) {
      return std::unexpected(IoError::InvalidData("OBJ file contains no geometry"));
    }
    return content;
  }

 private:
  static std::array<float, 3> unit(float x, float y, float z) {
    // Computed in double: a component of 1e30 squares to 1e60, which a float cannot hold. (3, 0,
    // 4) has length 5 and gives (0.6, 0, 0.8).
    const double length = std::sqrt(double{x} * x + double{y} * y + double{z} * z);
    // A zero vector has no direction and would cause a division by zero; it becomes the +Z
    // default.
    if (length == 0.0) return {0.0f, 0.0f, 1.0f};
    return {static_cast<float>(x / length), static_cast<float>(y / length),
            static_cast<float>(z / length)};
  }

  void start_group() {
    groups_.emplace_back();
    groups_.back().material = material_;
    // The table holds vertex numbers of the current group. An entry kept from the group before
    // would point into the wrong vertex list.
    vertex_table_.clear();
  }

  void face(const std::vector<std::string_view>& tokens) {
    corners_.clear();
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      CornerKey key{0, 0, 0};
      std::string_view rest = tokens[i];
      std::int64_t* const parts[3] = {&key.position, &key.texcoord, &key.normal};
      for (std::int64_t* part : parts) {
        // "7//3" gives position 7, texture 0 and normal 3. A plain "7" leaves the loop after the
        // first part, and the other two keep their 0.
        const std::size_t slash = rest.find('/');
        *part = parse_index(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      corners_.push_back(key);
    }
    // Splits a polygon into a fan around its first corner: a quad gives (0, 1, 2) and (0, 2, 3).
    // Fewer than three corners give nothing, and writing k + 1 < size avoids an unsigned underflow
    // when there are none.
    for (std::size_t k = 1; k + 1 < corners_.size(); ++k) {
      add_corner(corners_[0]);
      add_corner(corners_[k]);
      add_corner(corners_[k + 1]);
    }
  }

  void add_corner(const CornerKey& key) {
    ObjGroup& group = groups_.back();
    // The number this corner gets if it is new. try_emplace leaves an existing entry alone, so a
    // repeated corner adds its old number to the indices and no vertex data.
    const auto vertex = static_cast<std::uint32_t>(group.positions.size());
    const auto [it, added] = vertex_table_.try_emplace(key, vertex);
    group.indices.push_back(it->second);
    if (!added) return;

    // A missing or unreadable index takes the first position of the file, and one outside the list
    // takes the origin, so a triangle keeps its three corners.
    if (key.position == 0) {
      group.positions.push_back(positions_.empty() ? std::array<float, 3>{0.0f, 0.0f, 0.0f}
                                                   : positions_.front());
    } else {
      group.positions.push_back(entry(positions_, key.position).value_or(std::array<float, 3>{}));
    }
    // A vertex without a normal (texture coordinate) in a group where others
    // have one gets the default, so every list is one per vertex.
    const bool has_normal = key.normal != 0 && !normals_.empty();
    if (has_normal || !group.normals.empty()) {
      // Fills in the vertices added before the first one with a normal: if that is vertex 2,
      // entries 0 and 1 get the default first. A group where no corner has a normal keeps an empty
      // list, and build_glb then leaves the attribute out.
      group.normals.resize(vertex, {0.0f, 0.0f, 1.0f});
      group.normals.push_back(has_normal ? entry(normals_, key.normal)
                                               .value_or(std::array<float, 3>{0.0f, 0.0f, 1.0f})
                                         : std::array<float, 3>{0.0f, 0.0f, 1.0f});
    }
    const bool has_texcoord = key.texcoord != 0 && !texcoords_.empty();
    if (has_texcoord || !group.texcoords.empty()) {
      // The same back-filling for texture coordinates, with (0, 0) as the default.
      group.texcoords.resize(vertex, {0.0f, 0.0f});
      group.texcoords.push_back(has_texcoord
                                    ? entry(texcoords_, key.texcoord).value_or(std::array<float, 2>{})
                                    : std::array<float, 2>{});
    }
  }

  fs::path folder_;
  std::vector<std::array<float, 3>> positions_;
  std::vector<std::array<float, 3>> normals_;
  std::vector<std::array<float, 2>> texcoords_;
  std::vector<ObjGroup> groups_;
  // Empty until the first "usemtl"; afterwards it carries over into groups started by "g" or "o".
  std::optional<std::string> material_;
  std::optional<fs::path> mtl_;
  std::unordered_map<CornerKey, std::uint32_t, CornerKeyHash> vertex_table_;
  std::vector<CornerKey> corners_;
};

// The text of a file, when it can be read and is UTF-8.
std::expected<std::string, IoError> read_text(const fs::path& path, std::string_view what) {
  auto bytes = glb2tiles::read_file_bytes(path);
  if (!bytes) return bytes;
  if (!common::IsValidUtf8(*bytes)) {
    return std::unexpected(IoError::InvalidData(fmt::format("{} is not UTF-8 text", what)));
  }
  return bytes;
}

void append_floats(std::string& out, std::initializer_list<float> values) {
  bool first = true;
  for (const float value : values) {
    if (!first) out += ',';
    first = false;
    glb2tiles::append_glb_float(out, value);
  }
}

}  // namespace

std::expected<ObjContent, IoError> parse_obj(std::string_view text, const fs::path& folder) {
  ObjReader reader(folder);
  auto read = for_each_line(text, [&](const std::vector<std::string_view>& tokens,
                                      std::size_t line_number) {
    return reader.line(tokens, line_number);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // The cast is needed because finish() moves the content out of the reader.
  return std::move(reader).finish();
}

// Cannot fail: the visitor returns success for every line, which is why the result is discarded.
// Texture names are resolved against `folder`.
MtlMaterials parse_mtl(std::string_view text, const fs::path& folder) {
  MtlMaterials materials;
  MtlMaterial* current = nullptr;
  // A number that is not finite would not give a JSON number: such a value
  // changes nothing, as one that does not parse.
  auto finite_number = [](std::string_view token) -> std::optional<float> {
    const auto value = parse_float(token);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
  };
  (void)for_each_line(text, [&](const std::vector<std::string_view>& tokens,
                                std::size_t) -> std::expected<void, IoError> {
    const std::string_view keyword = tokens[0];
    if (keyword == "newmtl") {
      // "newmtl" is the one place that inserts, and it sets `current` again, so the pointer never
      // outlives a change of the container. A repeated name starts over from the defaults.
      current = &(materials[join_from(tokens, 1)] = MtlMaterial{});
      return {};
    }
    if (current == nullptr) return {};
    if (keyword == "Kd") {
      std::vector<float> n;
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (const auto value = finite_number(tokens[i])) n.push_back(*value);
      }
      if (n.size() >= 3) current->color = {n[0], n[1], n[2]};
    } else if ((keyword == "d" || keyword == "Tr") && tokens.size() > 1) {
      if (const auto value = finite_number(tokens[1])) {
        // "Tr" is the opposite of "d": "Tr 0.25" gives alpha 0.75. When both occur, the later line
        // wins.
        current->alpha = keyword == "d" ? *value : 1.0f - *value;
      }
    } else if (keyword == "map_Kd") {
      const fs::path named(join_from(tokens, 1));
      // A name that leads out of the folder also clears a texture set by an earlier line.
      current->texture = stays_inside(named) ? std::optional(folder / named) : std::nullopt;
    }
    return {};
  });
  return materials;
}

std::string texture_mime_type(const fs::path& path) {
  std::string extension = path.extension().string();
  // The cast matters because std::tolower is undefined for negative char values. ".JPG" counts as
  // JPEG, and extensions other than the two JPEG ones are labelled PNG.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "image/png";
}

// Fills the buffer and the JSON fragments side by side: vertex data and indices per group, then
// the image. buffer.finish() comes before the accessors, views and size are put into the JSON.
std::expected<std::string, IoError> build_glb(
    const std::vector<ObjGroup>& groups, const MtlMaterials& materials,
    const std::optional<ObjTexture>& texture,
    const std::optional<std::array<double, 3>>& translation) {
  GlbBuffer buffer;
  std::string primitives;
  std::string material_list;
  std::vector<std::string> written_materials;
  for (const ObjGroup& group : groups) {
    std::string attributes =
        fmt::format(R"("POSITION":{})", buffer.add_vertex_data(group.positions, true));
    if (!group.normals.empty()) {
      attributes += fmt::format(R"(,"NORMAL":{})", buffer.add_vertex_data(group.normals));
    }
    if (!group.texcoords.empty()) {
      attributes += fmt::format(R"(,"TEXCOORD_0":{})", buffer.add_vertex_data(group.texcoords));
    }
    const std::size_t indices = buffer.add_indices(group.indices, group.positions.size());

    const std::string name = group.material.value_or("");
    std::size_t material = 0;
    // Materials are numbered by first use, and groups with the same name share one entry. Groups
    // without "usemtl" share the entry with the empty name.
    while (material < written_materials.size() && written_materials[material] != name) {
      ++material;
    }
    if (material == written_materials.size()) {
      written_materials.push_back(name);
      const auto found = materials.find(name);
      // A name the MTL does not define, or a missing MTL, gives the default material, so the
      // primitive still has a valid index.
      const MtlMaterial properties = found != materials.end() ? found->second : MtlMaterial{};
      // An alpha below 1 turns on blending and also makes the surface double-sided.
      const bool blend = properties.alpha < 1.0f;
      if (material > 0) material_list += ',';
      material_list += R"({"pbrMetallicRoughness":{)";
      if (texture && !group.texcoords.empty()) material_list += R"("baseColorTexture":{"index":0},)";
      material_list += R"("baseColorFactor":[)";
      append_floats(material_list,
                    {properties.color[0], properties.color[1], properties.color[2], properties.alpha});
      material_list += fmt::format(
          R"(],"metallicFactor":0.0,"roughnessFactor":1.0}},"alphaMode":"{}","doubleSided":{}}})",
          blend ? "BLEND" : "OPAQUE", blend);
    }

    if (!primitives.empty()) primitives += ',';
    primitives += fmt::format(R"({{"attributes":{{{}}},"indices":{},"material":{},"mode":4}})",
                              attributes, indices, material);
  }

  // Starts with a comma when filled, because it is appended directly after the materials array.
  // Without a texture it stays empty and the three keys are left out.
  std::string images;
  if (texture) {
    const std::size_t start = buffer.begin_block();
    buffer.put_bytes(texture->data);
    images = fmt::format(R"(,"images":[{{"bufferView":{},"mimeType":)", buffer.add_view(start, 0, 0));
    common::AppendJsonString(images, texture->mime_type);
    images +=
        R"(}],"textures":[{"sampler":0,"source":0}],"samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}])";
  }
  buffer.finish();

  std::string node = R"("mesh":0)";
  if (translation) {
    node += fmt::format(R"(,"translation":[{},{},{}])",
                        common::FormatPlainDecimal((*translation)[0]),
                        common::FormatPlainDecimal((*translation)[1]),
                        common::FormatPlainDecimal((*translation)[2]));
  }
  const std::string json = fmt::format(
      R"({{"asset":{{"version":"2.0","generator":"Corvane obj2gltf"}},"scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{{}}}],"meshes":[{{"primitives":[{}]}}],"accessors":[{}],"bufferViews":[{}],"buffers":[{{"byteLength":{}}}],"materials":[{}]{}}})",
      node, primitives, buffer.accessors(), buffer.views(), buffer.bytes().size(), material_list, images);
  return glb2tiles::glb_file_bytes(json, buffer.bytes());
}

std::expected<fs::path, IoError> convert_obj_to_glb(
    const fs::path& obj, const std::optional<fs::path>& mtl,
    const std::optional<fs::path>& texture,
    const std::optional<std::array<double, 3>>& translation) {
  auto text = read_text(obj, "OBJ file");
  if (!text) return std::unexpected(std::move(text.error()));
  // The content holds its own copies of names and numbers, so the text can be released right after
  // this to keep peak memory down.
  auto content = parse_obj(*text, obj.parent_path());
  if (!content) return std::unexpected(std::move(content.error()));
  *text = std::string();

  MtlMaterials materials;
  // An MTL given by the caller goes before the one the OBJ names. If it cannot be read, the
  // conversion goes on with default materials.
  if (const std::optional<fs::path> mtl_path = mtl ? mtl : content->mtl) {
    if (auto mtl_text = read_text(*mtl_path, "MTL file")) {
      materials = parse_mtl(*mtl_text, mtl_path->parent_path());
    }
  }

  std::optional<fs::path> texture_path = texture;
  // Without a texture from the caller, the first material in the container's order that names one
  // supplies the single image for the whole model.
  for (auto it = materials.begin(); !texture_path && it != materials.end(); ++it) {
    texture_path = it->second.texture;
  }
  std::optional<ObjTexture> image;
  // A texture that does not exist is left out without an error; one that exists but cannot be read
  // fails the conversion.
  if (texture_path && file_exists(*texture_path)) {
    auto bytes = glb2tiles::read_file_bytes(*texture_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    image = ObjTexture{std::move(*bytes), texture_mime_type(*texture_path)};
  }

  auto glb = build_glb(content->groups, materials, image, translation);
  if (!glb) return std::unexpected(std::move(glb.error()));
  fs::path glb_path = obj;
  // "mesh.obj" becomes "mesh.glb" in the same folder.
  glb_path.replace_extension("glb");
  if (auto written = glb2tiles::write_file_bytes(glb_path, *glb); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return glb_path;
}

}  // namespace corvane::obj2gltf
