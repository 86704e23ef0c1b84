// One image's ExifTool record turned into its chunk record: size, capture
// time, exposure, GPS prior with its accuracy, identity texts and intrinsic
// priors with the rung that says how far to trust them.
#include <cmath>
#include <string>

#include "src/common/chunk_helpers.h"
#include "src/common/log.h"
#include "src/exif/exiftool_processor.h"
#include "src/exif/exiftool_text.h"
#include "src/exif/xmp_camera_fisheye.h"

namespace corvane::exif {
namespace {

using common::CameraFamily;
using common::CameraPriorRung;
using common::DateTime;
using common::DeviceMake;
using common::DeviceType;

// A trimmed text, none when empty.
std::optional<std::string> Identity(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is a view into the by-value parameter, which dies on return, so the result has to
  // own a copy.
  return std::string(trimmed);
}

// Sub-seconds as nanoseconds: the digits scaled by their count (45 ->
// 0.45 s); none when the text does not read.
std::optional<std::uint32_t> SubSecondNanos(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Ten digits are enough for UINT32_MAX (4294967295). The length limit also keeps the 64-bit sum
  // below from overflowing, so the range can be checked once after the loop.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  const std::size_t n = trimmed.size();
  if (n == 0 || n > 9) return 0;
  // The value is widened to nine decimal places. For "45", n is 2, the loop runs seven times,
  // scale becomes 10,000,000 and the result is 450,000,000 ns.
  std::uint64_t scale = 1;
  for (std::size_t i = n; i < 9; ++i) scale *= 10;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value * scale, 999999999));
}

// A signed 32-bit decimal with an optional sign.
std::optional<std::int64_t> SignedPiece(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Ten digits cover the whole 32-bit range and fit easily in the 64-bit sum. The range is checked
  // only after the sign is applied, so that -2147483648 still reads.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

// A zone offset "+02:00", "+0200" or "+02" in seconds east of UTC.
std::optional<std::int64_t> ZoneOffsetSeconds(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The sign is mandatory, so "Z" or "0200" gives none. Three characters is the shortest accepted
  // form, as in "+02".
  if (trimmed.size() < 3 || (trimmed.front() != '+' && trimmed.front() != '-')) {
    return std::nullopt;
  }
  const std::int64_t sign = trimmed.front() == '-' ? -1 : 1;
  const std::string_view rest = trimmed.substr(1);
  std::optional<std::int64_t> hours, minutes;
  // The separator was found, so `split` returns at least two pieces and both indexes are valid.
  // Pieces after the second are not read.
  if (rest.find(':') != std::string_view::npos) {
    const auto parts = split(rest, ':');
    hours = SignedPiece(parts[0]);
    minutes = SignedPiece(parts[1]);
  } else if (rest.size() == 2) {
    hours = SignedPiece(rest);
    minutes = 0;
  } else if (rest.size() == 4) {
    hours = SignedPiece(rest.substr(0, 2));
    minutes = SignedPiece(rest.substr(2, 2));
  }
  // A rest of any length other than the two handled above leaves both values unset and ends here,
  // as does a piece that is not a number.
  if (!hours || !minutes) return std::nullopt;
  // The sign applies to hours and minutes together: "+05:30" gives 5 x 3600 + 30 x 60 = 19800, and
  // "-03:30" gives -12600 rather than -3 hours plus 30 minutes.
  const std::int64_t offset = sign * (*hours * 3600 + *minutes * 60);
  // Offsets of a full day or more are refused, so "+24:00" (86400) gives none while "+23:59"
  // passes.
  if (std::abs(offset) >= 86400) return std::nullopt;
  return offset;
}

// The capture time from the first tag found. A text that reads as ISO 8601 is returned as parsed;
// only the colon-separated EXIF form is completed from the separate sub-second and zone tags. A
// record without those tags keeps its local clock value unshifted.
std::optional<DateTime> CaptureTime(const ImageMetadata& record) {
  const auto text = first_string(record, {"ExifIFD:DateTimeOriginal", "EXIF:DateTimeOriginal",
                                          "DateTimeOriginal", "CreateDate"});
  if (!text) return std::nullopt;
  if (auto iso = DateTime::ParseLocalIso8601(*text)) return iso;
  auto local = DateTime::ParseLocalPattern(*text, ':', ' ');
  if (!local) return std::nullopt;
  if (auto sub = first_string(record, {"ExifIFD:SubSecTimeOriginal", "EXIF:SubSecTimeOriginal",
                                       "SubSecTimeOriginal"})) {
    // Sub-seconds that do not read leave the nanoseconds from the parse in place and do not cost
    // the timestamp.
    if (auto nanos = SubSecondNanos(*sub)) local->nanoseconds = *nanos;
  }
  if (auto zone = first_string(record, {"ExifIFD:OffsetTimeOriginal", "EXIF:OffsetTimeOriginal",
                                        "OffsetTimeOriginal"})) {
    if (auto offset = ZoneOffsetSeconds(*zone)) {
      // Local time minus the offset is UTC: 12:00 with "+02:00" loses 7200 seconds and becomes
      // 10:00.
      local->seconds -= *offset;
    } else {
      log::Warn(kExifToolTarget, "Failed to parse OffsetTimeOriginal '{}', treating as UTC", *zone);
    }
  }
  return local;
}

// Exposure time in seconds from a fraction or a plain number: "1/250" gives 0.004, and so does
// "0.004". A missing or unreadable text gives 0, which stands for unknown.
double ShutterSeconds(const std::optional<std::string>& text) {
  if (!text) return 0.0;
  if (text->find('/') != std::string::npos) {
    const auto pieces = split(*text, '/');
    if (pieces.size() != 2) return 0.0;
    const auto a = parse_number(pieces[0]);
    const auto b = parse_number(pieces[1]);
    return a && b ? *a / *b : 0.0;
  }
  return parse_number(*text).value_or(0.0);
}

// Two or more comma-separated numbers, of which the first `count` are taken.
std::optional<std::vector<double>> LeadingNumbers(const std::optional<std::string>& text,
                                                  std::size_t count) {
  if (!text) return std::nullopt;
  const auto pieces = split(*text, ',');
  // Extra pieces are allowed and never parsed, so "1,2,x" with a count of 2 gives {1, 2}.
  if (pieces.size() < count) return std::nullopt;
  std::vector<double> numbers;
  for (std::size_t i = 0; i < count; ++i) {
    auto number = parse_number(trim(pieces[i]));
    // One unreadable number drops the whole list, so callers can index up to `count` without a
    // further check.
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

// A signed coordinate: with a ref its absolute value, negated when
// `negative` says so; without a ref the number keeps its own sign.
double Signed(double value, const std::optional<std::string>& ref, bool (*negative)(const std::string&)) {
  if (!ref) return value;
  // Taking the absolute value first keeps a number that already has a minus sign from being
  // flipped back: -33.9 with a southern ref stays -33.9.
  return negative(*ref) ? -std::abs(value) : std::abs(value);
}

// Log rendering only; it keeps a missing text distinguishable from a present one.
std::string OptionalText(const std::optional<std::string>& text) {
  return text ? "Some(\"" + *text + "\")" : "None";
}

// Distortion terms and which of them some source set.
struct Distortion {
  double k1 = 0, k2 = 0, k3 = 0, k4 = 0, p1 = 0, p2 = 0;
  // The flags tell a term set to 0 from one that no source gave. The prior rung is decided from
  // these flags, not from the values, so whoever writes a term must also set its flag.
  bool has_k1 = false, has_k2 = false, has_k3 = false, has_k4 = false, has_p1 = false,
       has_p2 = false;
};

// True for the shape whose terms match the series of t x cot(t) = 1 - t²/3 - t⁴/45, which is the
// equidistant projection. Such a shape adds nothing over the plain model, so the rung step gives
// it no credit. The tolerance only absorbs rounding.
bool IsEquidistantSeed(const common::ScaramuzzaShape& s) {
  return std::abs(s.a2 + 1.0 / 3.0) <= 1e-12 && std::abs(s.a3) <= 1e-12 &&
         std::abs(s.a4 + 1.0 / 45.0) <= 1e-12 && std::abs(s.c - 1.0) <= 1e-12;
}

}  // namespace

// Intrinsics are built in layers, each overwriting the one before: EXIF focal length, DJI dewarp
// data, the XMP camera block, then the user's priors, with a placeholder last if there is still no
// focal length. The order of the steps is therefore the order of precedence. Only a missing size
// or an unsupported coordinate system fails the image; other unusable tags are skipped, mostly
// with a warning.
std::expected<ExtractedImage, ImageMetadataError> read_image_metadata(
    const ImageMetadata& record, const common::UserIntrinsicPriors& priors,
    CameraFamily chosen_family) {
  ExtractedImage out;
  common::ImageExtractedInformation& info = out.info;

  // 1. Label and identity.
  const auto make = first_string(record, {"IFD0:Make", "EXIF:Make", "Make"});
  const auto model = first_string(record, {"IFD0:Model", "EXIF:Model", "Model"});
  // The outer trim removes the joining space when one part is missing, so a lone model does not
  // start with a blank.
  info.camera_make_model = std::string(trim(make.value_or("") + " " + model.value_or("")));
  info.camera_make = Identity(make);
  info.camera_model_name = Identity(model);
  std::optional<std::string> serial =
      Identity(tag_string(record, "XMP-drone-dji:CameraSerialNumber"));
  // `Identity` has already run on the DJI tag, so a blank serial there counts as missing and the
  // search goes on. Each later lookup runs only while nothing has been found.
  if (!serial) {
    serial = first_string(record, {"ExifIFD:SerialNumber", "IFD0:SerialNumber",
                                   "EXIF:SerialNumber", "XMP-exifEX:BodySerialNumber",
                                   "XMP-aux:SerialNumber"});
    if (!serial) serial = tag_any_group(record, "SerialNumber");
    if (!serial) serial = tag_string(record, "SerialNumber");
  }
  info.camera_serial_number = Identity(serial);
  auto lens = first_string(record, {"ExifIFD:LensModel", "IFD0:LensModel", "EXIF:LensModel",
                                    "XMP-exifEX:LensModel", "XMP-aux:Lens"});
  if (!lens) lens = tag_any_group(record, "LensModel");
  if (!lens) lens = tag_string(record, "LensModel");
  info.lens_model = Identity(lens);
  auto lens_serial = first_string(
      record, {"ExifIFD:LensSerialNumber", "IFD0:LensSerialNumber", "EXIF:LensSerialNumber",
               "XMP-exifEX:LensSerialNumber", "XMP-aux:LensSerialNumber"});
  if (!lens_serial) lens_serial = tag_any_group(record, "LensSerialNumber");
  if (!lens_serial) lens_serial = tag_string(record, "LensSerialNumber");
  info.lens_serial_number = Identity(lens_serial);
  info.drone_model = Identity(tag_string(record, "XMP-drone-dji:DroneModel"));
  info.drone_serial_number = Identity(tag_string(record, "XMP-drone-dji:DroneSerialNumber"));
  log::Debug(kExifToolTarget,
             "Extracting info for camera: {} (serial={}, lens={}, lens serial={}, drone={}, "
             "drone serial={})",
             info.camera_make_model, OptionalText(info.camera_serial_number),
             OptionalText(info.lens_model), OptionalText(info.lens_serial_number),
             OptionalText(info.drone_model), OptionalText(info.drone_serial_number));
  const bool dji = is_dji_make(record);
  const bool autel = is_autel_make(record);
  // DJI and Autel share one path from here on: the dewarp data and the absolute altitude are read
  // for both, although the tags carry a DJI group name. The flag also travels with each error.
  const bool drone = dji || autel;

  // 2. Capture time.
  info.timestamp = CaptureTime(record);
  if (info.timestamp) {
    log::Trace(kExifToolTarget, "Parsed timestamp: {}", info.timestamp->ToRfc3339());
  } else {
    log::Debug(kExifToolTarget, "No capture timestamp (DateTimeOriginal/CreateDate)");
  }

  // 3. Exposure.
  info.iso = first_f64(record, {"ExifIFD:ISO", "EXIF:ISO", "ISO"}).value_or(0.0);
  // As with the ISO value, 0 stands for a missing tag.
  info.aperture = first_f64(record, {"ExifIFD:FNumber", "EXIF:FNumber", "FNumber"}).value_or(0.0);
  info.shutter_speed = ShutterSeconds(
      first_string(record, {"ExifIFD:ShutterSpeed", "EXIF:ShutterSpeed", "ShutterSpeed",
                            "ExifIFD:ExposureTime", "EXIF:ExposureTime", "ExposureTime"}));

  // 4. Device classification from the chosen family.
  static constexpr DeviceType kDroneTypes[] = {DeviceType::kRgbDrone, DeviceType::kRgbFisheye,
                                               DeviceType::kRgbSphere};
  // The enum value indexes both three-entry tables, so their order must match that of
  // `CameraFamily`. A new family needs an entry in each table, or the index runs past the end.
  const auto family_index = static_cast<std::size_t>(chosen_family);
  if (drone) {
    out.device_make = dji ? DeviceMake::kDjiDrone : DeviceMake::kAutelDrone;
    out.device_type = kDroneTypes[family_index];
  } else {
    static constexpr DeviceType kCameraTypes[] = {DeviceType::kRgbCamera, DeviceType::kRgbFisheye,
                                                  DeviceType::kRgbSphere};
    // Device type and make follow the caller's family. The XMP model type read later can change
    // `out.family` but does not come back to change these. A sphere keeps the generic frame make.
    out.device_make = chosen_family == CameraFamily::kFisheye ? DeviceMake::kFisheye
                                                              : DeviceMake::kGenericFrameCamera;
    out.device_type = kCameraTypes[family_index];
  }
  log::Debug(kExifToolTarget, "Device type: {}, make: {}", common::enum_name(out.device_type),
             common::enum_name(out.device_make));

  // 5. Size. ExifTool gives a PNG's size only in its PNG group.
  const auto width_tag = first_f64(record, {"ExifIFD:ExifImageWidth", "EXIF:ImageWidth",
                                            "File:ImageWidth", "PNG:ImageWidth", "ImageWidth"});
  // Written as a negated comparison so that NaN is refused together with zero and negative sizes.
  if (!width_tag || !(*width_tag > 0.0)) {
    return std::unexpected(ImageMetadataError{"Missing image width", drone});
  }
  const auto height_tag = first_f64(record, {"ExifIFD:ExifImageHeight", "EXIF:ImageHeight",
                                             "File:ImageHeight", "PNG:ImageHeight",
                                             "ImageHeight"});
  if (!height_tag || !(*height_tag > 0.0)) {
    return std::unexpected(ImageMetadataError{"Missing image height", drone});
  }
  info.image_width = saturate_u32(*width_tag);
  info.image_height = saturate_u32(*height_tag);
  // Later pixel arithmetic uses the stored integer size rather than the tag's number, so the
  // priors agree with the size in the record.
  const double width = info.image_width;
  const double height = info.image_height;

  // 6. Focal length from EXIF.
  const ExifFocal exif = focal_from_exif(
      first_f64(record, {"ExifIFD:FocalLength", "EXIF:FocalLength", "FocalLength"}),
      first_f64(record, {"ExifIFD:FocalLengthIn35mmFormat", "EXIF:FocalLengthIn35mmFormat",
                         "FocalLengthIn35mmFormat"}),
      record, width);
  const std::optional<double> focal = exif.focal_px;
  const std::optional<double> pitch = exif.pitch_mm;  // millimetres per pixel
  const std::optional<double> focal_mm = exif.focal_mm;
  // Three outcomes: a focal length in pixels is used, one known only in millimetres is dropped
  // with a warning, and none at all passes silently here.
  if (focal) {
    log::Debug(kExifToolTarget, "EXIF focal -> pixels: focal_px={:.2f}, pixel_size_mm={}", *focal,
               pitch ? "Some(" + fmt::format("{}", *pitch) + ")" : std::string("None"));
  } else if (focal_mm) {
    log::Warn(kExifToolTarget,
              "EXIF FocalLength present but no FocalLengthIn35mmFormat, FocalPlaneXResolution, "
              "or sensor-spec table entry for `{}` — dropping the EXIF focal prior.",
              info.camera_make_model);
  }
  // Zero means that no source has given a focal length yet; the placeholder step tests for it.
  // EXIF gives a single focal length, so both axes start equal.
  double fx = focal.value_or(0.0), fy = focal.value_or(0.0);
  // Left unset until some source gives it, so that the image centre is filled in only at the end.
  std::optional<std::array<double, 2>> principal;  // from dewarp data or the XMP block
  Distortion dist;

  // 7. DJI dewarp data.
  if (drone) {
    // This only warns. The dewarp data below is still read and applied.
    if (auto flag = tag_f64(record, "XMP-drone-dji:DewarpFlag"); flag && saturate_u32(*flag) == 1) {
      log::Warn(kExifToolTarget,
                "XMP-drone-dji:DewarpFlag=1 — image is dewarped, this could pose serious issues !");
    }
    if (auto text = tag_string(record, "XMP-drone-dji:DewarpData")) {
      std::string_view data = trim(*text);
      // With a semicolon present, only the part between the first and the second one is kept,
      // which drops a leading label: "label;3700,3700,..." leaves the numbers.
      if (data.find(';') != std::string_view::npos) data = split(data, ';')[1];
      data = trim(data);
      const auto pieces = split(data, ',');
      std::optional<std::array<double, 9>> values;
      // More than nine values are accepted and the surplus is ignored; only fewer than nine is an
      // error.
      if (pieces.size() < 9) {
        log::Warn(kExifToolTarget,
                  "DewarpData has unexpected format (expected 9 calibration values, got {}): {}",
                  pieces.size(), trim(*text));
      } else {
        values.emplace();
        for (std::size_t i = 0; i < 9 && values; ++i) {
          auto number = parse_number(trim(pieces[i]));
          if (number) {
            (*values)[i] = *number;
          } else {
            // Clearing the array also ends the loop through its condition, so a half-read
            // calibration can never be applied.
            values.reset();
          }
        }
      }
      if (values) {
        // The order matters: here k3 comes last, after p1 and p2, whereas the XMP distortion list
        // further down has k3 third.
        const auto [dfx, dfy, cx_off, cy_off, k1, k2, p1, p2, k3] = *values;
        // The nine values are taken together or not at all. Without a positive focal length on
        // both axes the EXIF focal length stays and the distortion remains unset.
        if (dfx > 0.0 && dfy > 0.0) {
          log::Debug(kExifToolTarget,
                     "DewarpData applied: fx={:.2f} fy={:.2f} cx_off={:.2f} cy_off={:.2f} "
                     "k1={:.6f} k2={:.6f} k3={:.6f} p1={:.6f} p2={:.6f}",
                     dfx, dfy, cx_off, cy_off, k1, k2, k3, p1, p2);
          fx = dfx;
          fy = dfy;
          principal = {width / 2.0 - cx_off, height / 2.0 + cy_off};
          dist.k1 = k1, dist.k2 = k2, dist.k3 = k3, dist.p1 = p1, dist.p2 = p2;
          dist.has_k1 = dist.has_k2 = dist.has_k3 = dist.has_p1 = dist.has_p2 = true;
        } else {
          log::Warn(kExifToolTarget,
                    "DewarpData parsed but fx/fy are non-positive (fx={}, fy={}) — treating as "
                    "invalid and falling back to other intrinsic sources",
                    dfx, dfy);
        }
      }
    }
  }

  // 8. XMP GPS accuracy.
  const auto xy_accuracy = first_f64(record, {"XMP-Camera:GPSXYAccuracy", "Xmp.Camera.GPSXYAccuracy"});
  const auto z_accuracy = first_f64(record, {"XMP-Camera:GPSZAccuracy", "Xmp.Camera.GPSZAccuracy"});
  bool xmp_accuracy = false;
  // Horizontal and vertical accuracy count only as a pair, both above zero. When `xmp_accuracy` is
  // true both optionals hold a value, which the accuracy step relies on when it dereferences them.
  if (xy_accuracy && z_accuracy) {
    xmp_accuracy = *xy_accuracy > 0.0 && *z_accuracy > 0.0;
    if (!xmp_accuracy) {
      log::Warn(kExifToolTarget,
                "Xmp.Camera GPS accuracy present but non-positive (xy={}, z={}) — ignoring",
                *xy_accuracy, *z_accuracy);
    }
  } else if (xy_accuracy || z_accuracy) {
    log::Warn(kExifToolTarget,
              "Xmp.Camera has only one of GPSXYAccuracy / GPSZAccuracy — ignoring both");
  }

  // 9. XMP camera model type.
  const auto model_type = first_string(record, {"XMP-Camera:ModelType", "Xmp.Camera.ModelType"});
  // This flag, not the family, decides whether the fisheye tags are read. An image whose fisheye
  // family comes only from the caller does not use the polynomial.
  const bool fisheye_type = model_type && equals_ignoring_case(trim(*model_type), "fisheye");
  out.family = chosen_family;
  // A recognised model type overrides the caller's family; any other text leaves it as chosen.
  if (model_type && equals_ignoring_case(trim(*model_type), "perspective")) {
    out.family = CameraFamily::kFrame;
  } else if (fisheye_type) {
    out.family = CameraFamily::kFisheye;
  }

  // 10. XMP camera block.
  std::optional<common::ScaramuzzaShape> fisheye_shape;
  const auto horiz_cs = first_string(record, {"XMP-Camera:HorizCS", "Xmp.Camera.HorizCS"});
  const auto perspective_focal = first_f64(
      record, {"XMP-Camera:PerspectiveFocalLength", "Xmp.Camera.PerspectiveFocalLength"});
  // Any one of the three tags opens the block. A vertical system on its own does not, so it is not
  // checked in that case.
  if (horiz_cs || perspective_focal || model_type) {
    if (auto vert_cs = first_string(record, {"XMP-Camera:VertCS", "Xmp.Camera.VertCS"})) {
      const std::string_view value = trim(*vert_cs);
      // A height in another system would be stored as if it were ellipsoidal, so the whole image
      // is refused instead of only its altitude. A missing tag is accepted.
      if (!equals_ignoring_case(value, "EPSG:4979") && !equals_ignoring_case(value, "ellipsoidal")) {
        return std::unexpected(ImageMetadataError{
            fmt::format("Xmp.Camera.VertCS is `{}`; only WGS84 ellipsoidal heights (`ellipsoidal` "
                        "or EPSG:4979) are supported via EXIF.",
                        value),
            drone});
      }
    }
    // The same applies to the horizontal system: a missing tag passes, and anything but the two
    // spellings of WGS84 fails the image.
    if (horiz_cs && !equals_ignoring_case(*horiz_cs, "WGS84") &&
        !equals_ignoring_case(*horiz_cs, "EPSG:4326")) {
      return std::unexpected(ImageMetadataError{
          fmt::format("Xmp.Camera.HorizCS is `{}`; only EPSG:4326 (WGS84) is supported.",
                      *horiz_cs),
          drone});
    }
    std::optional<std::array<double, 2>> xmp_principal;
    if (auto mm = LeadingNumbers(
            first_string(record, {"XMP-Camera:PrincipalPoint", "Xmp.Camera.PrincipalPoint"}), 2)) {
      if (pitch) {
        // The tag is in millimetres with y counted up from the bottom edge, while pixel rows count
        // down from the top. With a pitch of 0.005 mm and a height of 3000, (10, 7) becomes x =
        // 2000 and y = 3000 - 1400 = 1600.
        xmp_principal = {(*mm)[0] / *pitch, height - (*mm)[1] / *pitch};
      } else {
        log::Warn(kExifToolTarget,
                  "Xmp.Camera.PrincipalPoint present but no sensor-width signal (35mm-eq or "
                  "FocalPlaneXResolution) to convert mm to pixels — using the image centre.");
      }
    }
    // The two branches exclude each other: with the fisheye type a perspective focal length is
    // ignored, even when the fisheye tags turn out to be missing or unusable.
    if (fisheye_type) {
      const auto polynomial = first_number_list(
          record, {"XMP-Camera:FisheyePolynomial", "Xmp.Camera.FisheyePolynomial"});
      auto affine = first_number_list(
          record, {"XMP-Camera:FisheyeAffineMatrix", "Xmp.Camera.FisheyeAffineMatrix"});
      // The copy below does not check its bounds, so exactly four numbers are required. A matrix
      // of another size counts as missing and leads to the warning about a lone tag.
      if (affine && affine->size() != 4) affine.reset();
      // True when exactly one of the two is present. With both missing, neither branch runs and
      // nothing is logged.
      if (polynomial.has_value() != affine.has_value()) {
        log::Warn(kExifToolTarget,
                  "Xmp.Camera has only one of FisheyeAffineMatrix / FisheyePolynomial — dropping "
                  "the fisheye intrinsics, keeping GPS / accuracy.");
      } else if (polynomial) {
        XmpFisheyeCalibration calibration;
        calibration.polynomial = *polynomial;
        std::copy(affine->begin(), affine->end(), calibration.affine);
        const std::array<double, 2> used =
            xmp_principal.value_or(std::array<double, 2>{width / 2.0, height / 2.0});
        const FisheyeFit fit = fit_fisheye(calibration, used[0], used[1], width, height);
        // An unusable fit leaves the focal length and principal point from the earlier sources
        // untouched.
        if (const auto* unusable = std::get_if<FisheyeUnusable>(&fit)) {
          log::Warn(kExifToolTarget,
                    "Xmp.Camera fisheye tags not usable ({}) — dropping the fisheye intrinsics, "
                    "keeping GPS / accuracy.",
                    unusable->message);
        } else {
          const auto* fitted = std::get_if<FisheyeFitted>(&fit);
          // A fit has either been fitted or only seeded. Both carry a focal length and a shape,
          // but only the fitted one has an error to log. `std::get` throws if the variant holds
          // anything else.
          const double f = fitted ? fitted->f : std::get<FisheyeSeeded>(fit).f;
          const common::ScaramuzzaShape shape =
              fitted ? fitted->shape : std::get<FisheyeSeeded>(fit).shape;
          log::Debug(kExifToolTarget,
                     "Xmp.Camera fisheye -> SCARAMUZZA: f={:.2f} px, pp=({:.2f}, {:.2f}) px, "
                     "shape={}, fit error={} px",
                     f, used[0], used[1], common::debug_text(shape),
                     fitted ? "Some(" + fmt::format("{}", fitted->fit_error_px) + ")"
                            : std::string("None"));
          fx = fy = f;
          // The principal point has to be the one the fit was made with. It therefore replaces an
          // earlier one from the dewarp data even when it is just the image centre.
          principal = used;
          fisheye_shape = shape;
        }
      }
    } else if (perspective_focal && *perspective_focal > 0.0) {
      if (pitch) {
        // Millimetres divided by millimetres per pixel: 24 mm at a pitch of 0.005 gives 4800 px,
        // used for both axes.
        fx = fy = *perspective_focal / *pitch;
        log::Debug(kExifToolTarget, "Xmp.Camera.PerspectiveFocalLength {} mm -> {:.2f} px",
                   *perspective_focal, fx);
        // Distortion is read only once the focal length could be converted, so the terms are not
        // combined with a focal length from another source. Fewer than five readable numbers leave
        // the earlier terms as they are.
        if (auto terms = LeadingNumbers(first_string(record, {"XMP-Camera:PerspectiveDistortion",
                                                              "Xmp.Camera.PerspectiveDistortion"}),
                                        5)) {
          dist.k1 = (*terms)[0], dist.k2 = (*terms)[1], dist.k3 = (*terms)[2];
          dist.p1 = (*terms)[3], dist.p2 = (*terms)[4];
          dist.has_k1 = dist.has_k2 = dist.has_k3 = dist.has_p1 = dist.has_p2 = true;
          log::Debug(kExifToolTarget, "Xmp.Camera.PerspectiveDistortion applied");
        }
        // Without an XMP principal point, one set by the dewarp data stays in force.
        if (xmp_principal) {
          principal = xmp_principal;
          log::Debug(kExifToolTarget, "Xmp.Camera.PrincipalPoint applied: ({:.2f}, {:.2f}) px",
                     (*principal)[0], (*principal)[1]);
        }
      } else {
        log::Warn(kExifToolTarget,
                  "Xmp.Camera intrinsics present but no sensor-width signal (35mm-eq or "
                  "FocalPlaneXResolution) to convert mm to pixels — dropping intrinsics, keeping "
                  "GPS / accuracy.");
      }
    }
  }

  // 11. Position. With a ref the number's magnitude takes the ref's sign; a
  // signed number without a ref keeps its sign.
  const auto latitude = first_f64(record, {"GPS:GPSLatitude", "EXIF:GPSLatitude", "GPSLatitude"});
  const auto longitude =
      first_f64(record, {"GPS:GPSLongitude", "EXIF:GPSLongitude", "GPSLongitude"});
  const auto altitude = first_f64(record, {"GPS:GPSAltitude", "EXIF:GPSAltitude", "GPSAltitude"});
  const auto latitude_ref =
      first_string(record, {"GPS:GPSLatitudeRef", "EXIF:GPSLatitudeRef", "GPSLatitudeRef"});
  const auto longitude_ref =
      first_string(record, {"GPS:GPSLongitudeRef", "EXIF:GPSLongitudeRef", "GPSLongitudeRef"});
  const auto altitude_ref =
      first_string(record, {"GPS:GPSAltitudeRef", "EXIF:GPSAltitudeRef", "GPSAltitudeRef"});
  // Both coordinates are needed. A lone latitude or longitude is still stored, so readers must
  // check this flag first; 0 alone does not tell a missing value from a real one.
  info.has_geo_prior = latitude && longitude;
  // Only the first letter counts, in either case, so "S" and "South" both make the latitude
  // negative.
  info.prior_lat = latitude ? Signed(*latitude, latitude_ref, [](const std::string& ref) {
    return upper_ascii(ref).starts_with("S");
  }) : 0.0;
  info.prior_lon = longitude ? Signed(*longitude, longitude_ref, [](const std::string& ref) {
    return upper_ascii(ref).starts_with("W");
  }) : 0.0;
  // ExifTool can give this ref as a number or in words, so both "1" and "Below Sea Level" are
  // handled: 12 with either becomes -12.
  info.prior_alt = altitude ? Signed(*altitude, altitude_ref, [](const std::string& ref) {
    return ref == "1" || lower_ascii(ref).find("below") != std::string::npos;
  }) : 0.0;
  if (drone) {
    // The drone's own altitude replaces the EXIF one and keeps its own sign; the altitude ref is
    // not applied to it.
    if (auto drone_altitude = tag_f64(record, "XMP-drone-dji:AbsoluteAltitude")) {
      info.prior_alt = *drone_altitude;
    }
  }
  log::Debug(kExifToolTarget, "GPS prior: has={} lat={} lon={} alt={}", info.has_geo_prior,
             info.prior_lat, info.prior_lon, info.prior_alt);

  // 12. Accuracy, first rule that applies.
  const auto rtk_lat = tag_f64(record, "XMP-drone-dji:RtkStdLat");
  const auto rtk_lon = tag_f64(record, "XMP-drone-dji:RtkStdLon");
  const auto rtk_hgt = tag_f64(record, "XMP-drone-dji:RtkStdHgt");
  const auto rtk_flag = tag_f64(record, "XMP-drone-dji:RtkFlag");
  // Assumed true, and cleared only by the last branch. The first three rules do not look at the
  // position, so an accuracy can be present without a geo prior.
  info.has_geo_prior_accuracy = true;
  if (xmp_accuracy) {
    info.accuracy_horizontal_meters = *xy_accuracy;
    info.accuracy_vertical_meters = *z_accuracy;
  } else if (rtk_lat && rtk_lon && rtk_hgt) {
    // The record has one horizontal figure, so the two deviations are averaged: 0.012 and 0.016
    // give 0.014.
    info.accuracy_horizontal_meters = (*rtk_lat + *rtk_lon) * 0.5;
    info.accuracy_vertical_meters = *rtk_hgt;
  } else if (rtk_flag) {
    // The saturating conversion keeps NaN or a huge value from being an undefined cast. A flag
    // outside the three cases gets 10 m and 15 m, which is coarser than the default for a position
    // without a flag.
    switch (saturate_i32(*rtk_flag)) {
      case 16: info.accuracy_horizontal_meters = 5.0, info.accuracy_vertical_meters = 10.0; break;
      case 34: info.accuracy_horizontal_meters = 1.0, info.accuracy_vertical_meters = 1.5; break;
      case 50: info.accuracy_horizontal_meters = 0.02, info.accuracy_vertical_meters = 0.03; break;
      default: info.accuracy_horizontal_meters = 10.0, info.accuracy_vertical_meters = 15.0;
    }
  } else if (info.has_geo_prior) {
    info.accuracy_horizontal_meters = 5.0;
    info.accuracy_vertical_meters = 10.0;
  } else {
    info.has_geo_prior_accuracy = false;
  }

  // 13. User priors, value by value.
  if (priors.fx) fx = fy = *priors.fx;
  // Each row ties an optional prior to the value and the flag it controls. The pointers refer to
  // the local `dist`, so the table must not outlive this function.
  const std::pair<const std::optional<double>&, std::pair<double*, bool*>> user_terms[] = {
      {priors.k1, {&dist.k1, &dist.has_k1}}, {priors.k2, {&dist.k2, &dist.has_k2}},
      {priors.k3, {&dist.k3, &dist.has_k3}}, {priors.k4, {&dist.k4, &dist.has_k4}},
      {priors.p1, {&dist.p1, &dist.has_p1}}, {priors.p2, {&dist.p2, &dist.has_p2}},
  };
  for (const auto& [given, target] : user_terms) {
    // A term given as 0 still sets its flag, so a user who states zero distortion raises the rung
    // just as a measured value would.
    if (given) {
      *target.first = *given;
      *target.second = true;
    }
  }

  // 14. Placeholder focal length.
  const bool placeholder = !(fx > 0.0);
  // This has to come after the user's priors, or it would hide that a focal length was given. The
  // negated test also catches NaN. The result is kept because the rung depends on it.
  if (placeholder) {
    // Half the width corresponds to a horizontal view of 90 degrees in a pinhole model: 4000 px
    // wide gives 2000 px.
    fx = fy = static_cast<double>(info.image_width) * 0.5;
    log::Debug(kExifToolTarget,
               "No focal length from EXIF or user priors; using the C0 placeholder ({:.1f} px)",
               fx);
  }
  info.prior_focal_length = {fx, fy};

  // 15. Principal point.
  const std::array<double, 2> centre =
      principal.value_or(std::array<double, 2>{width / 2.0, height / 2.0});
  // The coordinates are overridden one by one. For a 4000 x 3000 image with no other source, a
  // user cx of 2010 alone gives (2010, 1500).
  info.prior_optical_center = {priors.cx.value_or(centre[0]), priors.cy.value_or(centre[1])};
  info.prior_radial_distortion = {dist.k1, dist.k2, dist.k3, dist.k4};
  info.prior_tangential_distortion = {dist.p1, dist.p2};

  // 16. Fisheye shape.
  if (out.family == CameraFamily::kFisheye) info.prior_fisheye_shape = fisheye_shape;

  // 17. Prior rung.
  if (placeholder || out.family == CameraFamily::kSphere) {
    // With a guessed focal length the other terms cannot raise the rung, even if the user gave all
    // of them. A sphere ends here whatever its tags say.
    out.rung = CameraPriorRung::kC0;
  } else if (out.family == CameraFamily::kFrame) {
    // All five terms must be set; k1 alone, for example, stays at kC1. The dewarp data and the XMP
    // list set all five and so reach kC2. Only the user's priors set k4, so kC3 needs the user.
    const bool five = dist.has_k1 && dist.has_k2 && dist.has_k3 && dist.has_p1 && dist.has_p2;
    out.rung = five && dist.has_k4 ? CameraPriorRung::kC3
               : five              ? CameraPriorRung::kC2
                                   : CameraPriorRung::kC1;
  } else {
    // A missing shape and an equidistant one rank the same, since neither says more than the focal
    // length. Only a shape that departs from it earns the higher rung.
    out.rung = info.prior_fisheye_shape && !IsEquidistantSeed(*info.prior_fisheye_shape)
                   ? CameraPriorRung::kC2
                   : CameraPriorRung::kC1;
  }
  log::Debug(kExifToolTarget,
             "Final intrinsics: fx={} fy={} cx={} cy={} k1={} k2={} k3={} k4={} p1={} p2={} "
             "fisheye_shape={} -> family={} rung={}",
             fx, fy, info.prior_optical_center[0], info.prior_optical_center[1], dist.k1, dist.k2,
             dist.k3, dist.k4, dist.p1, dist.p2,
             info.prior_fisheye_shape ? "Some(" + common::debug_text(*info.prior_fisheye_shape) + ")"
                                      : std::string("None"),
             common::enum_name(out.family), common::enum_name(out.rung));
  return out;
}

// Lists the JPEG and PNG files directly inside `folder`, without descending into subfolders. The
// order is whatever the file system gives, so a caller that needs a stable order must sort. A path
// that is not a directory gives an empty list, while a failure during reading gives the error and
// no partial list.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_image_files(
    const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error);
    // This follows symbolic links, so a link to an image file is listed under the link's own path.
    const bool regular = entries->is_regular_file(error);
    if (error) return std::unexpected(error);
    if (!regular) continue;
    // The extension includes its dot and is compared in lower case, so "A.JPG" matches. The file's
    // content is not examined.
    const std::string extension = lower_ascii(entries->path().extension().string());
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") {
      files.push_back(entries->path());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run. Without this test a listing cut short would be returned as complete.
  if (error) return std::unexpected(error);
  return files;
}

}  // namespace corvane::exif
