/*
 * Turns a reconstruction into the five binary model files and back. The stream writers put out a
 * u64 count and then the records in ascending id order, while the stream readers pull the same
 * fields in the same order through BinaryReader, which checks every read against the end of the
 * data. The path forms only open the file and hand over to the stream forms.
 * Reconstruction::ReadBinary and WriteBinary tie the five files together. Record layouts appear
 * twice, once in a writer and once in its reader, and the minimum sizes passed to CheckCount
 * follow from them, so a changed field must be changed in all these places.
 */
#include "sfmkit/scene/reconstruction_io_binary.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <iomanip>

#include "sfmkit/scene/reconstruction_io_utils.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Takes 8 bytes, signed type before unsigned id; ReadSensorId must read them in this order.
void WriteSensorId(std::ostream& stream, const sensor_t& sensor_id) {
  WriteBinaryValue<int32_t>(stream, static_cast<int32_t>(sensor_id.type));
  WriteBinaryValue<uint32_t>(stream, sensor_id.id);
}

// Sorting makes the written bytes depend on the ids alone and not on the iteration order of the
// map, so a model that is read and written again gives the same file.
template <typename Map>
std::vector<typename Map::key_type> SortedIds(const Map& map) {
  std::vector<typename Map::key_type> ids;
  ids.reserve(map.size());
  for (const auto& [id, value] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads little-endian fields and refuses to run past the data: every read
// is checked, and when the stream can tell its size, a count is checked
// against the bytes left before it sizes anything.
class BinaryReader {
 public:
  // Measures the bytes from the current position to the end by seeking there and back. A stream
  // that cannot tell its position leaves size_known_ false; CheckCount then passes everything and
  // only the check after each read stops at the end of the data.
  BinaryReader(std::istream& stream, const char* what) : stream_(stream), what_(what) {
    const std::istream::pos_type begin = stream_.tellg();
    if (begin != std::istream::pos_type(-1)) {
      stream_.seekg(0, std::ios::end);
      const std::istream::pos_type end = stream_.tellg();
      stream_.seekg(begin);
      if (end != std::istream::pos_type(-1) && stream_.good()) {
        size_known_ = true;
        remaining_ = static_cast<uint64_t>(end - begin);
      }
      // A failed seek leaves the fail bit set, which would make this seekg and every later read
      // fail, so the state is cleared first and the position restored.
      stream_.clear();
      stream_.seekg(begin);
    }
  }

  // The value is looked at only after gcount confirms that all its bytes arrived, so a field cut
  // in half never reaches a caller. ToLittleEndian is its own inverse and so also converts from
  // file order to host order.
  template <typename T>
  T Read() {
    T value;
    stream_.read(reinterpret_cast<char*>(&value), sizeof(T));
    if (stream_.gcount() != static_cast<std::streamsize>(sizeof(T))) Truncated();
    Consume(sizeof(T));
    return ToLittleEndian(value);
  }

  // Each component gets its own statement because C++ does not fix the order in which function
  // arguments are evaluated; four reads inside the constructor call could swap components. Eigen's
  // constructor takes the scalar first, as the file does, and does not normalize, so the stored
  // values are kept exactly.
  Rigid3d ReadPose() {
    const double qw = Read<double>();
    const double qx = Read<double>();
    const double qy = Read<double>();
    const double qz = Read<double>();
    Rigid3d pose;
    pose.rotation = Eigen::Quaterniond(qw, qx, qy, qz);
    for (int i = 0; i < 3; ++i) pose.translation(i) = Read<double>();
    return pose;
  }

  sensor_t ReadSensorId() {
    const int32_t type = Read<int32_t>();
    const uint32_t id = Read<uint32_t>();
    return sensor_t(static_cast<SensorType>(type), id);
  }

  // Bytes up to the next 0 byte, which is dropped.
  std::string ReadName() {
    std::string name;
    for (;;) {
      const int c = stream_.get();
      // Reaching the end before a 0 byte means the name was cut off, so it is an error and not a
      // shorter name.
      if (c == std::char_traits<char>::eof()) Truncated();
      Consume(1);
      if (c == 0) break;
      name.push_back(static_cast<char>(c));
    }
    return name;
  }

  // Fails unless `count` items of at least `min_size` bytes each can follow.
  void CheckCount(uint64_t count, uint64_t min_size, const char* item) {
    // Dividing avoids the overflow that count * min_size could have: 2^61 items of 24 bytes would
    // multiply to 0 in 64 bits and seem to fit. The division needs a min_size above 0. Passing the
    // check does not promise that the items are complete, since they may be longer than the
    // minimum; Read still catches that.
    if (size_known_ && count > remaining_ / min_size) {
      THROW_ERROR() << "Invalid " << what_ << " data: " << count << " " << item
                    << " cannot fit in the remaining " << remaining_ << " bytes";
    }
  }

 private:
  // The clamp keeps the unsigned counter from wrapping below 0 to a huge number, which would make
  // every later count seem to fit.
  void Consume(uint64_t num_bytes) {
    if (size_known_) remaining_ -= std::min(remaining_, num_bytes);
  }

  [[noreturn]] void Truncated() {
    THROW_ERROR() << "Invalid " << what_ << " data: unexpected end of data";
    // Keeps the [[noreturn]] promise visible to the compiler, whatever it can tell about the macro
    // above.
    throw std::logic_error("unreachable");
  }

  // Borrowed: the stream must outlive the reader, and nothing else may move its position meanwhile
  // or remaining_ no longer matches it.
  std::istream& stream_;
  const char* what_;
  bool size_known_ = false;
  // Bytes between the read position and the end; meaningful only while size_known_ is true.
  uint64_t remaining_ = 0;
};

// Binary mode matters on platforms that translate line ends in text mode, where number bytes that
// look like a line end would be altered.
template <typename Stream>
void OpenForReading(Stream& file, const std::string& path) {
  file.open(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, std::quoted(path));
}

}  // namespace

// Seven doubles, 56 bytes, scalar first. Eigen keeps a quaternion's coefficients as x, y, z, w, so
// writing them as one block would give another order than ReadPose expects.
void WriteBinaryPose(std::ostream& stream, const Rigid3d& pose) {
  WriteBinaryValue<double>(stream, pose.rotation.w());
  WriteBinaryValue<double>(stream, pose.rotation.x());
  WriteBinaryValue<double>(stream, pose.rotation.y());
  WriteBinaryValue<double>(stream, pose.rotation.z());
  for (int i = 0; i < 3; ++i) WriteBinaryValue<double>(stream, pose.translation(i));
}

void WriteCameraRecordBinary(std::ostream& stream, camera_t camera_id, const Camera& camera) {
  WriteBinaryValue<uint32_t>(stream, camera_id);
  WriteBinaryValue<int32_t>(stream, static_cast<int32_t>(camera.model_id));
  WriteBinaryValue<uint64_t>(stream, camera.width);
  WriteBinaryValue<uint64_t>(stream, camera.height);
  // The number of parameters is not stored. ReadCamerasBinary derives it from the model id, so
  // params must hold exactly that many values or every following record would be read from the
  // wrong place.
  for (const double param : camera.params) WriteBinaryValue<double>(stream, param);
}

void WriteRigsBinary(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  WriteBinaryValue<uint64_t>(stream, reconstruction.NumRigs());
  for (const rig_t rig_id : SortedIds(reconstruction.Rigs())) {
    const Rig& rig = reconstruction.Rig(rig_id);
    WriteBinaryValue<uint32_t>(stream, rig_id);
    const bool has_ref = rig.RefSensorId() != kInvalidSensorId;
    // The count includes the reference sensor, which comes first and has no pose flag, since the
    // other poses are relative to it. A rig with a reference and two more sensors stores 3, and
    // the reader then expects 2 flagged entries.
    const uint32_t num_sensors =
        static_cast<uint32_t>(rig.NonRefSensors().size()) + (has_ref ? 1 : 0);
    WriteBinaryValue<uint32_t>(stream, num_sensors);
    // A rig without sensors ends here at 8 bytes; the reader skips the reference sensor for a
    // count of 0 in the same way.
    if (num_sensors == 0) continue;
    WriteSensorId(stream, rig.RefSensorId());
    for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
      WriteSensorId(stream, sensor_id);
      // The flag tells the reader whether 56 pose bytes follow, so a sensor with an unknown pose
      // takes 9 bytes and a posed one 65.
      WriteBinaryValue<uint8_t>(stream, sensor_from_rig.has_value() ? 1 : 0);
      if (sensor_from_rig) WriteBinaryPose(stream, *sensor_from_rig);
    }
  }
}

void WriteCamerasBinary(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  WriteBinaryValue<uint64_t>(stream, reconstruction.NumCameras());
  for (const camera_t camera_id : SortedIds(reconstruction.Cameras())) {
    WriteCameraRecordBinary(stream, camera_id, reconstruction.Camera(camera_id));
  }
}

void WriteFramesBinary(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  // The posed frames are collected first because the count precedes the records and must not
  // include the frames left out.
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : reconstruction.Frames()) {
    if (frame.HasPose()) frame_ids.push_back(frame_id);
  }
  std::sort(frame_ids.begin(), frame_ids.end());
  WriteBinaryValue<uint64_t>(stream, frame_ids.size());
  for (const frame_t frame_id : frame_ids) {
    const Frame& frame = reconstruction.Frame(frame_id);
    WriteBinaryValue<uint32_t>(stream, frame_id);
    WriteBinaryValue<uint32_t>(stream, frame.RigId());
    WriteBinaryPose(stream, frame.RigFromWorld());
    WriteBinaryValue<uint32_t>(stream, static_cast<uint32_t>(frame.DataIds().size()));
    for (const data_t& data_id : frame.DataIds()) {
      WriteSensorId(stream, data_id.sensor_id);
      WriteBinaryValue<uint64_t>(stream, data_id.id);
    }
  }
}

// All names are checked before the first byte goes out, so a bad name leaves the stream untouched.
void WriteImagesBinary(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  const std::vector<image_t> image_ids = reconstruction.RegImageIds();
  // Names end at their 0 byte: a name that holds one would not read back.
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    if (image.Name().find('\0') != std::string::npos) {
      THROW_ERROR() << "Image " << image_id << " has a name with a 0 byte, which "
                    << "the binary model cannot store";
    }
  }
  WriteBinaryValue<uint64_t>(stream, reconstruction.NumRegImages());
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    WriteBinaryValue<uint32_t>(stream, image_id);
    // This is the pose of the camera itself, already combined from frame and rig. ReadImagesBinary
    // uses it only for folders without rigs and frames; otherwise it reads past it and the pose
    // comes from the frame.
    WriteBinaryPose(stream, image.CamFromWorld());
    WriteBinaryValue<uint32_t>(stream, image.CameraId());
    stream.write(image.Name().data(), static_cast<std::streamsize>(image.Name().size()));
    WriteBinaryValue<char>(stream, '\0');
    WriteBinaryValue<uint64_t>(stream, image.NumPoints2D());
    for (const Point2D& point2D : image.Points2D()) {
      WriteBinaryValue<double>(stream, point2D.xy(0));
      WriteBinaryValue<double>(stream, point2D.xy(1));
      // A keypoint without a 3D point is written too, with kInvalidPoint3DId, because tracks refer
      // to keypoints by their position in this list.
      WriteBinaryValue<uint64_t>(stream, point2D.point3D_id);
    }
  }
}

void WritePoints3DBinary(const Reconstruction& reconstruction, std::ostream& stream) {
  THROW_CHECK(stream.good());
  WriteBinaryValue<uint64_t>(stream, reconstruction.NumPoints3D());
  for (const point3D_t point3D_id : SortedIds(reconstruction.Points3D())) {
    const Point3D& point3D = reconstruction.Point3D(point3D_id);
    WriteBinaryValue<uint64_t>(stream, point3D_id);
    for (int i = 0; i < 3; ++i) WriteBinaryValue<double>(stream, point3D.xyz(i));
    for (int i = 0; i < 3; ++i) WriteBinaryValue<uint8_t>(stream, point3D.color(i));
    WriteBinaryValue<double>(stream, point3D.error);
    // The u64 length is followed by 8 bytes per element, image id and then keypoint index; a point
    // with an empty track ends after the length.
    WriteBinaryValue<uint64_t>(stream, point3D.track.Length());
    for (const TrackElement& track_el : point3D.track.Elements()) {
      WriteBinaryValue<uint32_t>(stream, track_el.image_id);
      WriteBinaryValue<uint32_t>(stream, track_el.point2D_idx);
    }
  }
}

void ReadRigsBinary(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  BinaryReader reader(stream, "rigs");
  const uint64_t num_rigs = reader.Read<uint64_t>();
  // The smallest rig is an id and a sensor count, 4 + 4 bytes.
  reader.CheckCount(num_rigs, 8, "rigs");
  for (uint64_t i = 0; i < num_rigs; ++i) {
    Rig rig;
    rig.SetRigId(reader.Read<uint32_t>());
    const uint32_t num_sensors = reader.Read<uint32_t>();
    if (num_sensors > 0) {
      rig.AddRefSensor(reader.ReadSensorId());
      // Checked after the reference sensor has been read, so the bytes left belong to the others.
      // Each needs at least 8 bytes of id and 1 of flag. The subtraction cannot wrap because
      // num_sensors is above 0 here.
      reader.CheckCount(num_sensors - 1, 9, "sensors");
      for (uint32_t j = 1; j < num_sensors; ++j) {
        const sensor_t sensor_id = reader.ReadSensorId();
        std::optional<Rigid3d> sensor_from_rig;
        if (reader.Read<uint8_t>() != 0) sensor_from_rig = reader.ReadPose();
        rig.AddSensor(sensor_id, sensor_from_rig);
      }
    }
    reconstruction.AddRig(std::move(rig));
  }
}

void ReadCamerasBinary(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  BinaryReader reader(stream, "cameras");
  const uint64_t num_cameras = reader.Read<uint64_t>();
  // Id, model id, width and height take 4 + 4 + 8 + 8 = 24 bytes; the parameters come on top and
  // depend on the model.
  reader.CheckCount(num_cameras, 24, "cameras");
  for (uint64_t i = 0; i < num_cameras; ++i) {
    Camera camera;
    camera.camera_id = reader.Read<uint32_t>();
    camera.model_id = static_cast<CameraModelId>(reader.Read<int32_t>());
    camera.width = reader.Read<uint64_t>();
    camera.height = reader.Read<uint64_t>();
    camera.params.resize(CameraModelNumParams(camera.model_id));
    for (double& param : camera.params) param = reader.Read<double>();
    THROW_CHECK(camera.VerifyParams());
    reconstruction.AddCamera(std::move(camera));
  }
}

void ReadFramesBinary(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  BinaryReader reader(stream, "frames");
  const uint64_t num_frames = reader.Read<uint64_t>();
  // Two ids, a pose and the data id count: 4 + 4 + 56 + 4 = 68 bytes.
  reader.CheckCount(num_frames, 68, "frames");
  for (uint64_t i = 0; i < num_frames; ++i) {
    Frame frame;
    frame.SetFrameId(reader.Read<uint32_t>());
    frame.SetRigId(reader.Read<uint32_t>());
    frame.SetRigFromWorld(reader.ReadPose());
    const uint32_t num_data_ids = reader.Read<uint32_t>();
    reader.CheckCount(num_data_ids, 16, "data ids");
    for (uint32_t j = 0; j < num_data_ids; ++j) {
      const sensor_t sensor_id = reader.ReadSensorId();
      frame.AddDataId(data_t(sensor_id, reader.Read<uint64_t>()));
    }
    reconstruction.AddFrame(std::move(frame));
  }
}

void ReadImagesBinary(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  BinaryReader reader(stream, "images");
  // Must be decided before CreateOneRigPerCamera runs, since the rigs it adds would make the
  // folder look like a current one. It also means that rigs, cameras and frames have to be loaded
  // before the images.
  const bool legacy = reconstruction.NumRigs() == 0 && reconstruction.NumFrames() == 0;
  if (legacy) CreateOneRigPerCamera(reconstruction);
  const std::unordered_map<image_t, Frame*> image_to_frame = ImageToFrameMap(reconstruction);

  const uint64_t num_images = reader.Read<uint64_t>();
  // Id, pose, camera id, the 0 byte of an empty name and the keypoint count: 4 + 56 + 4 + 1 + 8 =
  // 73 bytes.
  reader.CheckCount(num_images, 73, "images");
  for (uint64_t i = 0; i < num_images; ++i) {
    Image image;
    image.SetImageId(reader.Read<uint32_t>());
    const Rigid3d cam_from_world = reader.ReadPose();
    image.SetCameraId(reader.Read<uint32_t>());
    // The new frame takes the image's id as its own, which is why the next statement can look it
    // up by ImageId. Image and camera id must be set before this call.
    if (legacy) CreateFramePerImage(image, cam_from_world, reconstruction);
    Frame* frame = legacy ? &reconstruction.Frame(image.ImageId())
                          : FrameOfImage(image_to_frame, image);
    image.SetFrameId(frame->FrameId());
    image.SetFramePtr(frame);
    image.SetName(reader.ReadName());

    const uint64_t num_points2D = reader.Read<uint64_t>();
    reader.CheckCount(num_points2D, 24, "points2D");
    // The lists grow as the data arrives and are not sized from the count, so memory use follows
    // what was really read even when the stream's size is unknown.
    std::vector<Eigen::Vector2d> points2D;
    std::vector<point3D_t> point3D_ids;
    for (uint64_t j = 0; j < num_points2D; ++j) {
      const double x = reader.Read<double>();
      const double y = reader.Read<double>();
      points2D.emplace_back(x, y);
      point3D_ids.push_back(reader.Read<uint64_t>());
    }
    // The keypoints must exist before their 3D points can be set by index. Keypoints with
    // kInvalidPoint3DId are skipped and stay without a point.
    image.SetPoints2D(points2D);
    for (point2D_t idx = 0; idx < point3D_ids.size(); ++idx) {
      if (point3D_ids[idx] != kInvalidPoint3DId) {
        image.SetPoint3DForPoint2D(idx, point3D_ids[idx]);
      }
    }
    reconstruction.AddImage(std::move(image));
  }
}

void ReadPoints3DBinary(Reconstruction& reconstruction, std::istream& stream) {
  THROW_CHECK(stream.good());
  BinaryReader reader(stream, "points3D");
  const uint64_t num_points3D = reader.Read<uint64_t>();
  // Id, position, colour, error and track length: 8 + 24 + 3 + 8 + 8 = 51 bytes.
  reader.CheckCount(num_points3D, 51, "points3D");
  for (uint64_t i = 0; i < num_points3D; ++i) {
    const point3D_t point3D_id = reader.Read<uint64_t>();
    Point3D point3D;
    for (int j = 0; j < 3; ++j) point3D.xyz(j) = reader.Read<double>();
    for (int j = 0; j < 3; ++j) point3D.color(j) = reader.Read<uint8_t>();
    point3D.error = reader.Read<double>();
    const uint64_t track_length = reader.Read<uint64_t>();
    reader.CheckCount(track_length, 8, "track elements");
    for (uint64_t j = 0; j < track_length; ++j) {
      const image_t image_id = reader.Read<uint32_t>();
      point3D.track.AddElement(image_id, reader.Read<uint32_t>());
    }
    // Compares the track with the images already in the model, so images must be read first; it
    // runs before the point is added, so a bad track never enters the model.
    CheckTrack(reconstruction, point3D_id, point3D.track);
    reconstruction.AddPoint3DWithId(point3D_id, std::move(point3D));
  }
}

// Defines the path overloads on top of the stream ones. Inside, the argument is a stream, so
// overload resolution picks the stream form and the function does not call itself.
#define SFMKIT_BINARY_PATH_FORMS(Name)                                                  \
  void Write##Name##Binary(const Reconstruction& reconstruction, const std::string& path) { \
    WriteFileAtomically(path, /*binary=*/true, [&](std::ostream& stream) {             \
      Write##Name##Binary(reconstruction, stream);                                      \
    });                                                                                 \
  }                                                                                     \
  void Read##Name##Binary(Reconstruction& reconstruction, const std::string& path) {   \
    std::ifstream file;                                                                 \
    OpenForReading(file, path);                                                         \
    Read##Name##Binary(reconstruction, file);                                           \
  }

SFMKIT_BINARY_PATH_FORMS(Rigs)
SFMKIT_BINARY_PATH_FORMS(Cameras)
SFMKIT_BINARY_PATH_FORMS(Frames)
SFMKIT_BINARY_PATH_FORMS(Images)
SFMKIT_BINARY_PATH_FORMS(Points3D)

#undef SFMKIT_BINARY_PATH_FORMS

void Reconstruction::ReadBinary(const std::string& path) {
  // The old content is dropped before any file is opened, so a read that fails does not bring it
  // back.
  rigs_.clear();
  cameras_.clear();
  frames_.clear();
  images_.clear();
  points3D_.clear();
  const std::filesystem::path dir(path);
  // The rigs and frames files are optional: with both absent, ReadImagesBinary builds rigs and
  // frames itself. The order of the five reads is fixed, as images look up frames, and tracks are
  // checked against images.
  if (ExistsFile(dir / "rigs.bin")) ReadRigsBinary(*this, (dir / "rigs.bin").string());
  ReadCamerasBinary(*this, (dir / "cameras.bin").string());
  if (ExistsFile(dir / "frames.bin")) ReadFramesBinary(*this, (dir / "frames.bin").string());
  ReadImagesBinary(*this, (dir / "images.bin").string());
  ReadPoints3DBinary(*this, (dir / "points3D.bin").string());
}

void Reconstruction::WriteBinary(const std::string& path) const {
  // Each writer name has a stream and a path overload; the table's entry type selects the one
  // whose address is taken.
  WriteModelFiles(*this, path, /*binary=*/true,
                  {{"rigs.bin", &WriteRigsBinary},
                   {"cameras.bin", &WriteCamerasBinary},
                   {"frames.bin", &WriteFramesBinary},
                   {"images.bin", &WriteImagesBinary},
                   {"points3D.bin", &WritePoints3DBinary}});
}

}  // namespace sfmkit
