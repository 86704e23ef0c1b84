// One video's ExifTool record turned into what the keyframe pipeline
// needs: frame rate, size, creation time, identity, focal length and the
// tags of a 360° video.
#include <string>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/exif/exiftool_processor.h"
#include "src/exif/exiftool_text.h"

namespace corvane::exif {
namespace {

using common::DateTime;

// With "-n" ExifTool writes "Composite:ImageSize" as "W H", without it as
// "WxH": the piece `index` of either form.
std::optional<double> ImageSizePiece(const ImageMetadata& record, std::size_t index) {
  // The tag is read as text and split here, so its two forms need no tag lookup of their own.
  const auto text = tag_string(record, "Composite:ImageSize");
  if (!text) return std::nullopt;
  // An 'x' anywhere in the text selects the "WxH" form: "3840x2160" splits at 'x', "3840 2160" at
  // the space.
  const char separator = text->find('x') != std::string::npos ? 'x' : ' ';
  std::vector<std::string_view> pieces;
  // With 'x' an empty piece keeps its place, so "x1080" still has its height at index 1. With
  // spaces an empty piece is only part of a longer run of spaces and is dropped, so the two
  // numbers stay at 0 and 1.
  for (std::string_view piece : split(trim(*text), separator)) {
    if (separator == 'x' || !piece.empty()) pieces.push_back(piece);
  }
  // A text with a single number, such as "3840", has a width but gives no height.
  if (pieces.size() <= index) return std::nullopt;
  return parse_number(trim(pieces[index]));
}

// Looks up one side of the frame. `axis` is pasted into the tag names ("Width" gives
// "Track1:ImageWidth") and `size_index` must name the same side in the composite size, 0 for width
// and 1 for height. The sides are looked up separately, so they can come from different tags: a
// width from "Track1:SourceImageWidth" may be paired with a height from "File:ImageHeight".
std::optional<double> Dimension(const ImageMetadata& record, std::string_view axis,
                                std::size_t size_index) {
  const std::string name(axis);
  if (auto value = first_f64(record, {"Track1:Image" + name, "Track1:SourceImage" + name})) {
    return value;
  }
  // The composite size ranks below the track's own tags and above the general image tags that
  // follow.
  if (auto value = ImageSizePiece(record, size_index)) return value;
  return first_f64(record, {"ExifIFD:ExifImage" + name, "EXIF:Image" + name,
                            "File:Image" + name, "Image" + name});
}

// Only the one text that `first_string` picks is parsed. If it cannot be read, as with
// "yesterday", the result is none, and the remaining keys are not tried.
std::optional<DateTime> CreationTime(const ImageMetadata& record) {
  const auto text = first_string(record, {"QuickTime:CreateDate", "QuickTime:CreationDate",
                                          "QuickTime:MediaCreateDate", "CreateDate"});
  if (!text) return std::nullopt;
  if (auto iso = DateTime::ParseLocalIso8601(*text)) return iso;
  // Each pair holds the separator within the date and the one before the time. "2023:06:01
  // 12:00:00" fits the first pair.
  for (auto [date, time] : {std::pair{':', ' '}, std::pair{'-', ' '}, std::pair{'-', 'T'}}) {
    if (auto read = DateTime::ParseLocalPattern(*text, date, time)) return read;
  }
  return std::nullopt;
}

// As in `CreationTime`, a single text is picked first: when it is blank the result is none,
// without a look at later keys.
std::optional<std::string> TrimmedText(const ImageMetadata& record,
                                       std::initializer_list<std::string_view> keys) {
  auto text = first_string(record, keys);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is only a view into the local `text`, so the characters must be copied before
  // returning.
  return std::string(trimmed);
}

std::string TimeText(const std::optional<DateTime>& time) {
  return time ? "Some(" + time->ToRfc3339() + ")" : "None";
}

}  // namespace

// Reads only the fields that belong to `kind`. A width of -1 and a height of 1080 appear as
// "-1x1080".
std::string VideoMetadataError::message() const {
  switch (kind) {
    case Kind::kMissingFrameRate:
      return "Video is missing frame rate information (Track1:VideoFrameRate). Cannot process "
             "this video.";
    case Kind::kInvalidFrameRate:
      return fmt::format("Invalid frame rate: {}. Frame rate must be positive.", frame_rate);
    case Kind::kMissingWidth:
      return "Video is missing width information (Track1:ImageWidth). Cannot process this video.";
    case Kind::kMissingHeight:
      return "Video is missing height information (Track1:ImageHeight). Cannot process this "
             "video.";
    case Kind::kInvalidDimensions:
      return fmt::format("Invalid video dimensions: {}x{}. Dimensions must be positive.", width,
                         height);
  }
  return {};
}

// The values behind the message as JSON. The kinds for a missing tag have none and give an empty
// object; a rate of 0 gives {"frameRate":0.0}.
nlohmann::ordered_json VideoMetadataError::params() const {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (kind == Kind::kInvalidFrameRate) params["frameRate"] = frame_rate;
  if (kind == Kind::kInvalidDimensions) {
    params["width"] = width;
    params["height"] = height;
  }
  return params;
}

// `manual_start` is both input and output: a time given by the caller wins, and an empty one is
// filled from the tags. Every error return comes before that write, so a failed call leaves it
// unchanged. `spherical` says how the caller treats the video, whatever its tags say.
std::expected<VideoMetadata, VideoMetadataError> read_video_metadata(
    const ImageMetadata& record, std::optional<DateTime>& manual_start, bool spherical) {
  using Kind = VideoMetadataError::Kind;
  VideoMetadata out;

  // 1. Frame rate.
  const auto rate = first_f64(record, {"Track1:VideoFrameRate", "VideoFrameRate"});
  if (!rate) return std::unexpected(VideoMetadataError{.kind = Kind::kMissingFrameRate});
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(*rate > 0.0)) {
    return std::unexpected(VideoMetadataError{.kind = Kind::kInvalidFrameRate, .frame_rate = *rate});
  }
  out.frame_rate = *rate;
  log::Debug(kExifToolTarget, "Video frame rate: {} fps", out.frame_rate);

  // 2. Size.
  const auto width = Dimension(record, "Width", 0);
  if (!width) return std::unexpected(VideoMetadataError{.kind = Kind::kMissingWidth});
  const auto height = Dimension(record, "Height", 1);
  if (!height) return std::unexpected(VideoMetadataError{.kind = Kind::kMissingHeight});
  // Both sides are known to be present by now, so the error can carry the two values even if just
  // one is bad.
  if (!(*width > 0.0) || !(*height > 0.0)) {
    return std::unexpected(VideoMetadataError{
        .kind = Kind::kInvalidDimensions, .width = *width, .height = *height});
  }
  out.width = *width;
  out.height = *height;
  log::Debug(kExifToolTarget, "Video dimensions: {}x{}", out.width, out.height);

  // 3. and 4. Creation time and timestamp.
  out.creation_time = CreationTime(record);
  if (manual_start) {
    log::Info(kExifToolTarget, "Using manual timestamp: {}", manual_start->ToRfc3339());
  } else {
    log::Debug(kExifToolTarget, "Video creation time: {}", TimeText(out.creation_time));
    // The caller's variable now holds this video's time. Passing it on to another video without
    // clearing it would make that time count as manual there.
    manual_start = out.creation_time;
  }
  // Either the manual time or the creation time, and empty when neither exists. `creation_time`
  // keeps the tag's value in both cases.
  out.timestamp = manual_start;

  // 5. Focal length, ordinary videos only.
  if (!spherical) {
    // The conversion to pixels needs `out.width`, so the size has to be read first. A 35 mm
    // equivalent of 26 on a 3840 px wide frame gives 3840 * 26 / 36, about 2773 px.
    out.focal_length_px =
        focal_from_exif(first_f64(record, {"ExifIFD:FocalLength", "EXIF:FocalLength",
                                           "FocalLength", "QuickTime:FocalLength",
                                           "Track1:FocalLength", "VideoKeys:FocalLength"}),
                        first_f64(record, {"ExifIFD:FocalLengthIn35mmFormat",
                                           "EXIF:FocalLengthIn35mmFormat",
                                           "FocalLengthIn35mmFormat",
                                           "VideoKeys:FocalLengthIn35mmFormat"}),
                        record, out.width)
            .focal_px;
    if (out.focal_length_px) {
      log::Debug(kExifToolTarget, "Video focal length (pixels) from metadata: ({:.2f}, {:.2f})",
                 *out.focal_length_px, *out.focal_length_px);
    } else {
      log::Debug(kExifToolTarget,
                 "No reliable focal length signal in video metadata (strong-path conversion "
                 "failed)");
    }
    // The image centre, set even when no focal length was found. Spherical videos keep the default
    // value.
    out.principal_point = {out.width / 2.0, out.height / 2.0};
  }

  // 6. and 7. The spherical tags.
  std::optional<bool> spherical_tag;
  // `spherical_tag` has three states, because the warnings below tell an absent tag from one that
  // says false. A number such as 1 is neither boolean nor string and leaves it empty, as if the
  // tag were absent.
  if (auto it = record.tags.find("XMP-GSpherical:Spherical"); it != record.tags.end()) {
    if (it->is_boolean()) spherical_tag = it->get<bool>();
    // Case is ignored, so "True" counts as true; any other text, such as "no", counts as false.
    if (it->is_string()) spherical_tag = lower_ascii(it->get_ref<const std::string&>()) == "true";
  }
  out.spherical = spherical_tag.value_or(false);
  out.projection_type = tag_string(record, "XMP-GSpherical:ProjectionType");
  if (spherical) {
    if (!spherical_tag) {
      log::Warn(kExifToolTarget, "Video is missing XMP-GSpherical:Spherical tag");
    } else if (!*spherical_tag) {
      log::Warn(kExifToolTarget, "Video XMP-GSpherical:Spherical is not set to true");
    }
    // Relies on `out.spherical` being set above, where an empty tag already became false.
    out.spherical_tag_missing_or_false = !out.spherical;
    if (!out.projection_type) {
      log::Warn(kExifToolTarget, "Video is missing XMP-GSpherical:ProjectionType tag");
      out.projection_type_missing = true;
    } else if (lower_ascii(*out.projection_type) != "equirectangular") {
      log::Warn(kExifToolTarget, "Video projection type is '{}', expected 'equirectangular'",
                *out.projection_type);
      // Keeps the tag's own spelling; only the comparison is done in lower case.
      out.unexpected_projection = out.projection_type;
    }
  }

  // 8. Identity.
  out.make = TrimmedText(record, {"IFD0:Make", "EXIF:Make", "Make", "Keys:Make", "UserData:Make",
                                  "Keys:AndroidMake"});
  out.model = TrimmedText(record, {"IFD0:Model", "EXIF:Model", "Model", "Keys:Model",
                                   "UserData:Model", "Keys:AndroidModel"});
  // A missing half becomes empty text and the trim removes the leftover space: make "Pixel"
  // without a model gives "Pixel", and neither gives an empty string.
  out.make_model = std::string(trim(out.make.value_or("") + " " + out.model.value_or("")));
  return out;
}

}  // namespace corvane::exif
