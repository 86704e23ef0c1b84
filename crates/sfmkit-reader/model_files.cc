/*
 * Parses cameras, images and 3D points from a text or a binary stream into vectors in file order.
 * ReadCameras, ReadImages and ReadPoints3d each wrap the stream in an Input, which supplies whole
 * lines to the text parsers and exact byte counts to the binary ones. The first read or parse
 * error is returned in place of the records already read. Nothing here checks for duplicate ids or
 * resolves the ids by which records refer to each other.
 */
#include "crates/sfmkit-reader/model_files.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "crates/marrel-vfs/vfs.h"
#include "crates/sfmkit-reader/parse_field.h"
#include "platform/log/log.h"

namespace marrel::sfmkit_reader {
namespace {

// An entry's position must equal the numeric value of its model, since ModelInfoById and ModelInfo
// index the table directly: id 1 must find PINHOLE. A new row also needs the upper bound in
// ModelInfoById raised.
constexpr CameraModelInfo kModels[] = {
    {CameraModel::kSimplePinhole, "SIMPLE_PINHOLE", 3, 0, 0, 1},
    {CameraModel::kPinhole, "PINHOLE", 4, 0, 1, 2},
    {CameraModel::kSimpleRadial, "SIMPLE_RADIAL", 4, 0, 0, 1},
    {CameraModel::kRadial, "RADIAL", 5, 0, 0, 1},
    {CameraModel::kOpenCv, "OPENCV", 8, 0, 1, 2},
    {CameraModel::kFullOpenCv, "FULL_OPENCV", 12, 0, 1, 2},
    {CameraModel::kFov, "FOV", 5, 0, 1, 2},
    {CameraModel::kSphereCamera, "SPHERE_CAMERA", 3, 0, 0, 1},
    {CameraModel::kOpenCvDrone, "OPENCV_DRONE", 9, 0, 1, 2},
    {CameraModel::kOpenCvFrame, "OPENCV_FRAME", 10, 0, 1, 2},
    {CameraModel::kRadialExtended, "RADIAL_EXTENDED", 6, 0, 0, 1},
    {CameraModel::kFrameBrown, "FRAME_BROWN", 8, 0, 0, 1},
    {CameraModel::kFrameBrownFull, "FRAME_BROWN_FULL", 9, 0, 0, 1},
    {CameraModel::kScaramuzza, "SCARAMUZZA", 9, 0, 0, 1},
};

IoError Eof(std::string message = "unexpected end of file") {
  return IoError(IoError::Kind::kUnexpectedEof, std::move(message));
}

// A buffered view of a stream: whole lines or exact byte counts.
class Input {
 public:
  explicit Input(ByteReader& stream) : stream_(stream), buffer_(65536) {}

  // The next line without its LF (and one CR before it); false at the end.
  IoResult<bool> Line(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
      if (pos_ == len_) {
        auto filled = Fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) break;
      }
      // At least one byte belongs to this line, so a last line without LF is still returned. After
      // a final LF the next call finds nothing and reports the end: "a\nb" and "a\nb\n" both give
      // "a", "b", end.
      any = true;
      const auto* start = buffer_.data() + pos_;
      const auto* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', len_ - pos_));
      if (lf) {
        line.append(reinterpret_cast<const char*>(start), lf - start);
        pos_ += (lf - start) + 1;
        // The CR is removed from the joined line, so a CR and LF that fall on either side of a
        // refill are still handled.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return CheckText(line);
      }
      line.append(reinterpret_cast<const char*>(start), len_ - pos_);
      pos_ = len_;
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return CheckText(line);
  }

  // Copies piece by piece across refills. If the stream ends inside the value, the bytes copied so
  // far stay in `into`, so callers must not use it after an error.
  IoResult<void> Exact(void* into, size_t size) {
    auto* out = static_cast<uint8_t*>(into);
    while (size > 0) {
      if (pos_ == len_) {
        auto filled = Fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) return std::unexpected(Eof());
      }
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, n);
      pos_ += n;
      out += n;
      size -= n;
    }
    return {};
  }

  // One byte; none at the end.
  IoResult<std::optional<uint8_t>> Byte() {
    if (pos_ == len_) {
      auto filled = Fill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return std::optional<uint8_t>();
    }
    return std::optional<uint8_t>(buffer_[pos_++]);
  }

  // The bytes are copied as they lie in the file, so T must be a trivially copyable type with the
  // file's size and layout.
  template <typename T>
  IoResult<T> Value() {
    T value;
    auto ok = Exact(&value, sizeof(T));  // little-endian host
    if (!ok) return std::unexpected(ok.error());
    return value;
  }

 private:
  // Overwrites the buffer, so it may be called only when every buffered byte has been consumed. A
  // read of zero bytes counts as the end of the stream.
  IoResult<bool> Fill() {
    auto n = stream_.Read(buffer_);
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    len_ = *n;
    return len_ > 0;
  }
  static IoResult<bool> CheckText(const std::string& line) {
    if (auto problem = vfs::Utf8Problem(line)) return std::unexpected(InvalidDataError(*problem));
    return true;
  }

  ByteReader& stream_;
  std::vector<uint8_t> buffer_;
  // Bytes from pos_ up to len_ are read but not yet handed out; pos_ == len_ means that a refill
  // is due.
  size_t pos_ = 0, len_ = 0;
};

bool IsTokenSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The views point into the text behind `line` and become invalid when the caller reads the next
// line into the same string. Runs of separators yield no empty tokens, so a blank line gives an
// empty list.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsTokenSeparator(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsTokenSeparator(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsComment(std::string_view line) { return !line.empty() && line[0] == '#'; }

// Prefixes an error's message, keeping its kind.
IoError Wrapped(const IoError& inner, std::string prefix) {
  return IoError(inner.kind(), prefix + inner.message());
}

// Expands to several statements that return the error from the enclosing function, so it must not
// be the unbraced body of an if or loop. It also declares var_result, so a name can be used once
// per scope.
#define TRY_ASSIGN(var, expr)                                   \
  auto var##_result = (expr);                                   \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

IoResult<std::vector<Camera>> ReadCamerasText(Input& in) {
  std::vector<Camera> cameras;
  std::string line;
  // Counts comments and blank lines too, so the number in a message matches the line in the file.
  for (uint64_t line_no = 1;; ++line_no) {
    TRY_ASSIGN(more, in.Line(line));
    if (!more) break;
    if (IsComment(line)) continue;
    const auto tokens = Tokens(line);
    if (tokens.empty()) continue;
    if (tokens.size() < 4) {
      return std::unexpected(InvalidDataError(fmt::format(
          "cameras.txt line {}: expected at least 4 fields (id, model, width, height), got {}",
          line_no, tokens.size())));
    }
    const std::string at = fmt::format("cameras.txt line {}: ", line_no);
    Camera camera;
    auto id = ParseField<int32_t>(tokens[0]);
    if (!id) return std::unexpected(Wrapped(id.error(), at));
    camera.id = *id;
    const CameraModelInfo* info = ModelInfoByName(tokens[1]);
    if (!info) {
      return std::unexpected(
          InvalidDataError(fmt::format("{}unknown camera model {}", at, QuoteField(tokens[1]))));
    }
    camera.model = info->model;
    auto width = ParseField<uint64_t>(tokens[2]);
    if (!width) return std::unexpected(Wrapped(width.error(), at));
    auto height = ParseField<uint64_t>(tokens[3]);
    if (!height) return std::unexpected(Wrapped(height.error(), at));
    camera.width = *width;
    camera.height = *height;
    const std::string at_camera = fmt::format("cameras.txt line {} (camera id {}): ", line_no, camera.id);
    for (size_t i = 4; i < tokens.size(); ++i) {
      auto param = ParseParam(tokens[i]);
      if (!param) return std::unexpected(Wrapped(param.error(), at_camera));
      camera.params.push_back(*param);
    }
    if (camera.params.size() != info->num_params) {
      return std::unexpected(InvalidDataError(
          fmt::format("{}got {} params, expected {} for model {}", at_camera, camera.params.size(),
                      info->num_params, QuoteField(tokens[1]))));
    }
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

IoResult<std::vector<Camera>> ReadCamerasBinary(Input& in) {
  std::vector<Camera> cameras;
  // The count is not used to reserve memory, so one larger than the data ends in an
  // unexpected-end-of-file error instead of a huge allocation.
  TRY_ASSIGN(count, in.Value<uint64_t>());
  for (uint64_t i = 0; i < count; ++i) {
    Camera camera;
    TRY_ASSIGN(id, in.Value<int32_t>());
    TRY_ASSIGN(model_id, in.Value<int32_t>());
    TRY_ASSIGN(width, in.Value<uint64_t>());
    TRY_ASSIGN(height, in.Value<uint64_t>());
    // The model decides how many doubles follow, so with an unknown id the start of the next
    // record cannot be found and the parse has to stop. Four parameters make a record of 24 + 32 =
    // 56 bytes.
    const CameraModelInfo* info = ModelInfoById(model_id);
    if (!info) {
      return std::unexpected(InvalidDataError(
          fmt::format("camera id {}: unknown camera model id {}", id, model_id)));
    }
    camera.id = id;
    camera.model = info->model;
    camera.width = width;
    camera.height = height;
    for (size_t k = 0; k < info->num_params; ++k) {
      TRY_ASSIGN(param, in.Value<double>());
      camera.params.push_back(param);
    }
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

IoResult<std::vector<Image>> ReadImagesText(Input& in, bool with_points2d) {
  std::vector<Image> images;
  std::string line;
  while (true) {
    TRY_ASSIGN(more, in.Line(line));
    if (!more) break;
    if (line.empty() || IsComment(line)) continue;
    const auto tokens = Tokens(line);
    // The token count alone tells the two kinds of line apart: 10 means an image, a multiple of 3
    // means points. The two never overlap, as 10 leaves a remainder of 1.
    if (tokens.size() == 10) {
      Image image;
      TRY_ASSIGN(id, ParseField<int32_t>(tokens[0]));
      std::array<float, 7> pose{};
      for (size_t k = 0; k < 7; ++k) {
        TRY_ASSIGN(v, ParseField<float>(tokens[1 + k]));
        pose[k] = v;
      }
      TRY_ASSIGN(camera_id, ParseField<int32_t>(tokens[8]));
      image.id = id;
      // The first of the four rotation values in the file goes last here: 1 0 0 0 becomes {0, 0,
      // 0, 1}.
      image.rotation = {pose[1], pose[2], pose[3], pose[0]};
      image.translation = {pose[4], pose[5], pose[6]};
      image.camera_id = camera_id;
      image.name = std::string(tokens[9]);
      // Set at once, so an image with no points line has an empty list, unlike an image read
      // without points.
      if (with_points2d) image.points2d.emplace();
      images.push_back(std::move(image));
      continue;
    }
    if (tokens.size() % 3 != 0) {
      return std::unexpected(InvalidDataError(fmt::format(
          "Invalid line: expected 10 elements (image) or 3*k elements (points), got {}",
          tokens.size())));
    }
    if (!with_points2d) continue;
    if (images.empty()) return std::unexpected(InvalidDataError("Points line found before any image"));
    // Every image has points2d here because with_points2d is true. The points go to the latest
    // image, and a second points line is appended to the same lists.
    Points2D& points = *images.back().points2d;
    for (size_t k = 0; k < tokens.size(); k += 3) {
      TRY_ASSIGN(x, ParseField<float>(tokens[k]));
      TRY_ASSIGN(y, ParseField<float>(tokens[k + 1]));
      TRY_ASSIGN(point_id, ParseField<int64_t>(tokens[k + 2]));
      points.xys.push_back({x, y});
      points.point3d_ids.push_back(point_id);
    }
  }
  return images;
}

IoResult<std::vector<Image>> ReadImagesBinary(Input& in, bool with_points2d) {
  std::vector<Image> images;
  TRY_ASSIGN(count, in.Value<uint64_t>());
  for (uint64_t i = 0; i < count; ++i) {
    Image image;
    TRY_ASSIGN(id, in.Value<int32_t>());
    std::array<double, 7> pose{};
    for (double& v : pose) {
      TRY_ASSIGN(value, in.Value<double>());
      v = value;
    }
    TRY_ASSIGN(camera_id, in.Value<int32_t>());
    image.id = id;
    image.rotation = {static_cast<float>(pose[1]), static_cast<float>(pose[2]),
                      static_cast<float>(pose[3]), static_cast<float>(pose[0])};
    image.translation = {static_cast<float>(pose[4]), static_cast<float>(pose[5]),
                         static_cast<float>(pose[6])};
    image.camera_id = camera_id;
    // The name has no length prefix, so it is read up to a zero byte, which is not kept. A stream
    // that ends before that byte is an error rather than a shorter name.
    while (true) {
      TRY_ASSIGN(byte, in.Byte());
      if (!byte) return std::unexpected(Eof("image name was not null-terminated (truncated images file?)"));
      if (*byte == 0) break;
      image.name += static_cast<char>(*byte);
    }
    if (auto problem = vfs::Utf8Problem(image.name)) {
      return std::unexpected(InvalidDataError(*problem));
    }
    TRY_ASSIGN(num_points, in.Value<uint64_t>());
    if (with_points2d) image.points2d.emplace();
    // The points are read even when they are not wanted, because the next image starts right after
    // them: at 24 bytes each, 100 points take 2400 bytes.
    for (uint64_t k = 0; k < num_points; ++k) {
      TRY_ASSIGN(x, in.Value<double>());
      TRY_ASSIGN(y, in.Value<double>());
      TRY_ASSIGN(point_id, in.Value<int64_t>());
      if (with_points2d) {
        image.points2d->xys.push_back({static_cast<float>(x), static_cast<float>(y)});
        image.points2d->point3d_ids.push_back(point_id);
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

IoResult<std::vector<Point3D>> ReadPointsText(Input& in, bool with_tracks) {
  std::vector<Point3D> points;
  std::string line;
  while (true) {
    TRY_ASSIGN(more, in.Line(line));
    if (!more) break;
    if (IsComment(line)) continue;
    const auto tokens = Tokens(line);
    size_t next = 0;
    auto token = [&]() -> IoResult<std::string_view> {
      if (next >= tokens.size()) return std::unexpected(InvalidDataError("Missing element"));
      return tokens[next++];
    };
    Point3D point;
    {
      TRY_ASSIGN(t, token());
      TRY_ASSIGN(id, ParseField<int64_t>(t));
      point.id = id;
    }
    for (float& v : point.position) {
      TRY_ASSIGN(t, token());
      TRY_ASSIGN(value, ParseField<float>(t));
      v = value;
    }
    for (uint8_t& v : point.color) {
      TRY_ASSIGN(t, token());
      TRY_ASSIGN(value, ParseField<uint8_t>(t));
      v = value;
    }
    // The error value is read only together with the track; otherwise the rest of the line is
    // ignored.
    if (with_tracks) {
      TRY_ASSIGN(t, token());
      TRY_ASSIGN(error, ParseField<double>(t));
      point.error = error;
      Track track;
      // Pairs follow the first eight fields, so a line with two track entries has 12 tokens. With
      // an odd number left over, the second token() of the last pair finds no field and fails with
      // "Missing element".
      while (next < tokens.size()) {
        TRY_ASSIGN(ti, token());
        TRY_ASSIGN(image_id, ParseField<int32_t>(ti));
        TRY_ASSIGN(tp, token());
        TRY_ASSIGN(point2d_idx, ParseField<int32_t>(tp));
        track.image_ids.push_back(image_id);
        track.point2d_idxs.push_back(point2d_idx);
      }
      point.track = std::move(track);
    }
    if (point.id % 100000 == 0) platform::log::Info("sfmkit_reader", "Processed {} points", point.id);
    points.push_back(std::move(point));
  }
  return points;
}

IoResult<std::vector<Point3D>> ReadPointsBinary(Input& in, bool with_tracks) {
  std::vector<Point3D> points;
  TRY_ASSIGN(count, in.Value<uint64_t>());
  for (uint64_t i = 0; i < count; ++i) {
    Point3D point;
    TRY_ASSIGN(id, in.Value<int64_t>());
    point.id = id;
    for (float& v : point.position) {
      TRY_ASSIGN(value, in.Value<double>());
      v = static_cast<float>(value);
    }
    for (uint8_t& v : point.color) {
      TRY_ASSIGN(value, in.Value<uint8_t>());
      v = value;
    }
    TRY_ASSIGN(error, in.Value<double>());
    point.error = error;
    TRY_ASSIGN(length, in.Value<uint64_t>());
    if (with_tracks) point.track.emplace();
    // Track entries are consumed even when they are not wanted, to reach the next record. A record
    // takes 51 + 8 * length bytes, so 67 with two entries.
    for (uint64_t k = 0; k < length; ++k) {
      TRY_ASSIGN(image_id, in.Value<int32_t>());
      TRY_ASSIGN(point2d_idx, in.Value<int32_t>());
      if (with_tracks) {
        point.track->image_ids.push_back(image_id);
        point.track->point2d_idxs.push_back(point2d_idx);
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

#undef TRY_ASSIGN

}  // namespace

const CameraModelInfo* ModelInfoById(int32_t id) {
  // 13 is the last index of kModels. The id comes straight from the file as a signed number, so
  // negative values must be refused too.
  if (id < 0 || id > 13) return nullptr;
  return &kModels[id];
}

const CameraModelInfo& ModelInfo(CameraModel model) { return kModels[static_cast<int32_t>(model)]; }

const CameraModelInfo* ModelInfoByName(std::string_view name) {
  for (const auto& info : kModels) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Accepts what ParseField<double> accepts and also tokens that begin with "nan" in any letter case
// after an optional minus, so "-NaN(ind)" gives a NaN. The error quotes the token as passed, not
// the lowered copy.
IoResult<double> ParseParam(std::string_view token) {
  if (auto value = ParseField<double>(token)) return *value;
  std::string lower(token);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = lower;
  if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
  if (rest.starts_with("nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::unexpected(InvalidDataError(fmt::format("could not parse float {}", QuoteField(token))));
}

// Input reads ahead in blocks of up to 65536 bytes, so on return `stream` may stand past the last
// parsed record and callers should not go on reading from it. The same holds for ReadImages and
// ReadPoints3d.
IoResult<std::vector<Camera>> ReadCameras(ByteReader& stream, bool binary) {
  Input in(stream);
  return binary ? ReadCamerasBinary(in) : ReadCamerasText(in);
}

IoResult<std::vector<Image>> ReadImages(ByteReader& stream, bool binary, bool with_points2d) {
  Input in(stream);
  return binary ? ReadImagesBinary(in, with_points2d) : ReadImagesText(in, with_points2d);
}

IoResult<std::vector<Point3D>> ReadPoints3d(ByteReader& stream, bool binary, bool with_tracks) {
  Input in(stream);
  return binary ? ReadPointsBinary(in, with_tracks) : ReadPointsText(in, with_tracks);
}

}  // namespace marrel::sfmkit_reader
