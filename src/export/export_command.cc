/*
 * Decides whether a splat is small or large, then hands it to one of three exporters, which build
 * output names from the context's stem and return those names on success. Small splats start from
 * a single PLY, large ones from the tiles or the folder of the stream. Helpers below the exporters
 * log the detailed cause and return an ExportError, which export_error_codes later turns into a
 * front-end record. The exporters share no state but the read-only context and the export folder,
 * where the HTML path looks for a .sog that already exists before encoding its own.
 */
#include "src/export/export_command.h"

#include <stdlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

using common::ErrorContext;
using common::FrontendErrorMessage;

// The two flags mark the record as fatal and as not a warning, so each failure built here stops
// being optional for the front end.
FrontendErrorMessage record(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(ErrorContext::kExport, true, false, code, std::move(message));
}

// Works on any range of key and value pairs and adds them in the range's own order. An empty range
// leaves the message unchanged.
template <typename Params>
FrontendErrorMessage with_params(FrontendErrorMessage message, const Params& params) {
  for (const auto& [key, value] : params) {
    message = std::move(message).with_param_value(key, value);
  }
  return message;
}

}  // namespace

// For PLY, tile merge and stream copy failures the text is fixed: the underlying cause appears
// only in the log line written where the failure arose. SOG, HTML and CRS failures instead carry
// the code and text of the wrapped error.
FrontendErrorMessage export_error_codes(const ExportError& error) {
  using Kind = ExportError::Kind;
  switch (error.kind) {
    case Kind::kSogFailed:
      return with_params(record(error.sog.code(), error.sog.user_message()),
                         error.sog.context_fields());
    case Kind::kPlyExportFailed:
      return record("138EC", "Failed to export the Gaussian splat as PLY.");
    case Kind::kTileMergeFailed:
      return record("520EC", "Failed to merge the splat's tiles into one PLY.");
    case Kind::kStreamCopyFailed:
      return record("139EC", "Failed to copy the splat stream into the export folder.");
    case Kind::kHtmlScratchFolder:
      // The system's reason goes in twice, once inside the readable message and once as the
      // "detail" parameter.
      return std::move(
                 record("157EC",
                        "Failed to create a scratch folder for the HTML viewer: " + error.detail))
          .with_param_value("detail", error.detail);
    case Kind::kStreamNotReady:
      // The same kind yields two records: check_stream sets update_pending when a stream exists
      // but an update is still pending, which calls for finishing it rather than building from
      // scratch.
      if (error.update_pending) {
        return record("75SE",
                      "An update of the splat's stream did not finish. Use \"Finish update\" in "
                      "the splat viewer, then export again.");
      }
      return record("73SE",
                    "The splat's stream has not been built, so it cannot be exported. Use "
                    "\"Build stream\" in the splat viewer, then export again.");
    case Kind::kStreamFolderMissing:
      return record("527EC", "The splat's stream folder could not be found.");
    case Kind::kEncoderUnavailable:
      return record("529EC",
                    "Cannot encode the splat: the converter was not prepared for this export.");
    case Kind::kExportCancelled: return record("531EC", "The export was canceled.");
    case Kind::kHtmlFailed:
      return with_params(record(error.html.code(), error.html.message()), error.html.params());
    case Kind::kSplatCrsFailed:
      return with_params(record(error.crs.code(), error.crs.message()), error.crs.params());
  }
  // Reached only if the kind holds a value outside the enumerators handled above.
  return record("", "");
}

std::expected<void, std::string> copy_ply(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  // Without overwrite_existing, copy_file reports an error when the destination exists, so a
  // repeated export into the same folder would fail.
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected("Failed to copy PLY: " + error.message());
  return {};
}

namespace {

using Kind = ExportError::Kind;
using Names = std::vector<std::string>;

std::string name_of(const fs::path& path) {
  return common::ToValidUtf8Lossy(path.filename().native());
}

// A path that cannot be examined, for instance for lack of permission, counts as absent, because
// exists returns false when it sets the error code.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Transforms only when the splat is georeferenced, a target EPSG is set and a transform was
// supplied; if one of the three is lacking, the PLY is copied unchanged. The cause is logged here
// because the returned error keeps only the kind.
std::expected<void, ExportError> write_splat_ply(const SplatExportContext& context,
                                                 const fs::path& source,
                                                 const fs::path& destination) {
  std::expected<void, std::string> written;
  if (!present(source)) {
    written = std::unexpected("Source PLY not found: " + source.string());
  } else if (context.splat.georeferenced && context.target_epsg && context.geo_transform) {
    written = context.geo_transform(source, destination);
  } else {
    written = copy_ply(source, destination);
  }
  if (!written) {
    log::Error(kExportCommandTarget, "  Failed to export the splat PLY: {}", written.error());
    return std::unexpected(ExportError::of(Kind::kPlyExportFailed));
  }
  return {};
}

std::expected<void, ExportError> encode_sog(const SplatExportContext& context,
                                            const fs::path& source, const fs::path& destination) {
  if (!context.encoder) return std::unexpected(ExportError::of(Kind::kEncoderUnavailable));
  log::Info(kExportCommandTarget, "  Encoding splat as SOG...");
  auto written = write_sog(source, destination, SogOptions{}, *context.encoder);
  if (!written) {
    // Cancellation gets its own kind and no error line in the log, so that it is not reported as
    // an encoding failure.
    if (written.error().kind == SogExportError::Kind::kCancelled) {
      return std::unexpected(ExportError::of(Kind::kExportCancelled));
    }
    log::Error(kExportCommandTarget, "  Failed to write SOG output: {}",
               written.error().user_message());
    return std::unexpected(ExportError::from(written.error()));
  }
  log::Info(kExportCommandTarget, "  Wrote {} ({} bytes)", destination.string(), written->bytes);
  return {};
}

// The stream folder of a large splat that is ready to export.
std::expected<fs::path, ExportError> check_stream(const common::SplatViewInfo& view) {
  // The view file is checked before the pending update, so if the file is absent the error goes
  // back without update_pending being set, even when an update is also pending.
  ExportError not_ready = ExportError::of(Kind::kStreamNotReady);
  if (view.view_path.empty() || !present(view.view_path)) return std::unexpected(not_ready);
  if (!view.pending_stream_update.empty()) {
    not_ready.update_pending = true;
    return std::unexpected(not_ready);
  }
  // Outdated coarser levels only cause a warning; they do not block the export.
  std::size_t stale = 0;
  for (const common::SplatTile& tile : view.tiles) stale += tile.lod_stale;
  if (stale > 0) {
    log::Warn(kExportCommandTarget,
              "  {} tile(s) have outdated coarser levels; the stream is exported as it is", stale);
  }
  const fs::path folder = fs::path(view.view_path).parent_path();
  // A bare file name such as "view.json" has no parent path, so there is no folder to hand on.
  if (folder.empty()) return std::unexpected(ExportError::of(Kind::kStreamFolderMissing));
  return folder;
}

// Runs after the SOG or stream is in place. If it fails, the whole SOG export answers with an
// error, although the main output is already in the export folder.
std::expected<std::string, ExportError> write_crs(const SplatExportContext& context) {
  auto written = write_splat_crs(context.export_dir, context.frame);
  if (!written) return std::unexpected(ExportError::from(written.error()));
  log::Info(kExportCommandTarget, "  Wrote {} ({})", name_of(*written), context.frame.debug_text());
  return name_of(*written);
}

// Needs a non-null context.app. Framing bounds are optional: without them the viewer is written
// with an empty box.
std::expected<Names, ExportError> write_viewer(const SplatExportContext& context,
                                               const HtmlSceneSource& scene,
                                               const std::optional<FramingBounds>& framing,
                                               const fs::path& viewer) {
  std::optional<SceneBox> box;
  if (framing) box = framing->box();
  auto written = write_html_viewer(*context.app, scene, box, viewer);
  if (!written) {
    log::Error(kExportCommandTarget, "  Failed to write HTML output: {}", written.error().message());
    return std::unexpected(ExportError::from(written.error()));
  }
  log::Info(kExportCommandTarget, "  Wrote {} ({} bytes)", viewer.string(), *written);
  return Names{name_of(viewer)};
}

void warn_missing(const fs::path& ply) {
  log::Warn(kExportCommandTarget, "  Splat PLY not found at {}, skipping", ply.string());
}

// A missing small PLY is a logged skip with an empty list, not an error. The large branch
// dereferences the view, which is valid because export_splats sets large only for a non-null view
// with tiles.
std::expected<Names, ExportError> export_ply(const SplatExportContext& context, bool large) {
  const fs::path output = context.export_dir / (context.stem + ".ply");
  if (!large) {
    if (!present(context.splat.ply)) {
      warn_missing(context.splat.ply);
      return Names{};
    }
    if (auto written = write_splat_ply(context, context.splat.ply, output); !written) {
      return std::unexpected(written.error());
    }
    return Names{name_of(output)};
  }
  const common::SplatViewInfo& view = *context.splat.view;
  log::Warn(kExportCommandTarget, "  Merging the {} tiles of a large splat into one PLY",
            view.tiles.size());
  // Merging and transforming need separate files. With stem "a" and a target EPSG, the tiles merge
  // into ".a_merged.ply" and write_splat_ply then produces "a.ply"; otherwise they merge straight
  // into "a.ply".
  const bool scratch = context.splat.georeferenced && context.target_epsg.has_value();
  const fs::path target =
      scratch ? context.export_dir / ("." + context.stem + "_merged.ply") : output;
  auto merged = merge_tiles(view, target);
  if (!merged) {
    log::Error(kExportCommandTarget, "  {}", merged.error());
    return std::unexpected(ExportError::of(Kind::kTileMergeFailed));
  }
  log::Info(kExportCommandTarget, "  Merged {} splats into {}", *merged, target.string());
  if (scratch) {
    auto written = write_splat_ply(context, target, output);
    std::error_code error;
    // The scratch PLY is removed before the result is checked, so a failed transform does not
    // leave it behind. remove returns false without an error when the file is already gone, hence
    // the "not found" text. Failing to remove it is only a warning.
    if (!fs::remove(target, error) || error) {
      log::Warn(kExportCommandTarget, "  Could not remove the merged scratch PLY: {}",
                error ? error.message() : "not found");
    }
    if (!written) return std::unexpected(written.error());
  }
  return Names{name_of(output)};
}

// The small branch checks for the PLY before encoding, so a missing PLY gives an empty list even
// when no encoder is available. The large branch never uses the encoder, since its stream is
// already built.
std::expected<Names, ExportError> export_sog(const SplatExportContext& context, bool large) {
  if (!large) {
    if (!present(context.splat.ply)) {
      warn_missing(context.splat.ply);
      return Names{};
    }
    const fs::path output = context.export_dir / (context.stem + ".sog");
    if (auto encoded = encode_sog(context, context.splat.ply, output); !encoded) {
      return std::unexpected(encoded.error());
    }
    auto side = write_crs(context);
    if (!side) return std::unexpected(side.error());
    return Names{name_of(output), *side};
  }
  auto stream = check_stream(*context.splat.view);
  if (!stream) return std::unexpected(stream.error());
  const fs::path destination = context.export_dir / (context.stem + "_stream");
  auto copied = copy_folder(*stream, destination);
  if (!copied) {
    log::Error(kExportCommandTarget, "  Failed to copy the stream {} -> {}: {}", stream->string(),
               destination.string(), copied.error().message());
    return std::unexpected(ExportError::of(Kind::kStreamCopyFailed));
  }
  log::Info(kExportCommandTarget, "  Copied the stream to {} ({} bytes)", destination.string(),
            *copied);
  auto side = write_crs(context);
  if (!side) return std::unexpected(side.error());
  // The slash marks a folder: stem "a" is answered as "a_stream/", followed by the side file's
  // name.
  return Names{name_of(destination) + "/", *side};
}

std::expected<Names, ExportError> export_html(const SplatExportContext& context, bool large) {
  const fs::path viewer = context.export_dir / (context.stem + ".html");
  if (large) {
    auto stream = check_stream(*context.splat.view);
    if (!stream) return std::unexpected(stream.error());
    return write_viewer(context, {true, *stream},
                        stream_framing_bounds(context.splat.view->view_path), viewer);
  }
  if (!present(context.splat.ply)) {
    warn_missing(context.splat.ply);
    return Names{};
  }
  // A .sog of the same stem already in the export folder is used as the scene, which saves a
  // second encoding and needs no encoder.
  fs::path scene = context.export_dir / (context.stem + ".sog");
  // Removes the scratch folder with its contents on every way out.
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } scratch;
  if (!present(scene)) {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::string pattern = (base / ".corvane-html-XXXXXX").string();
    // If the temporary folder lookup failed, mkdtemp is not called and that error is kept;
    // otherwise errno is read right after the failed call, before anything can change it. On
    // success mkdtemp replaces the X characters inside pattern, so the string then holds the real
    // folder name.
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
      if (!error) error = std::error_code(errno, std::generic_category());
      ExportError failed = ExportError::of(Kind::kHtmlScratchFolder);
      failed.detail = error.message();
      return std::unexpected(failed);
    }
    // Set only once the folder exists, so the destructor has nothing to remove after a failed
    // mkdtemp or when an existing .sog is used.
    scratch.path = pattern;
    scene = scratch.path / "scene.sog";
    if (auto encoded = encode_sog(context, context.splat.ply, scene); !encoded) {
      return std::unexpected(encoded.error());
    }
  }
  // The viewer is written before scratch is destroyed, so a temporary scene.sog still exists while
  // it is read. Framing comes from the PLY, not from the encoded scene.
  return write_viewer(context, {false, scene}, splat_framing_bounds(context.splat.ply), viewer);
}

}  // namespace

std::expected<std::vector<std::string>, ExportError> export_splats(
    const SplatExportContext& context, SplatFormat format) {
  // A view without tiles counts as small, so the splat is then exported from its single PLY.
  const bool large = context.splat.view != nullptr && !context.splat.view->tiles.empty();
  switch (format) {
    case SplatFormat::kPly: return export_ply(context, large);
    case SplatFormat::kSog: return export_sog(context, large);
    case SplatFormat::kHtml: return export_html(context, large);
  }
  return Names{};
}

}  // namespace corvane::exports
