// The stand-alone HTML viewer page of a splat: the bundled viewer's page,
// style and script patched into one file, with the scene's files embedded
// as base64 script blocks that a loader script serves to the viewer.
//
// Failures are one `HtmlWriterError`; its code, message and params are fixed
// per kind.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"

namespace corvane::exports {

// The largest stream folder a page embeds, in bytes.
inline constexpr std::uint64_t kHtmlStreamLimit = 1'000'000'000;

struct HtmlWriterError {
  enum class Kind : std::uint8_t {
    kWriteFailed,      // path, detail: "146HW"
    kViewerMissing,    // detail: "148HW"
    kViewerMismatch,   // anchor (in detail): "150HW"
    kStreamTooLarge,   // stream_bytes: "152HW"
  };
  Kind kind = Kind::kWriteFailed;
  std::string path;
  std::string detail;
  std::uint64_t stream_bytes = 0;

  static HtmlWriterError write_failed(const std::filesystem::path& path,
                                      const std::error_code& error);
  static HtmlWriterError viewer_missing(std::string detail);
  static HtmlWriterError viewer_mismatch(std::string anchor);
  static HtmlWriterError stream_too_large(std::uint64_t bytes);

  std::string_view code() const;
  std::string message() const;
  std::vector<std::pair<std::string, common::ParamValue>> params() const;

  bool operator==(const HtmlWriterError&) const = default;
};

inline constexpr std::string_view kHtmlWriterTarget = "corvane_lib::export::html_writer";

// The scene a page embeds: a streamed SOG folder (all files of its tree,
// entry "lod-meta.json") or one SOG file (entry "scene.sog").
struct HtmlSceneSource {
  bool streamed = false;
  std::filesystem::path path;
};

// min x, min y, min z, max x, max y, max z.
using SceneBox = std::array<double, 6>;

// The viewer's settings: the defaults, with the initial camera framing
// `box` when its half diagonal is finite and above 0.
nlohmann::json viewer_settings(const std::optional<SceneBox>& box);

// Standard base64 (RFC 4648, "=" padding, no line breaks) of a byte stream
// fed in pieces of any size.
class Base64Encoder {
 public:
  explicit Base64Encoder(std::ostream& out) : out_(out) {}
  void Write(std::string_view bytes);
  // Writes the last group with its padding.
  void Finish();
  // The number of characters written so far.
  std::uint64_t written() const { return written_; }

 private:
  void Emit(const unsigned char* group, std::size_t count);
  std::ostream& out_;
  unsigned char pending_[3] = {0, 0, 0};
  std::size_t pending_count_ = 0;
  std::uint64_t written_ = 0;
};

// Writes the stand-alone viewer page of `scene` to `output` from the viewer
// in the resource folder's "static/supersplat"; answers the bytes written.
std::expected<std::uint64_t, HtmlWriterError> write_html_viewer(const common::AppHandle& app,
                                                                const HtmlSceneSource& scene,
                                                                const std::optional<SceneBox>& box,
                                                                const std::filesystem::path& output);

}  // namespace corvane::exports
