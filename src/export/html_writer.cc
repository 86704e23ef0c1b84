/*
 * Writes a splat as one HTML page that carries the viewer and the scene files inside it.
 * write_html_viewer reads the bundled viewer, checks the scene, lets patched_page build the page
 * in memory with a marker in it, and then streams the page out, putting the files as base64 blocks
 * in the marker's place. In the browser the loader script answers requests under ./scene/ from
 * those blocks, so block names, the tag type and the entry name must agree between the C++ and the
 * script. Failures travel as HtmlWriterError, which supplies code, text and parameters for the
 * frontend.
 */
#include "src/export/html_writer.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/export/splat_export.h"

namespace corvane::exports {
namespace fs = std::filesystem;

// Keeps the text of the system error, not the error code, so message() and params() need nothing
// but the stored strings. The path can be that of a source file or a folder as well as the page
// itself.
HtmlWriterError HtmlWriterError::write_failed(const fs::path& path, const std::error_code& error) {
  return {Kind::kWriteFailed, path.string(), error.message(), 0};
}
HtmlWriterError HtmlWriterError::viewer_missing(std::string detail) {
  return {Kind::kViewerMissing, "", std::move(detail), 0};
}
// The anchor is stored in the detail field, and params() hands it out under the name "anchor".
HtmlWriterError HtmlWriterError::viewer_mismatch(std::string anchor) {
  return {Kind::kViewerMismatch, "", std::move(anchor), 0};
}
HtmlWriterError HtmlWriterError::stream_too_large(std::uint64_t bytes) {
  return {Kind::kStreamTooLarge, "", "", bytes};
}

std::string_view HtmlWriterError::code() const {
  switch (kind) {
    case Kind::kWriteFailed: return "146HW";
    case Kind::kViewerMissing: return "148HW";
    case Kind::kViewerMismatch: return "150HW";
    case Kind::kStreamTooLarge: return "152HW";
  }
  // Reached only if kind holds a value outside the enum. The switch has no default label, so a
  // compiler that checks enum switches can point out a kind added without a code.
  return "";
}

std::string HtmlWriterError::message() const {
  switch (kind) {
    case Kind::kWriteFailed:
      return fmt::format("Could not write the HTML viewer to {}: {}", path, detail);
    case Kind::kViewerMissing:
      return fmt::format(
          "The bundled splat viewer could not be found ({}). The application may be "
          "incorrectly installed.",
          detail);
    case Kind::kViewerMismatch:
      return fmt::format(
          "The bundled splat viewer does not match what this version expects (`{}` is "
          "missing), so the scene could not be embedded in it.",
          detail);
    // Sizes are in units of 1e9 bytes with one decimal, so 1,260,000,000 bytes read as 1.3 GB.
    case Kind::kStreamTooLarge:
      return fmt::format(
          "The splat is too large for an HTML viewer: its stream is {:.1f} GB, and a page can "
          "carry at most {:.1f} GB. Export it as SOG instead.",
          static_cast<double>(stream_bytes) / 1e9, static_cast<double>(kHtmlStreamLimit) / 1e9);
  }
  return "";
}

std::vector<std::pair<std::string, common::ParamValue>> HtmlWriterError::params() const {
  switch (kind) {
    case Kind::kWriteFailed: return {{"path", path}, {"detail", detail}};
    case Kind::kViewerMissing: return {{"detail", detail}};
    case Kind::kViewerMismatch: return {{"anchor", detail}};
    case Kind::kStreamTooLarge:
      // Rounds to tenths as a number: 1,234,567,890 / 1e8 is about 12.3, which rounds to 12 and
      // gives 1.2. The limit is written out here while message() takes it from kHtmlStreamLimit,
      // so the two have to be changed together.
      return {{"streamGb", std::round(static_cast<double>(stream_bytes) / 1e8) / 10.0},
              {"limitGb", 1.0}};
  }
  return {};
}

namespace {

// Serves the embedded scene files to the viewer: requests for "./scene/..."
// are answered with object URLs of the decoded blocks.
constexpr std::string_view kLoaderScript = R"((function () {
            var base = new URL('./scene/', document.baseURI).href;
            var types = { json: 'application/json', webp: 'image/webp' };
            var index = null;
            var cache = {};
            function resolve(url) {
                var absolute;
                try { absolute = new URL(url, document.baseURI).href; } catch (e) { return null; }
                if (absolute.indexOf(base) !== 0) return null;
                var path = absolute.slice(base.length).split(/[?#]/)[0];
                try { path = decodeURIComponent(path); } catch (e) { return null; }
                if (cache[path]) return cache[path];
                if (!index) {
                    index = {};
                    var blocks = document.querySelectorAll('script[type="application/x-corvane-file"]');
                    for (var i = 0; i < blocks.length; i++) {
                        index[blocks[i].getAttribute('data-path')] = blocks[i];
                    }
                }
                var block = index[path];
                if (!block) return null;
                var text = atob(block.textContent);
                block.textContent = '';
                var bytes = new Uint8Array(text.length);
                for (var k = 0; k < text.length; k++) bytes[k] = text.charCodeAt(k);
                var dot = path.lastIndexOf('.');
                var extension = dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
                var type = types[extension] || 'application/octet-stream';
                cache[path] = URL.createObjectURL(new Blob([bytes], { type: type }));
                return cache[path];
            }
            var open = XMLHttpRequest.prototype.open;
            XMLHttpRequest.prototype.open = function (method, url) {
                var args = Array.prototype.slice.call(arguments);
                args[1] = resolve(url) || url;
                return open.apply(this, args);
            };
            var originalFetch = window.fetch;
            window.fetch = function (input, init) {
                var args = Array.prototype.slice.call(arguments);
                if (input instanceof Request) {
                    var found = resolve(input.url);
                    if (found) args[0] = found;
                } else {
                    args[0] = resolve(input) || input;
                }
                return originalFetch.apply(this, args);
            };
        })();)";

// Holds the place of the scene files in the patched page. write_html_viewer cuts the page here and
// does not write the marker itself, so the file contents never have to be held in the page string.
constexpr std::string_view kSceneMarker = "<!-- corvane:scene-files -->";

// Returns the bytes of one viewer file unchanged. An unresolved name is reported with the relative
// path, a file that will not open with the resolved one. An empty file is no error here, but
// patched_page then misses its anchors if it was the page or the script.
std::expected<std::string, HtmlWriterError> read_viewer_file(const common::AppHandle& app,
                                                             std::string_view name) {
  const fs::path relative = fs::path("static/supersplat") / name;
  auto resolved = app.Resolve(relative, common::BaseFolder::kResource);
  if (!resolved) {
    return std::unexpected(
        HtmlWriterError::viewer_missing(relative.string() + ": " + resolved.error()));
  }
  std::ifstream in(*resolved, std::ios::binary);
  // Saved right after the open, before another library call can change errno.
  const int open_error = errno;
  if (!in.is_open()) {
    return std::unexpected(HtmlWriterError::viewer_missing(
        resolved->string() + ": " + std::error_code(open_error, std::generic_category()).message()));
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the first `anchor` in `text`, or names the missing anchor.
std::expected<void, HtmlWriterError> replace_first(std::string& text, std::string_view anchor,
                                                   std::string_view replacement) {
  // Only the first occurrence counts, so the caller's order of replacements decides which one is
  // hit. If the anchor is missing, the text stays as it was.
  const std::size_t at = text.find(anchor);
  if (at == std::string::npos) {
    return std::unexpected(HtmlWriterError::viewer_mismatch(std::string(anchor)));
  }
  text.replace(at, anchor.size(), replacement);
  return {};
}

// Indents each line by 12 spaces to sit inside the style element and drops a carriage return at
// the line end. "a{\r\n}\n" becomes two indented lines with one newline between them and none at
// the end, and empty input gives an empty string.
std::string indented_style(std::string_view css) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < css.size()) {
    std::size_t end = css.find('\n', start);
    if (end == std::string_view::npos) end = css.size();
    std::string_view line = css.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out.append(12, ' ');
    out += line;
    // Steps over the newline. After a last line without one, start ends up past the size, which
    // also ends the loop.
    start = end + 1;
  }
  return out;
}

// For values inside double quotes, where a plain ">" may stay. Working on one character at a time
// keeps the "&" of an inserted entity from being escaped again. The browser undoes the escaping,
// so the loader sees the original file name.
std::string escape_attribute(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes the page and the script by value because both are edited. A missing anchor ends the work
// with an error naming it, since a page patched only in part would not show the scene.
std::expected<std::string, HtmlWriterError> patched_page(std::string html, std::string_view css,
                                                         std::string js,
                                                         const nlohmann::json& settings,
                                                         std::string_view entry) {
  const std::string style = indented_style(css);
  // Done on the script while it is still separate, so the search cannot hit text of the page.
  if (auto r = replace_first(js, "entity.setLocalEulerAngles(0, 0, 180);",
                             "/* no roll: the scene is already in the viewer's axes */");
      !r) {
    return std::unexpected(r.error());
  }
  // Nothing is replaced here. The loader works by wrapping fetch, so the page must still load its
  // content through that call for the embedded scene to be found.
  if (html.find("fetch(contentUrl)") == std::string::npos) {
    return std::unexpected(HtmlWriterError::viewer_mismatch("fetch(contentUrl)"));
  }
  const std::string module_tag = "<script type=\"module\">";
  // Applied from top to bottom, each on the result of the one before. The viewer script goes in
  // last, so that text inside it cannot be taken for an earlier anchor. The loader goes before the
  // module tag, because it must have replaced fetch and XMLHttpRequest before the viewer makes its
  // first request; module scripts run after the page is parsed, plain inline ones during it. The
  // tag itself is put back at the end of its replacement.
  const std::pair<std::string, std::string> patches[] = {
      {".compressed.ply", "/" + std::string(entry)},
      {module_tag, "<script>\n        " + std::string(kLoaderScript) + "\n        </script>\n        " +
                       module_tag},
      {"</body>", std::string(kSceneMarker) + "\n    </body>"},
      {"<link rel=\"stylesheet\" href=\"./index.css\">", "<style>\n" + style + "\n        </style>"},
      {"settings: fetch(settingsUrl).then(response => response.json())",
       "settings: " + settings.dump()},
      {"import { main } from './index.js';", js},
  };
  for (const auto& [anchor, replacement] : patches) {
    if (auto r = replace_first(html, anchor, replacement); !r) return std::unexpected(r.error());
  }
  return html;
}

}  // namespace

// Turns one to three bytes into four characters and reads only the first count bytes of the group,
// so leftovers from an earlier group do no harm. The single byte "M" (77) gives the indices 19 and
// 16, then two padding signs: "TQ==".
void Base64Encoder::Emit(const unsigned char* group, std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned value = (unsigned{group[0]} << 16) | (count > 1 ? unsigned{group[1]} << 8 : 0u) |
                         (count > 2 ? unsigned{group[2]} : 0u);
  char out[4] = {kAlphabet[(value >> 18) & 63], kAlphabet[(value >> 12) & 63],
                 count > 1 ? kAlphabet[(value >> 6) & 63] : '=',
                 count > 2 ? kAlphabet[value & 63] : '='};
  out_.write(out, 4);
  written_ += 4;
}

// Keeps up to two bytes for the next call, so the chunks may have any size. A chunk of 65536 bytes
// is 21845 full groups and one byte, which is completed by the start of the next chunk.
void Base64Encoder::Write(std::string_view bytes) {
  for (const char c : bytes) {
    pending_[pending_count_++] = static_cast<unsigned char>(c);
    if (pending_count_ == 3) {
      Emit(pending_, 3);
      pending_count_ = 0;
    }
  }
}

// Must be called after the last Write, or up to two final bytes are lost. It adds nothing when the
// length is a multiple of three, and a second call adds nothing either.
void Base64Encoder::Finish() {
  if (pending_count_ > 0) Emit(pending_, pending_count_);
  pending_count_ = 0;
}

// Builds the settings that replace the viewer's own settings request. Only the starting camera
// depends on the box; without a usable box it keeps the fixed position below.
nlohmann::json viewer_settings(const std::optional<SceneBox>& box) {
  using nlohmann::json;
  json initial = {{"position", {2, 2, -2}}, {"target", {0, 0, 0}}, {"fov", 75.0}};
  if (box) {
    const SceneBox& b = *box;
    // The box holds the three minimum coordinates first and then the three maximum ones. Half its
    // diagonal is the radius of the sphere around it, so a flat box still gets a distance.
    const double dx = b[3] - b[0], dy = b[4] - b[1], dz = b[5] - b[2];
    const double r = 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);
    // A box with NaN or infinite coordinates has no usable centre, and one of zero size would put
    // the camera on its own target. Both keep the default view.
    if (std::isfinite(r) && r > 0) {
      const double cx = (b[0] + b[3]) / 2, cy = (b[1] + b[4]) / 2, cz = (b[2] + b[5]) / 2;
      // The camera is moved along y and z so that its distance from the centre is d, which grows
      // with the box. For a box from 0 to 2 on each axis, r is about 1.73 and d about 2.85, so the
      // camera stands near (1, 2.63, 3.33) and looks at (1, 1, 1).
      const double d = r / 0.6087614290087207;
      initial = {{"position", {cx, cy + d * 0.573576436351046, cz + d * 0.8191520442889918}},
                 {"target", {cx, cy, cz}},
                 {"fov", 75.0}};
    }
  }
  // nlohmann's plain object keeps its keys in byte order.
  return json{
      {"version", 2},
      {"tonemapping", "none"},
      {"highPrecisionRendering", false},
      {"background", {{"color", {0.4, 0.4, 0.4}}}},
      {"postEffectSettings",
       {{"sharpness", {{"enabled", false}, {"amount", 0}}},
        {"bloom", {{"enabled", false}, {"intensity", 1}, {"blurLevel", 2}}},
        {"grading",
         {{"enabled", false},
          {"brightness", 0},
          {"contrast", 1},
          {"saturation", 1},
          {"tint", {1, 1, 1}}}},
        {"vignette",
         {{"enabled", false},
          {"intensity", 0.5},
          {"inner", 0.3},
          {"outer", 0.75},
          {"curvature", 1}}},
        {"fringing", {{"enabled", false}, {"intensity", 0.5}}}}},
      {"animTracks", json::array()},
      {"cameras", json::array({json{{"initial", initial}}})},
      {"annotations", json::array()},
      {"startMode", "default"},
  };
}

// Returns the number of bytes written, base64 included. The viewer, the scene and the patches are
// checked before the output is opened, so a failure there leaves an existing page as it was,
// though the output's folder may already have been created.
std::expected<std::uint64_t, HtmlWriterError> write_html_viewer(const common::AppHandle& app,
                                                                const HtmlSceneSource& scene,
                                                                const std::optional<SceneBox>& box,
                                                                const fs::path& output) {
  std::string viewer[3];
  // The order is relied on below, where patched_page gets the page, the style and the script by
  // index.
  const char* names[] = {"index.html", "index.css", "index.js"};
  for (int i = 0; i < 3; ++i) {
    auto text = read_viewer_file(app, names[i]);
    if (!text) return std::unexpected(text.error());
    viewer[i] = std::move(*text);
  }
  const nlohmann::json settings = viewer_settings(box);
  std::error_code error;
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (const fs::path parent = output.parent_path(); !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return std::unexpected(HtmlWriterError::write_failed(parent, error));
  }

  std::vector<ListedFile> files;
  std::string_view entry = "scene.sog";
  if (scene.streamed) {
    auto size = directory_size(scene.path);
    if (!size) return std::unexpected(HtmlWriterError::write_failed(scene.path, size.error()));
    // The limit applies to the raw bytes, and a stream of exactly that size passes. Base64 makes
    // four characters out of three bytes, so the page grows to about 4/3 of the stream.
    if (*size > kHtmlStreamLimit) return std::unexpected(HtmlWriterError::stream_too_large(*size));
    auto listed = list_files(scene.path);
    if (!listed) return std::unexpected(HtmlWriterError::write_failed(scene.path, listed.error()));
    files = std::move(*listed);
    entry = "lod-meta.json";
  } else {
    if (!fs::exists(scene.path, error)) {
      // A file that is simply absent leaves the error code clear, so a fitting one is supplied for
      // the message.
      if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(HtmlWriterError::write_failed(scene.path, error));
    }
    // The block gets this fixed name whatever the source file is called, because the patched page
    // asks for the entry under it.
    files.push_back({"scene.sog", scene.path});
  }

  auto page = patched_page(std::move(viewer[0]), viewer[1], std::move(viewer[2]), settings, entry);
  if (!page) return std::unexpected(page.error());
  const std::size_t marker = page->find(kSceneMarker);
  // The marker came in with the "</body>" patch, so its absence is reported under that anchor.
  if (marker == std::string::npos) {
    return std::unexpected(HtmlWriterError::viewer_mismatch("</body>"));
  }

  std::ofstream out;
  char buffer[8192];
  // Set before the file is opened, since whether a file stream accepts a buffer later depends on
  // the library.
  out.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  out.open(output, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return std::unexpected(HtmlWriterError::write_failed(
        output, std::error_code(errno, std::generic_category())));
  }
  std::uint64_t written = 0;
  // Page text and tags go through here so that they are counted. The encoder writes to the stream
  // directly, and its own count is added after each file.
  auto put = [&](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    written += text.size();
  };
  put(std::string_view(*page).substr(0, marker));
  for (const ListedFile& file : files) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in.is_open()) {
      return std::unexpected(HtmlWriterError::write_failed(
          file.path, std::error_code(errno, std::generic_category())));
    }
    // The browser does not run a script of this type, it only keeps the text. The loader finds the
    // blocks by this type and data-path, so both must match the names used in kLoaderScript.
    // Base64 contains no "<", so the content cannot close the element early.
    put("<script type=\"application/x-corvane-file\" data-path=\"" + escape_attribute(file.name) +
        "\">");
    // A new encoder for each file gives each block its own padding, so that the loader can decode
    // it alone.
    Base64Encoder encoder(out);
    char chunk[65536];
    // The last read usually comes up short and sets the fail state, but its bytes still count. A
    // file of 70000 bytes gives 65536 and then 4464, and an empty file gives an empty block.
    while (in) {
      in.read(chunk, sizeof chunk);
      encoder.Write(std::string_view(chunk, static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end also sets the fail state, so only bad() tells a real read error from a
    // normal end.
    if (in.bad()) {
      return std::unexpected(
          HtmlWriterError::write_failed(file.path, std::make_error_code(std::errc::io_error)));
    }
    // Comes before written() is read, as it may still add four characters.
    encoder.Finish();
    written += encoder.written();
    put("</script>\n");
  }
  // Goes on behind the marker, with the closing tags of the page.
  put(std::string_view(*page).substr(marker + kSceneMarker.size()));
  // Pushes out what is still buffered, so that a full disk shows up in the check below. Stream
  // errors stay set, so this one check also covers the earlier writes, but their cause is no
  // longer known and a general I/O error is reported.
  out.flush();
  if (!out.good()) {
    return std::unexpected(
        HtmlWriterError::write_failed(output, std::make_error_code(std::errc::io_error)));
  }
  log::Info(kHtmlWriterTarget, "Wrote HTML viewer {} ({} bytes)", output.string(), written);
  return written;
}

}  // namespace corvane::exports
