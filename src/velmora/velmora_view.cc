#include "src/velmora/velmora_view.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "src/common/json_text.h"
#include "src/common/number_text.h"
#include "src/common/text_fields.h"
#include "src/common/whole_file.h"
#include "src/process/process_registry.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string IoText(std::error_code error) { return process::IoError::FromSystem(error).message; }
std::string LastIoText() { return IoText(std::error_code(errno, std::system_category())); }




struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<EnuOrigin, std::string> read_enu_origin_file(const fs::path& path) {
  std::error_code error;
  const fs::path file = fs::is_directory(path, error) ? path / "enu_origin.txt" : path;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    return std::unexpected(
        fmt::format("Failed to read ENU origin file {}: {}", file.string(), LastIoText()));
  }
  const std::string text = bytes.str();
  if (!common::IsValidUtf8(text)) {
    return std::unexpected(fmt::format("Failed to read ENU origin file {}: {}", file.string(),
                                       "stream did not contain valid UTF-8"));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const std::string_view trimmed = common::TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto malformed = [&](const std::string& detail) {
      return std::unexpected(
          fmt::format("Malformed ENU origin file {}: {}", file.string(), detail));
    };
    const std::vector<std::string_view> fields = common::SplitBlanks(trimmed);
    if (fields.size() < 4) {
      return malformed(fmt::format(
          "data line has {} fields, expected 4 (ellipsoid latitude longitude altitude): '{}'",
          fields.size(), trimmed));
    }
    EnuOrigin origin;
    origin.ellipsoid = std::string(fields[0]);
    const char* names[] = {"latitude", "longitude", "altitude"};
    double* values[] = {&origin.latitude, &origin.longitude, &origin.altitude};
    for (int i = 0; i < 3; ++i) {
      const std::optional<double> value = common::ParseDecimal(fields[i + 1]);
      if (!value) {
        return malformed(fmt::format("invalid {} value '{}': {}", names[i], fields[i + 1],
                                     common::ParseDecimalError(fields[i + 1])));
      }
      *values[i] = *value;
    }
    return origin;
  }
  return std::unexpected(fmt::format(
      "ENU origin file {} has no data line (only comments or empty)", file.string()));
}

std::vector<std::string> insert_header_comment(const std::vector<std::string>& lines,
                                               std::string_view comment) {
  std::size_t at = 0;  // the line the comment follows
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t begin = line.find_first_not_of(" \t\v\f\r\n");
    if (begin != std::string_view::npos && line.substr(begin).starts_with("format ")) {
      at = i;
      break;
    }
  }
  std::string_view ending = "\n";
  if (!lines.empty()) {
    const std::string_view line = lines[at];
    if (line.ends_with("\r\n")) {
      ending = "\r\n";
    } else if (line.ends_with("\r")) {
      ending = "\r";
    }
  }
  std::string text = "comment " + std::string(comment);
  // One header line, whatever the text holds.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text += ending;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(lines[i]);
    if (i == at) out.push_back(text);
  }
  if (lines.empty()) out.push_back(text);
  return out;
}

std::expected<void, std::string> copy_splat_ply_with_comment(const fs::path& source,
                                                             const fs::path& destination,
                                                             std::string_view comment) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(source.c_str(), "rbe"));
  if (!in) return std::unexpected(fmt::format("Failed to open {}: {}", source.string(), LastIoText()));
  std::setvbuf(in.get(), nullptr, _IOFBF, kReadBuffer);
  const auto header_error = [&](std::string_view message) {
    return std::unexpected(fmt::format("{}: {}", source.string(), message));
  };
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (bool ended = false; !ended;) {
    std::string line;
    for (int c; (c = std::fgetc(in.get())) != EOF;) {
      line += static_cast<char>(c);
      if (c == '\n' || total + line.size() > kHeaderLimit) break;
    }
    if (std::ferror(in.get())) {
      return header_error(fmt::format("failed to read the PLY header: {}", LastIoText()));
    }
    if (line.empty()) return header_error("the PLY header ends before `end_header`");
    total += line.size();
    if (total > kHeaderLimit) return header_error("the PLY header is implausibly long");
    if (!common::IsValidUtf8(line)) return header_error("the PLY header is not text");
    if (lines.empty()) {
      if (common::TrimBlanks(line) != "ply") return header_error("not a PLY file");
    } else if (common::TrimBlanks(line) == "end_header") {
      ended = true;
    }
    if (!ended && line.back() != '\n') {
      return header_error("the PLY header ends before `end_header`");
    }
    lines.push_back(std::move(line));
  }

  auto out = common::WholeFile::Create(destination, kWriteBuffer);
  if (!out) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", destination.string(), IoText(out.error())));
  }
  const auto write_error = [&](std::error_code error) {
    return std::unexpected(
        fmt::format("Failed to write {}: {}", destination.string(), IoText(error)));
  };
  for (const std::string& line : insert_header_comment(lines, comment)) {
    if (auto written = out->Write(line); !written) return write_error(written.error());
  }
  char buffer[kReadBuffer];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
    if (auto written = out->Write(std::string_view(buffer, n)); !written) {
      return write_error(written.error());
    }
  }
  if (std::ferror(in.get())) return write_error(std::error_code(errno, std::system_category()));
  if (auto committed = out->Commit(); !committed) return write_error(committed.error());
  return {};
}

}  // namespace corvane::velmora
