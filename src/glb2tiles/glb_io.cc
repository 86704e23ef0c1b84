/*
 * Reads GLB files into a GlbMesh and writes such meshes back. Reading goes from file bytes to the
 * JSON and BIN chunks, then through accessors and buffer views to the vertex, index and image
 * data, with ranges checked on the way. Writing runs the other way: GlbBuffer gathers the binary
 * blocks together with the JSON text of their views and accessors, write_glb puts the document
 * around them, and glb_file_bytes frames both chunks. The order of calls on a GlbBuffer matters:
 * begin a block, append its bytes, add its view, then the accessor on that view. Failures travel
 * as IoError values.
 */
#include "src/glb2tiles/glb_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"

namespace corvane::glb2tiles {
namespace {

using nlohmann::json;

// The types are compared as little-endian numbers, so the first letter is the lowest byte: 'J' is
// 0x4A.
constexpr std::uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kChunkBin = 0x004E4942;   // "BIN\0"

// Assembles the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of `bytes` matters. Going through unsigned char keeps bytes above 127 from being
// sign-extended: 01 02 00 00 gives 513.
std::uint32_t load_u32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::uint16_t load_u16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

float load_f32(const char* bytes) {
  const std::uint32_t bits = load_u32(bytes);
  float value;
  // Copying the bits is the defined way to view an integer as a float; a pointer cast would break
  // the aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}

void append_f32(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  append_u32(out, bits);
}

IoError invalid(std::string message) { return IoError::InvalidData(std::move(message)); }

// Reads errno, so call it straight after the failed system call, before another call can change
// it.
IoError system_error() { return IoError::FromSystem(std::error_code(errno, std::system_category())); }

// The member `key` of `object` when it is a non-negative integer.
std::optional<std::uint64_t> whole_number(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // The parser stores integers without a minus sign as unsigned, so -1, 4.0 and "4" all count as
  // absent here, and callers that use value_or fall back to their default for them.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One resolved buffer view: its bytes inside the BIN chunk and its stride
// (0 when it has none).
struct View {
  // Borrowed from the file's bytes, which must outlive the view.
  std::string_view bytes;
  std::uint64_t stride = 0;
};

std::expected<View, IoError> resolve_view(const json& doc, std::uint64_t index,
                                          std::string_view bin) {
  const auto views = doc.find("bufferViews");
  // The range check has to come before the indexing below, because operator[] on a const array
  // does not check.
  if (views == doc.end() || !views->is_array() || index >= views->size()) {
    return std::unexpected(invalid("BufferView out of range"));
  }
  const json& view = (*views)[index];
  const std::uint64_t offset = whole_number(view, "byteOffset").value_or(0);
  const auto length = whole_number(view, "byteLength");
  if (!length) return std::unexpected(invalid("Missing byteLength"));
  // The length is compared with what is left after the offset, since offset + length could wrap
  // around. In a chunk of 100 bytes, offset 90 with length 20 fails because 20 > 10.
  if (offset > bin.size() || *length > bin.size() - offset) {
    return std::unexpected(invalid("BufferView extends past binary chunk"));
  }
  return View{bin.substr(offset, *length), whole_number(view, "byteStride").value_or(0)};
}

// An accessor's view, its byte offset inside the view and its count.
struct AccessorData {
  // Points into the parsed document, which must stay alive and unchanged while this is used.
  const json* accessor;
  View view;
  std::uint64_t offset;
  std::uint64_t count;
};

std::expected<AccessorData, IoError> open_accessor(const json& doc, std::uint64_t index,
                                                   std::string_view bin) {
  const auto accessors = doc.find("accessors");
  if (accessors == doc.end() || !accessors->is_array() || index >= accessors->size()) {
    return std::unexpected(invalid("Accessor out of range"));
  }
  const json& accessor = (*accessors)[index];
  const auto view_index = whole_number(accessor, "bufferView");
  if (!view_index) return std::unexpected(invalid("Missing bufferView"));
  auto view = resolve_view(doc, *view_index, bin);
  if (!view) return std::unexpected(std::move(view.error()));
  // A missing count becomes 0, so such an accessor yields no elements rather than an error.
  return AccessorData{&accessor, *view, whole_number(accessor, "byteOffset").value_or(0),
                      whole_number(accessor, "count").value_or(0)};
}

// Calls `read(bytes)` for each element of `size` bytes that lies whole inside
// the view, at most `count` of them, `stride` bytes apart.
template <typename Read>
void for_each_element(const AccessorData& data, std::uint64_t size, std::uint64_t stride,
                      Read read) {
  const std::uint64_t length = data.view.bytes.size();
  std::uint64_t offset = data.offset;
  for (std::uint64_t i = 0; i < data.count; ++i) {
    // Ends early when the view is too short for the count: with 12-byte elements packed in 48
    // bytes, a count of 5 gives four calls, as offset 48 leaves no room. The first test keeps the
    // subtraction from wrapping.
    if (offset > length || length - offset < size) return;
    read(data.view.bytes.data() + offset);
    // A huge stride could otherwise wrap the offset back to the start of the view.
    if (stride > std::numeric_limits<std::uint64_t>::max() - offset) return;
    offset += stride;
  }
}

// Appends the float elements of an attribute accessor to `out`.
template <std::size_t N>
std::expected<void, IoError> read_attribute(const json& doc, std::uint64_t index,
                                            std::string_view bin,
                                            std::vector<std::array<float, N>>& out) {
  auto data = open_accessor(doc, index, bin);
  if (!data) return std::unexpected(std::move(data.error()));
  const std::uint64_t size = 4 * N;
  // Without a stride of its own the view is tightly packed, so elements follow each other at their
  // own size.
  const std::uint64_t stride = data->view.stride != 0 ? data->view.stride : size;
  for_each_element(*data, size, stride, [&](const char* bytes) {
    std::array<float, N> element;
    for (std::size_t k = 0; k < N; ++k) element[k] = load_f32(bytes + 4 * k);
    out.push_back(element);
  });
  return {};
}

// Appends the indices of an index accessor, each plus `base`, to `out`.
std::expected<void, IoError> read_indices(const json& doc, std::uint64_t index,
                                          std::string_view bin, std::uint32_t base,
                                          std::vector<std::uint32_t>& out) {
  auto data = open_accessor(doc, index, bin);
  if (!data) return std::unexpected(std::move(data.error()));
  // A missing type becomes 0 and is refused by the default branch below.
  const std::uint64_t type = whole_number(*data->accessor, "componentType").value_or(0);
  std::uint64_t size;
  switch (type) {
    // The glTF codes for unsigned integers of 32, 16 and 8 bits.
    case 5125: size = 4; break;
    case 5123: size = 2; break;
    case 5121: size = 1; break;
    default: return std::unexpected(invalid(fmt::format("Unsupported index componentType {}", type)));
  }
  for_each_element(*data, size, size, [&](const char* bytes) {
    const std::uint32_t value = size == 4   ? load_u32(bytes)
                                : size == 2 ? load_u16(bytes)
                                            : static_cast<unsigned char>(*bytes);
    // Indices count from the start of their own primitive; after 4 vertices from an earlier one,
    // index 0 becomes 4.
    out.push_back(value + base);
  });
  return {};
}

// Appends the vertices and triangles of one primitive to `mesh`.
std::expected<void, IoError> read_primitive(const json& doc, const json& primitive,
                                            std::string_view bin, GlbMesh& mesh) {
  if (!primitive.is_object()) return {};
  // Must be taken before POSITION is read, as that grows the list which the base is counted from.
  const auto base = static_cast<std::uint32_t>(mesh.positions.size());
  const auto attributes = primitive.find("attributes");
  if (attributes != primitive.end()) {
    if (const auto index = whole_number(*attributes, "POSITION")) {
      if (auto read = read_attribute(doc, *index, bin, mesh.positions); !read) return read;
    }
    if (const auto index = whole_number(*attributes, "NORMAL")) {
      if (auto read = read_attribute(doc, *index, bin, mesh.normals); !read) return read;
    }
    if (const auto index = whole_number(*attributes, "TEXCOORD_0")) {
      if (auto read = read_attribute(doc, *index, bin, mesh.texcoords); !read) return read;
    }
  }
  if (const auto index = whole_number(primitive, "indices")) {
    return read_indices(doc, *index, bin, base, mesh.indices);
  }
  return {};
}

std::expected<GlbMesh, IoError> parse_glb(std::string_view file, std::string name) {
  // The file header takes 12 bytes, and the chunks start right behind it.
  if (file.size() <= 11) return std::unexpected(invalid("GLB too short"));
  if (file.substr(0, 4) != "glTF") return std::unexpected(invalid("Not a valid GLB file"));

  std::optional<std::string_view> json_chunk;
  std::string_view bin;
  std::size_t offset = 12;
  // Runs while a whole 8-byte chunk header is left; fewer trailing bytes are ignored.
  while (file.size() >= 8 && offset <= file.size() - 8) {
    const std::uint32_t length = load_u32(file.data() + offset);
    const std::uint32_t type = load_u32(file.data() + offset + 4);
    const std::size_t start = offset + 8;
    // A chunk that claims more than the file holds is cut at the end of the file. As `end` is at
    // least `start`, the offset moves on by 8 or more each time, so even chunks of length 0 cannot
    // stall the loop.
    const std::size_t end = std::min<std::size_t>(start + length, file.size());
    const std::string_view data = file.substr(start, end - start);
    // If a type occurs more than once, the last chunk wins.
    if (type == kChunkJson) json_chunk = data;
    if (type == kChunkBin) bin = data;
    offset = end;
  }
  if (!json_chunk) return std::unexpected(invalid("GLB missing JSON chunk"));

  json doc;
  try {
    // Malformed JSON, an empty chunk included, throws here and is turned into an IoError like
    // other bad data.
    doc = json::parse(json_chunk->begin(), json_chunk->end());
  } catch (const json::exception& error) {
    return std::unexpected(invalid(error.what()));
  }

  GlbMesh mesh;
  mesh.name = std::move(name);

  if (const auto images = doc.find("images"); images != doc.end() && images->is_array()) {
    for (const json& image : *images) {
      const auto view_index = whole_number(image, "bufferView");
      if (!view_index) continue;
      auto view = resolve_view(doc, *view_index, bin);
      // An image that cannot be resolved is left out, whereas a bad accessor in the geometry
      // refuses the whole file.
      if (!view) continue;
      const auto mime = image.find("mimeType");
      // The image bytes are copied, because `file` belongs to the caller and may be gone when the
      // mesh is used.
      mesh.images.push_back(GlbImage{
          std::string(view->bytes),
          mime != image.end() && mime->is_string() ? mime->get<std::string>() : "image/png"});
    }
  }

  const auto meshes = doc.find("meshes");
  if (!doc.is_object() || meshes == doc.end() || !meshes->is_array()) {
    return std::unexpected(invalid("No meshes in GLB"));
  }
  // The primitives of all meshes are joined into one vertex list and one index list. Nodes are not
  // read, so positions are taken as stored.
  for (const json& source : *meshes) {
    if (!source.is_object()) continue;
    const auto primitives = source.find("primitives");
    if (primitives == source.end() || !primitives->is_array()) continue;
    for (const json& primitive : *primitives) {
      if (auto read = read_primitive(doc, primitive, bin, mesh); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
  }

  // Normals and texture coordinates run parallel to the positions, so a list of another length
  // cannot be matched up. If two primitives have 4 vertices each and one lacks normals, there are
  // 4 normals for 8 positions and they are dropped.
  if (!mesh.normals.empty() && mesh.normals.size() != mesh.positions.size()) mesh.normals.clear();
  if (!mesh.texcoords.empty() && mesh.texcoords.size() != mesh.positions.size()) {
    mesh.texcoords.clear();
  }
  // The splitter and the writer index the vertex lists with these.
  for (const std::uint32_t index : mesh.indices) {
    if (index >= mesh.positions.size()) {
      return std::unexpected(invalid(
          fmt::format("Index {} out of range for {} vertices", index, mesh.positions.size())));
    }
  }
  return mesh;
}

}  // namespace

// Writes the shortest plain decimal that reads back as the same float, without an exponent, and
// adds ".0" to whole numbers: 3 gives 3.0, 0.5 stays 0.5. The value must be finite, as infinity
// and NaN have no JSON form; write_glb refuses such positions beforehand.
void append_glb_float(std::string& out, float value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void append_u32(std::string& out, std::uint32_t value) {
  // The cast keeps the low eight bits of each shifted value, so the lowest byte goes out first.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// Rounds the size up to a multiple of 4 with zero bytes: 5 becomes 8, and 8 stays 8.
void pad_to_four(std::string& buffer) { buffer.resize((buffer.size() + 3) / 4 * 4, '\0'); }

// Pads first and then returns the offset, so the padding belongs to no view. Keep the result and
// pass it to add_view once the block's bytes are in.
std::size_t GlbBuffer::begin_block() {
  pad_to_four(bytes_);
  return bytes_.size();
}

void GlbBuffer::put_f32(float value) { append_f32(bytes_, value); }

// The view covers everything appended since `start`, so call this after the block is complete and
// before the next one begins. A stride or target of 0 is left out of the JSON. The result is the
// view's index in the document, in order of calls.
std::size_t GlbBuffer::add_view(std::size_t start, int stride, int target) {
  if (view_count_ > 0) views_ += ',';
  views_ += fmt::format(R"({{"buffer":0,"byteOffset":{},"byteLength":{})", start,
                        bytes_.size() - start);
  if (stride != 0) views_ += fmt::format(R"(,"byteStride":{})", stride);
  if (target != 0) views_ += fmt::format(R"(,"target":{})", target);
  views_ += '}';
  return view_count_++;
}

// The accessor starts at byte 0 of its view, so each block of data needs a view of its own. `min`
// and `max` may be null and are then left out.
std::size_t GlbBuffer::add_accessor(std::size_t view, int component_type, std::size_t count,
                                    std::string_view type, const std::array<float, 3>* min,
                                    const std::array<float, 3>* max) {
  if (accessor_count_ > 0) accessors_ += ',';
  accessors_ += fmt::format(
      R"({{"bufferView":{},"byteOffset":0,"componentType":{},"count":{},"type":"{}")", view,
      component_type, count, type);
  for (const auto& [key, values] : {std::pair{"min", min}, std::pair{"max", max}}) {
    if (values == nullptr) continue;
    accessors_ += fmt::format(R"(,"{}":[)", key);
    for (std::size_t k = 0; k < values->size(); ++k) {
      if (k > 0) accessors_ += ',';
      append_glb_float(accessors_, (*values)[k]);
    }
    accessors_ += ']';
  }
  accessors_ += '}';
  return accessor_count_++;
}

std::size_t GlbBuffer::add_indices(const std::vector<std::uint32_t>& indices,
                                   std::size_t vertex_count) {
  const std::size_t start = begin_block();
  // Up to 65534 vertices the largest index is 65533, which fits 16 bits and stays clear of 65535,
  // a value glTF reserves. This relies on the indices being below vertex_count; the cast would cut
  // larger ones.
  const bool short_indices = vertex_count <= 65534;
  bytes_.reserve(bytes_.size() + indices.size() * (short_indices ? 2 : 4));
  for (const std::uint32_t index : indices) {
    if (short_indices) {
      append_u16(bytes_, static_cast<std::uint16_t>(index));
    } else {
      append_u32(bytes_, index);
    }
  }
  // The inner call runs first, after the index bytes are in, so the view's length is right and its
  // number is known to the accessor.
  return add_accessor(add_view(start, 0, 34963), short_indices ? 5123 : 5125, indices.size(),
                      "SCALAR");
}

std::expected<std::string, IoError> glb_file_bytes(std::string_view json, std::string_view buffer) {
  const std::uint64_t json_length = (json.size() + 3) / 4 * 4;
  // The 28 bytes are the 12-byte file header and two 8-byte chunk headers. JSON of 10 bytes is
  // padded to 12, and with a buffer of 8 bytes the total is 48. The buffer is not padded here, so
  // it must already be a multiple of 4 long.
  const std::uint64_t total = 28 + json_length + buffer.size();
  // The format stores lengths in 32 bits. As the total is the largest of them, this one check also
  // covers the casts of the two chunk lengths.
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid("GLB would exceed 4 GiB"));
  }
  std::string out;
  out.reserve(total);
  out += "glTF";
  append_u32(out, 2);
  append_u32(out, static_cast<std::uint32_t>(total));
  append_u32(out, static_cast<std::uint32_t>(json_length));
  append_u32(out, kChunkJson);
  out += json;
  // JSON is padded with blanks, which a parser skips; 20 is the offset at which the JSON text
  // begins.
  out.resize(20 + json_length, ' ');
  append_u32(out, static_cast<std::uint32_t>(buffer.size()));
  append_u32(out, kChunkBin);
  out += buffer;
  return out;
}

std::expected<void, IoError> write_file_bytes(const std::filesystem::path& path,
                                              std::string_view bytes) {
  // An existing file is emptied at once, so a failure further on leaves a partial file behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; EINTR
    // means that nothing was taken and the call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      IoError error = system_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so the result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(system_error());
  return {};
}

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error());
  std::string bytes;
  struct stat info;
  // The size is just a hint for reserving memory; if it is missing or 0, the loop below still
  // reads until the end of the file.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = system_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<GlbMesh, IoError> read_glb(const std::filesystem::path& path) {
  auto file = read_file_bytes(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The stem becomes the mesh's name, from which the tiles are named. It is made valid UTF-8
  // because a file name may hold any bytes while JSON text may not.
  return parse_glb(*file, common::ToValidUtf8Lossy(path.stem().string()));
}

std::expected<void, IoError> write_glb(const GlbMesh& mesh, const std::filesystem::path& path) {
  const std::size_t vertex_count = mesh.positions.size();
  // A list that does not match the vertex count is left out of the file instead of failing the
  // write.
  const bool with_normals = !mesh.normals.empty() && mesh.normals.size() == vertex_count;
  const bool with_texcoords = !mesh.texcoords.empty() && mesh.texcoords.size() == vertex_count;
  const bool textured = with_texcoords && !mesh.images.empty();

  // Checked before the output is opened, so a refused mesh leaves an existing file at `path`
  // untouched.
  for (std::size_t i = 0; i < vertex_count; ++i) {
    const auto& p = mesh.positions[i];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      return std::unexpected(
          invalid(fmt::format("Vertex {} has a position that is not finite", i)));
    }
  }
  // glTF is y-up: (x, y, z) is stored as (x, z, -y).
  auto y_up = [](const std::vector<std::array<float, 3>>& values) {
    std::vector<std::array<float, 3>> out;
    out.reserve(values.size());
    // For example (1, 2, 3) becomes (1, 3, -2). Normals go through the same turn so that they
    // still fit the surface.
    for (const auto& v : values) out.push_back({v[0], v[2], -v[1]});
    return out;
  };

  GlbBuffer buffer;
  std::string attributes =
      fmt::format(R"("POSITION":{})", buffer.add_vertex_data(y_up(mesh.positions), true));
  if (with_normals) {
    attributes += fmt::format(R"(,"NORMAL":{})", buffer.add_vertex_data(y_up(mesh.normals)));
  }
  if (with_texcoords) {
    attributes += fmt::format(R"(,"TEXCOORD_0":{})", buffer.add_vertex_data(mesh.texcoords));
  }
  const std::size_t index_accessor = buffer.add_indices(mesh.indices, vertex_count);

  std::string images;
  if (textured) {
    images = R"(,"images":[)";
    for (std::size_t i = 0; i < mesh.images.size(); ++i) {
      const std::size_t start = buffer.begin_block();
      // Each image gets a block and a view of its own; the view's number goes straight into the
      // image's JSON entry.
      buffer.put_bytes(mesh.images[i].data);
      if (i > 0) images += ',';
      images += fmt::format(R"({{"bufferView":{},"mimeType":)", buffer.add_view(start, 0, 0));
      // The type may come from a source file, so it is escaped as a JSON string rather than pasted
      // in.
      common::AppendJsonString(images, mesh.images[i].mime_type);
      images += '}';
    }
    images += R"(],"textures":[)";
    for (std::size_t i = 0; i < mesh.images.size(); ++i) {
      if (i > 0) images += ',';
      // Texture i shows image i through the one shared sampler. The material below refers to
      // texture 0, so further images are carried along but not drawn by it.
      images += fmt::format(R"({{"sampler":0,"source":{}}})", i);
    }
    images += R"(],"samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}])";
  }
  // Comes after the last block and before the size is put into the JSON, since the byteLength
  // there must match the chunk written below.
  buffer.finish();

  // Without a texture the surface gets a light grey; with one the base colour is white, which
  // leaves the image's colours unchanged.
  const std::string_view material =
      textured
          ? R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0},"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"doubleSided":true})"
          : R"({"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"doubleSided":true})";
  // Doubled braces stand for single ones in fmt. `images` comes last and brings its own leading
  // comma, so when empty it leaves the document valid.
  const std::string json = fmt::format(
      R"({{"asset":{{"version":"2.0","generator":"Corvane glb2tiles"}},"scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{"mesh":0}}],"meshes":[{{"primitives":[{{"attributes":{{{}}},"indices":{},"material":0,"mode":4}}]}}],"accessors":[{}],"bufferViews":[{}],"buffers":[{{"byteLength":{}}}],"materials":[{}]{}}})",
      attributes, index_accessor, buffer.accessors(), buffer.views(), buffer.bytes().size(),
      material, images);

  auto bytes = glb_file_bytes(json, buffer.bytes());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_file_bytes(path, *bytes);
}

}  // namespace corvane::glb2tiles
