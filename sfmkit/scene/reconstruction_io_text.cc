/*
 * Stores a reconstruction as five line-based text files and loads it back. Writers emit records in
 * ascending id order with enough digits to restore each double; readers pass every data line
 * through a line counter and a field splitter, so a failed number conversion can name file, line
 * and field. The stream functions do the work, and a macro adds forms that take a path. Reading
 * depends on order: cameras, and rigs and frames if present, must be loaded before images, and
 * images before points.
 */
#include "sfmkit/scene/reconstruction_io_text.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "sfmkit/scene/reconstruction_io_utils.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Seventeen significant digits are enough for any double to survive the trip through text
// unchanged. The price is output such as 0.050000000000000003 for 0.05.
constexpr int kPrecision = 17;

// Collects and sorts the keys, so that the output does not depend on the iteration order of the
// map and equal models give equal files.
template <typename Map>
std::vector<typename Map::key_type> SortedIds(const Map& map) {
  std::vector<typename Map::key_type> ids;
  ids.reserve(map.size());
  for (const auto& [id, value] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Writes w first and adds no space at the end, so callers place their own separators. The field
// order must stay the same as in Tokens::NextPose, and the digits follow the precision the caller
// has set on the stream.
void WritePose(std::ostream& stream, const Rigid3d& pose) {
  stream << pose.rotation.w() << " " << pose.rotation.x() << " " << pose.rotation.y() << " "
         << pose.rotation.z() << " " << pose.translation(0) << " " << pose.translation(1) << " "
         << pose.translation(2);
}

// Drops the final character (the space after the last field).
std::string WithoutLastChar(const std::string& line) {
  // An empty line stays empty, which is how an image without keypoints gets its blank second line.
  return line.empty() ? line : line.substr(0, line.size() - 1);
}

// The fields of one data line: each runs up to the next single space; a
// token asked for past the end is empty and fails its conversion. A failed
// conversion keeps the standard error type (invalid argument, out of range)
// and says where it happened, which field was expected and what stood there.
class Tokens {
 public:
  // Splits at every single space, so "1  2" yields "1", "" and "2", and the empty token fails when
  // converted to a number. An empty line yields one empty token, not none, so HasMore() is true
  // for it.
  Tokens(const std::string& line, std::string where) : where_(std::move(where)) {
    size_t start = 0;
    for (;;) {
      const size_t space = line.find(' ', start);
      if (space == std::string::npos) {
        tokens_.push_back(line.substr(start));
        break;
      }
      tokens_.push_back(line.substr(start, space - start));
      start = space + 1;
    }
  }

  bool HasMore() const { return pos_ < tokens_.size(); }
  // Past the end the position stays where it is, and each further call returns an empty string
  // again.
  std::string Next() { return pos_ < tokens_.size() ? tokens_[pos_++] : std::string(); }

  uint32_t NextU32(const char* field) { return ToU32(field, Next()); }
  uint64_t NextU64(const char* field) {
    return Convert(field, "an unsigned integer", Next(),
                   [](const std::string& token) { return std::stoull(token); });
  }
  // Signed, because the text format uses -1 as the POINT3D_ID of a keypoint without a 3D point.
  int64_t NextI64(const char* field) {
    return Convert(field, "an integer", Next(),
                   [](const std::string& token) { return std::stoll(token); });
  }
  int NextInt(const char* field) {
    return Convert(field, "an integer", Next(),
                   [](const std::string& token) { return std::stoi(token); });
  }
  double NextReal(const char* field) {
    return Convert(field, "a real number", Next(),
                   [](const std::string& token) { return std::stod(token); });
  }

  // A token already taken, converted as NextU32 would.
  uint32_t ToU32(const char* field, const std::string& token) const {
    return Convert(field, "an unsigned 32-bit integer", token, [](const std::string& text) {
      // Parsing goes through 64 bits and the range is then tested here, so 4294967296 is rejected
      // on every platform, whatever the width of unsigned long. A "-1" wraps to the largest 64-bit
      // value and is rejected by the same test.
      const unsigned long long value = std::stoull(text);
      if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul");
      return static_cast<uint32_t>(value);
    });
  }

  Rigid3d NextPose() {
    Rigid3d pose;
    // The four parts are read in separate statements because C++ does not fix the order in which
    // constructor arguments are evaluated; nested calls could swap the fields. The quaternion is
    // kept as read, without normalisation.
    const double qw = NextReal("QW");
    const double qx = NextReal("QX");
    const double qy = NextReal("QY");
    const double qz = NextReal("QZ");
    pose.rotation = Eigen::Quaterniond(qw, qx, qy, qz);
    pose.translation(0) = NextReal("TX");
    pose.translation(1) = NextReal("TY");
    pose.translation(2) = NextReal("TZ");
    return pose;
  }

  sensor_t NextSensorId() {
    // The type must be taken before the id, as both come from the same token sequence. It is
    // converted outside Convert, so an error raised there does not get the file and line added.
    const SensorType type = SensorTypeFromString(Next());
    return sensor_t(type, NextU32("SENSOR_ID"));
  }

 private:
  template <typename F>
  std::invoke_result_t<F, const std::string&> Convert(const char* field, const char* expected,
                                                      const std::string& token,
                                                      F&& convert) const {
    // Both exception types are what the standard string conversions throw: the first for text with
    // no number in it, the second for a number that does not fit. Each is thrown again as its own
    // type, so callers can still tell them apart.
    try {
      return convert(token);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(Describe(field, expected, token));
    } catch (const std::out_of_range&) {
      throw std::out_of_range(Describe(field, expected, token) + " (out of range)");
    }
  }

  std::string Describe(const char* field, const char* expected, const std::string& token) const {
    return where_ + ": expected " + field + " as " + expected + ", found " +
           (token.empty() ? std::string("nothing") : "\"" + token + "\"");
  }

  std::vector<std::string> tokens_;
  // Index of the next token to hand out; it never exceeds the number of tokens.
  size_t pos_ = 0;
  std::string where_;
};

// Reads the lines of one model file and counts them, so that an error can
// name the file and the line.
class LineReader {
 public:
  // Keeps a reference to the stream and the bare name pointer, so both must outlive the reader.
  // The callers here pass string literals as names.
  LineReader(std::istream& stream, const char* file_name)
      : stream_(stream), file_name_(file_name) {}

  // The next line, trimmed. False at the end.
  bool NextLine(std::string* line) {
    if (!std::getline(stream_, *line)) return false;
    // Comments and blank lines are counted too, so the number matches what a text editor shows.
    ++line_number_;
    StringTrim(line);
    return true;
  }

  // The next data line: trimmed, neither empty nor a comment. False at the end.
  bool NextDataLine(std::string* line) {
    while (NextLine(line)) {
      // The line is already trimmed, so an indented # also marks a comment, and a line of blanks
      // counts as empty.
      if (!line->empty() && (*line)[0] != '#') return true;
    }
    return false;
  }

  // The fields of `line`, the line read last.
  Tokens LineTokens(const std::string& line) const {
    // The number is fixed when the tokens are made. Call this before reading another line, or
    // errors will point to the wrong place.
    return Tokens(line, std::string(file_name_) + " line " + std::to_string(line_number_));
  }

 private:
  std::istream& stream_;
  const char* file_name_;
  size_t line_number_ = 0;
};

template <typename Stream>
void OpenForReading(Stream& file, const std::string& path) {
  file.open(path);
  THROW_CHECK_FILE_OPEN(file, std::quoted(path));
}

}  // namespace

void WriteRigsText(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  // The setting stays on the caller's stream after the function returns. The line buffer below has
  // its own precision and needs it set separately.
  stream.precision(kPrecision);
  stream << "# Rig calib list with one line of data per calib:\n";
  stream << "#   RIG_ID, NUM_SENSORS, REF_SENSOR_TYPE, REF_SENSOR_ID, SENSORS[] as "
            "(SENSOR_TYPE, SENSOR_ID, HAS_POSE, [QW, QX, QY, QZ, TX, TY, TZ])\n";
  stream << "# Number of rigs: " << reconstruction.NumRigs() << "\n";
  for (const rig_t rig_id : SortedIds(reconstruction.Rigs())) {
    const Rig& rig = reconstruction.Rig(rig_id);
    std::ostringstream line;
    line.precision(kPrecision);
    line << rig_id << " ";
    const bool has_ref = rig.RefSensorId() != kInvalidSensorId;
    // The reference sensor is included in the count, and the reader relies on that. A rig without
    // any sensors is written as its id and a 0.
    const size_t num_sensors = rig.NonRefSensors().size() + (has_ref ? 1 : 0);
    line << num_sensors << " ";
    if (num_sensors > 0) {
      line << SensorTypeToString(rig.RefSensorId().type) << " " << rig.RefSensorId().id << " ";
      for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
        line << SensorTypeToString(sensor_id.type) << " " << sensor_id.id << " ";
        // The flag tells the reader whether seven pose numbers follow. Without it, an unknown pose
        // could not be told from the start of the next sensor.
        if (sensor_from_rig) {
          line << "1 ";
          WritePose(line, *sensor_from_rig);
          line << " ";
        } else {
          line << "0 ";
        }
      }
    }
    stream << WithoutLastChar(line.str()) << "\n";
  }
}

void WriteCamerasText(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  stream.precision(kPrecision);
  stream << "# Camera list with one line of data per camera:\n";
  stream << "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
  stream << "# Number of cameras: " << reconstruction.NumCameras() << "\n";
  for (const camera_t camera_id : SortedIds(reconstruction.Cameras())) {
    const Camera& camera = reconstruction.Camera(camera_id);
    std::ostringstream line;
    line.precision(kPrecision);
    line << camera_id << " " << camera.ModelName() << " " << camera.width << " "
         << camera.height << " ";
    // No parameter count is written; the reader takes everything up to the end of the line as
    // parameters.
    for (const double param : camera.params) line << param << " ";
    stream << WithoutLastChar(line.str()) << "\n";
  }
}

void WriteFramesText(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  stream.precision(kPrecision);
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : reconstruction.Frames()) {
    // Frames without a pose are left out, as the format has no mark for a missing one. The count
    // in the header is that of the frames written, which can be lower than the number in the
    // model.
    if (frame.HasPose()) frame_ids.push_back(frame_id);
  }
  std::sort(frame_ids.begin(), frame_ids.end());
  stream << "# Frame list with one line of data per frame:\n";
  stream << "#   FRAME_ID, RIG_ID, RIG_FROM_WORLD[QW, QX, QY, QZ, TX, TY, TZ], NUM_DATA_IDS, "
            "DATA_IDS[] as (SENSOR_TYPE, SENSOR_ID, DATA_ID)\n";
  stream << "# Number of frames: " << frame_ids.size() << "\n";
  for (const frame_t frame_id : frame_ids) {
    const Frame& frame = reconstruction.Frame(frame_id);
    stream << frame_id << " " << frame.RigId() << " ";
    WritePose(stream, frame.RigFromWorld());
    // Each later field brings its own leading space, so this line needs no trimming at the end.
    stream << " " << frame.DataIds().size();
    for (const data_t& data_id : frame.DataIds()) {
      stream << " " << SensorTypeToString(data_id.sensor_id.type) << " " << data_id.sensor_id.id
             << " " << data_id.id;
    }
    stream << "\n";
  }
}

void WriteImagesText(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  // Images that are not registered are not written, and the loops below share this one list.
  const std::vector<image_t> image_ids = reconstruction.RegImageIds();
  // The reader cuts a name at its first blank and lines at line breaks, so
  // such a name would come back changed: refuse it before writing anything.
  for (const image_t image_id : image_ids) {
    const std::string& name = reconstruction.Image(image_id).Name();
    if (name.find_first_of(" \t\r\n") != std::string::npos) {
      THROW_ERROR() << "Image " << image_id << " has the name " << std::quoted(name)
                    << " with a blank or line break, which the text model cannot store; "
                    << "write the binary model instead";
    }
  }
  stream.precision(kPrecision);
  stream << "# Image list with two lines of data per image:\n";
  stream << "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n";
  stream << "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
  stream << "# Number of images: " << reconstruction.NumRegImages()
         << ", mean observations per image: "
         << reconstruction.ComputeMeanObservationsPerRegImage() << "\n";
  std::ostringstream line;
  line.precision(kPrecision);
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    // Empties the buffer but keeps its precision, so one stream serves for all images.
    line.str("");
    line << image_id << " ";
    // This is the pose of the camera, not of the rig. ReadImagesText uses it when the model has no
    // rigs and frames, and otherwise relies on the frame's pose.
    WritePose(line, image.CamFromWorld());
    line << " " << image.CameraId() << " " << image.Name();
    stream << line.str() << "\n";

    line.str("");
    for (const Point2D& point2D : image.Points2D()) {
      line << point2D.xy(0) << " " << point2D.xy(1) << " ";
      if (point2D.HasPoint3D()) {
        line << point2D.point3D_id;
      } else {
        // Stands for no 3D point and is turned back into kInvalidPoint3DId on reading: a free
        // keypoint at (75.5, 50.25) is written as "75.5 50.25 -1".
        line << -1;
      }
      line << " ";
    }
    // Must be written even when empty. The reader takes the line after an image line as its
    // keypoints, so leaving it out would shift all records that follow.
    stream << WithoutLastChar(line.str()) << "\n";
  }
}

void WritePoints3DText(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  stream.precision(kPrecision);
  stream << "# 3D point list with one line of data per point:\n";
  stream << "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
  stream << "# Number of points: " << reconstruction.NumPoints3D()
         << ", mean track length: " << reconstruction.ComputeMeanTrackLength() << "\n";
  for (const point3D_t point3D_id : SortedIds(reconstruction.Points3D())) {
    const Point3D& point3D = reconstruction.Point3D(point3D_id);
    stream << point3D_id << " ";
    stream << point3D.xyz(0) << " " << point3D.xyz(1) << " " << point3D.xyz(2) << " ";
    // Without the casts the 8-bit colour values would be streamed as characters instead of
    // numbers.
    stream << static_cast<int>(point3D.color(0)) << " " << static_cast<int>(point3D.color(1))
           << " " << static_cast<int>(point3D.color(2)) << " ";
    stream << point3D.error << " ";
    std::ostringstream track;
    track.precision(kPrecision);
    for (const TrackElement& track_el : point3D.track.Elements()) {
      track << track_el.image_id << " " << track_el.point2D_idx << " ";
    }
    // With an empty track the line ends in the space after the error value; the reader trims it
    // away.
    stream << WithoutLastChar(track.str()) << "\n";
  }
}

void ReadRigsText(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  LineReader lines(stream, "rigs.txt");
  std::string line;
  while (lines.NextDataLine(&line)) {
    Tokens tokens = lines.LineTokens(line);
    Rig rig;
    rig.SetRigId(static_cast<rig_t>(tokens.NextU64("RIG_ID")));
    const uint64_t num_sensors = tokens.NextU64("NUM_SENSORS");
    if (num_sensors > 0) {
      rig.AddRefSensor(tokens.NextSensorId());
      // Starts at 1 because the reference sensor is part of the count: NUM_SENSORS = 3 means one
      // reference sensor and two passes here.
      for (uint64_t i = 1; i < num_sensors; ++i) {
        const sensor_t sensor_id = tokens.NextSensorId();
        std::optional<Rigid3d> sensor_from_rig;
        // The pose fields are consumed only after a flag of "1"; with any other token the sensor
        // is added without a pose.
        if (tokens.Next() == "1") sensor_from_rig = tokens.NextPose();
        rig.AddSensor(sensor_id, sensor_from_rig);
      }
    }
    reconstruction.AddRig(std::move(rig));
  }
}

void ReadCamerasText(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  LineReader lines(stream, "cameras.txt");
  std::string line;
  while (lines.NextDataLine(&line)) {
    Tokens tokens = lines.LineTokens(line);
    Camera camera;
    camera.camera_id = tokens.NextU32("CAMERA_ID");
    // Must be set before the next steps, since the number of parameters to reserve depends on the
    // model.
    camera.model_id = CameraModelNameToId(tokens.Next());
    camera.width = static_cast<uint64_t>(tokens.NextI64("WIDTH"));
    camera.height = static_cast<uint64_t>(tokens.NextI64("HEIGHT"));
    camera.params.reserve(CameraModelNumParams(camera.model_id));
    while (tokens.HasMore()) camera.params.push_back(tokens.NextReal("PARAMS[]"));
    // Runs once all parameters are in and before the camera is added, so a camera that fails never
    // enters the reconstruction.
    THROW_CHECK(camera.VerifyParams());
    reconstruction.AddCamera(std::move(camera));
  }
}

void ReadFramesText(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  LineReader lines(stream, "frames.txt");
  std::string line;
  while (lines.NextDataLine(&line)) {
    Tokens tokens = lines.LineTokens(line);
    Frame frame;
    frame.SetFrameId(tokens.NextU32("FRAME_ID"));
    frame.SetRigId(tokens.NextU32("RIG_ID"));
    // Every frame read here gets a pose, in line with the writer, which skips frames that have
    // none.
    frame.SetRigFromWorld(tokens.NextPose());
    const uint32_t num_data_ids = tokens.NextU32("NUM_DATA_IDS");
    for (uint32_t i = 0; i < num_data_ids; ++i) {
      const sensor_t sensor_id = tokens.NextSensorId();
      frame.AddDataId(data_t(sensor_id, tokens.NextU64("DATA_ID")));
    }
    reconstruction.AddFrame(std::move(frame));
  }
}

void ReadImagesText(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  // A model with neither rigs nor frames is given one rig per camera, and one frame per image in
  // the loop. Rigs, frames and cameras must therefore be loaded before this call.
  const bool legacy = reconstruction.NumRigs() == 0 && reconstruction.NumFrames() == 0;
  if (legacy) CreateOneRigPerCamera(reconstruction);
  // Holds pointers to frames inside the reconstruction. They are used when frames were loaded
  // beforehand, and in that case the loop adds no frames.
  const std::unordered_map<image_t, Frame*> image_to_frame = ImageToFrameMap(reconstruction);

  LineReader lines(stream, "images.txt");
  std::string line;
  while (lines.NextDataLine(&line)) {
    Tokens tokens = lines.LineTokens(line);
    Image image;
    image.SetImageId(tokens.NextU32("IMAGE_ID"));
    const Rigid3d cam_from_world = tokens.NextPose();
    image.SetCameraId(tokens.NextU32("CAMERA_ID"));
    // Has to come before the lookup below, which finds the new frame under the id of the image.
    // When frames were loaded, the pose from this line is parsed but not applied.
    if (legacy) CreateFramePerImage(image, cam_from_world, reconstruction);
    Frame* frame = legacy ? &reconstruction.Frame(image.ImageId())
                          : FrameOfImage(image_to_frame, image);
    image.SetFrameId(frame->FrameId());
    image.SetFramePtr(frame);
    image.SetName(tokens.Next());

    // The very next line holds the keypoints, whatever it looks like.
    if (!lines.NextLine(&line)) break;
    std::vector<Eigen::Vector2d> points2D;
    std::vector<point3D_t> point3D_ids;
    // Splitting an empty line would give one empty token, which would then fail as X, so an image
    // without keypoints skips the parsing.
    if (!line.empty()) {
      Tokens point_tokens = lines.LineTokens(line);
      while (point_tokens.HasMore()) {
        const double x = point_tokens.NextReal("X");
        const double y = point_tokens.NextReal("Y");
        points2D.emplace_back(x, y);
        const int64_t id = point_tokens.NextI64("POINT3D_ID");
        point3D_ids.push_back(id == -1 ? kInvalidPoint3DId : static_cast<point3D_t>(id));
      }
    }
    // The keypoints must be in place before the loop links them by index. Both vectors grow
    // together, so position idx means the same keypoint in each.
    image.SetPoints2D(points2D);
    for (point2D_t idx = 0; idx < point3D_ids.size(); ++idx) {
      if (point3D_ids[idx] != kInvalidPoint3DId) {
        image.SetPoint3DForPoint2D(idx, point3D_ids[idx]);
      }
    }
    reconstruction.AddImage(std::move(image));
  }
}

void ReadPoints3DText(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  LineReader lines(stream, "points3D.txt");
  std::string line;
  while (lines.NextDataLine(&line)) {
    Tokens tokens = lines.LineTokens(line);
    const point3D_t point3D_id = static_cast<point3D_t>(tokens.NextI64("POINT3D_ID"));
    Point3D point3D;
    point3D.xyz(0) = tokens.NextReal("X");
    point3D.xyz(1) = tokens.NextReal("Y");
    point3D.xyz(2) = tokens.NextReal("Z");
    point3D.color(0) = static_cast<uint8_t>(tokens.NextInt("R"));
    point3D.color(1) = static_cast<uint8_t>(tokens.NextInt("G"));
    point3D.color(2) = static_cast<uint8_t>(tokens.NextInt("B"));
    point3D.error = tokens.NextReal("ERROR");
    while (tokens.HasMore()) {
      // Taken as text first, so that a blank token ends the track instead of failing as a number.
      // For "1 0 2 0" the loop adds (1, 0) and (2, 0).
      std::string image_id = tokens.Next();
      StringTrim(&image_id);
      if (image_id.empty()) break;
      const image_t track_image_id = tokens.ToU32("IMAGE_ID", image_id);
      point3D.track.AddElement(track_image_id, tokens.NextU32("POINT2D_IDX"));
    }
    // Gets the reconstruction along with the track, so images have to be loaded by now. The call
    // comes before the point is added and before its track is moved away.
    CheckTrack(reconstruction, point3D_id, point3D.track);
    reconstruction.AddPoint3DWithId(point3D_id, std::move(point3D));
  }
}

// Generates the overloads that take a path. Each opens its file and calls the stream function of
// the same name, chosen by argument type. Writing goes through WriteFileAtomically with the stream
// function as callback; reading fails in OpenForReading if the file cannot be opened.
#define SFMKIT_TEXT_PATH_FORMS(Name)                                                    \
  void Write##Name##Text(const Reconstruction& reconstruction, const std::string& path) { \
    WriteFileAtomically(path, /*binary=*/false, [&](std::ostream& stream) {            \
      Write##Name##Text(reconstruction, stream);                                        \
    });                                                                                 \
  }                                                                                     \
  void Read##Name##Text(Reconstruction& reconstruction, const std::string& path) {     \
    std::ifstream file;                                                                 \
    OpenForReading(file, path);                                                         \
    Read##Name##Text(reconstruction, file);                                             \
  }

SFMKIT_TEXT_PATH_FORMS(Rigs)
SFMKIT_TEXT_PATH_FORMS(Cameras)
SFMKIT_TEXT_PATH_FORMS(Frames)
SFMKIT_TEXT_PATH_FORMS(Images)
SFMKIT_TEXT_PATH_FORMS(Points3D)

#undef SFMKIT_TEXT_PATH_FORMS

void Reconstruction::ReadText(const std::string& path) {
  // The old content goes first, so an exception in a later step leaves the model with whatever was
  // read up to then.
  rigs_.clear();
  cameras_.clear();
  frames_.clear();
  images_.clear();
  points3D_.clear();
  const std::filesystem::path dir(path);
  // This file and frames.txt may be absent. If both are, ReadImagesText builds rigs and frames
  // itself; the other three files are required.
  if (ExistsFile(dir / "rigs.txt")) ReadRigsText(*this, (dir / "rigs.txt").string());
  ReadCamerasText(*this, (dir / "cameras.txt").string());
  if (ExistsFile(dir / "frames.txt")) ReadFramesText(*this, (dir / "frames.txt").string());
  ReadImagesText(*this, (dir / "images.txt").string());
  ReadPoints3DText(*this, (dir / "points3D.txt").string());
}

void Reconstruction::WriteText(const std::string& path) const {
  // Both a stream and a path overload exist for each writer, so the parameter type of
  // WriteModelFiles decides which one the address refers to. The file names must match those in
  // ReadText.
  WriteModelFiles(*this, path, /*binary=*/false,
                  {{"rigs.txt", &WriteRigsText},
                   {"cameras.txt", &WriteCamerasText},
                   {"frames.txt", &WriteFramesText},
                   {"images.txt", &WriteImagesText},
                   {"points3D.txt", &WritePoints3DText}});
}

}  // namespace sfmkit
