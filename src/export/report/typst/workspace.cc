/*
 * Builds the folder that typst compiles and checks it before the compiler runs.
 * `prepare_workspace` must come first: it copies the template, packages, fonts and logo below the
 * root and creates the assets and data folders that the staging and JSON functions write into.
 * Missing required resources and failed writes end in an error text, while an optional image that
 * cannot be staged is logged and left out. The package check reads the copied trees, so it too
 * needs a prepared workspace.
 */
#include "src/export/report/typst/workspace.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/ranges.h>

#include "src/common/binary_reader.h"
#include "src/common/log.h"
#include "src/common/text_fields.h"
#include "src/common/unicode_space.h"
#include "src/common/json_text.h"

namespace corvane::exports::report::typst {

namespace fs = std::filesystem;

namespace {

std::string SystemText(std::error_code code) {
  return common::FileIoError::FromSystem(code).message;
}

// Creates missing parents as well; a folder that already exists is no error.
std::expected<void, std::string> CreateFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("Failed to create {}: {}", folder.string(),
                                                SystemText(error)));
  return {};
}

// Copies the folder `source` into `target` (see `prepare_workspace`).
std::expected<void, std::string> CopyFolder(const fs::path& source, const fs::path& target) {
  // Made before the source is read, so an empty source folder still gives an empty target folder.
  if (auto made = CreateFolder(target); !made) return made;
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) {
    return std::unexpected(fmt::format("Failed to read {}: {}", source.string(), SystemText(error)));
  }
  // A failed step can also leave the iterator at its end and finish the loop normally, which is
  // why `error` is tested again after it.
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path from = entries->path();
    // Follows symbolic links, so a link to a folder is copied as a folder with its contents.
    const bool folder = entries->is_directory(error);
    if (error) break;
    auto copied = folder ? CopyFolder(from, target / from.filename())
                         : copy_file_into(from, target / from.filename());
    // The first failure ends the whole copy; what was copied before it stays in place.
    if (!copied) return copied;
  }
  if (error) {
    return std::unexpected(fmt::format("Failed to read {}: {}", source.string(), SystemText(error)));
  }
  return {};
}

// "png" for a source without a readable extension.
std::string StagedExtension(const fs::path& source) {
  // The extension comes with its dot: "photo.JPG" gives ".JPG", then "JPG", then "jpg". A name
  // without an extension, or one ending in a bare dot, becomes "png".
  std::string extension = source.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension.empty() || !common::IsValidUtf8(extension)) return "png";
  // Lowers only A to Z, independent of the locale, so the bytes of other UTF-8 characters stay
  // intact.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return extension;
}

// Makes blank text the same as absent text, so "  " gives no value and " a " gives "a".
std::optional<std::string> TrimmedOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::TrimUnicodeSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<void, std::string> copy_file_into(const fs::path& source, const fs::path& target) {
  if (auto made = CreateFolder(target.parent_path()); !made) return made;
  std::error_code error;
  // Overwriting lets a workspace be prepared or an image be staged again at the same root.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    return std::unexpected(fmt::format("Failed to copy {} to {}: {}", source.string(),
                                       target.string(), SystemText(error)));
  }
  return {};
}

// Stops at the first failure and removes nothing, so a failed call can leave a partly filled root
// behind.
std::expected<ReportWorkspace, std::string> prepare_workspace(const common::AppHandle& app,
                                                              const fs::path& root) {
  auto resources = app.Resolve(fs::path(kReportResources), common::BaseFolder::kResource);
  if (!resources) {
    return std::unexpected("Failed to resolve the report resources: " + resources.error());
  }
  const fs::path template_folder = *resources / "template";
  std::error_code error;
  // Tested before any folder is created, so an installation without the template leaves no
  // workspace behind.
  if (!fs::is_directory(template_folder, error)) {
    return std::unexpected(fmt::format(
        "The report template is missing from the application resources ({})",
        template_folder.string()));
  }
  const ReportWorkspace workspace{root, root / "assets"};
  for (const fs::path& folder : {root, workspace.assets, root / "data"}) {
    fs::create_directories(folder, error);
    if (error) {
      return std::unexpected(fmt::format("Failed to create the report workspace {}: {}",
                                         folder.string(), SystemText(error)));
    }
  }
  // The template is renamed to "corv", while packages and fonts keep their names. `compile_pdf`
  // passes the last two to typst by these names and `check_packages` scans "corv" and "packages",
  // so a rename here must be made there too.
  for (const auto& [from, to] : {std::pair{"template", "corv"}, std::pair{"packages", "packages"},
                                 std::pair{"fonts", "fonts"}}) {
    if (auto copied = CopyFolder(*resources / from, root / to); !copied) {
      return std::unexpected(copied.error());
    }
  }
  // The logo is required, unlike the images of a request: `stage_branding` hands out its path
  // without looking for the file.
  auto logo = app.Resolve(fs::path(kLogoResource), common::BaseFolder::kResource);
  if (!logo) return std::unexpected("Failed to resolve the Corvane logo: " + logo.error());
  if (auto copied = copy_file_into(*logo, workspace.assets / kLogoFileName); !copied) {
    return std::unexpected(copied.error());
  }
  std::ofstream entry(root / "report.typ", std::ios::binary | std::ios::trunc);
  entry << kEntryFileText;
  // Closed before the test, because buffered text may only reach the disk, and fail, at this
  // point.
  entry.close();
  if (!entry) {
    return std::unexpected("Failed to write report.typ: " +
                           SystemText(std::error_code(errno, std::generic_category())));
  }
  return workspace;
}

// Copies an optional image into the assets under a fixed stem and answers its path for the report.
// Any failure gives no value, so a lost picture cannot stop the report.
std::optional<std::string> stage_report_image(const fs::path& assets,
                                              const std::optional<fs::path>& source,
                                              std::string_view stem) {
  if (!source) return std::nullopt;
  std::error_code error;
  // Also false for a folder or when the status cannot be read; these are left out in the same way.
  if (!fs::is_regular_file(*source, error)) {
    log::Warn(kWorkspaceTarget, "Report image {} no longer exists \u2014 leaving it out",
              source->string());
    return std::nullopt;
  }
  // Only the extension is taken from the source: "hero" with "/photos/My House.JPG" gives
  // "hero.jpg".
  const std::string name = fmt::format("{}.{}", stem, StagedExtension(*source));
  if (auto copied = copy_file_into(*source, assets / name); !copied) {
    log::Warn(kWorkspaceTarget, "Failed to stage report image {}: {}", source->string(),
              copied.error());
    return std::nullopt;
  }
  // Relative to the workspace root, so the report data holds no path of the machine.
  return "assets/" + name;
}

// Gives a key instead of a finished caption, and no hero at all when the image is absent or could
// not be staged.
std::optional<model::ReportHero> stage_hero_image(const ReportWorkspace& workspace,
                                                  const ReportBuildRequest& request) {
  auto path = stage_report_image(workspace.assets, request.hero_image_path, "hero");
  if (!path) return std::nullopt;
  model::ReportHero hero;
  hero.path = std::move(*path);
  hero.caption_key = "hero.supplied";
  return hero;
}

model::StagedReportBranding stage_branding(const ReportWorkspace& workspace,
                                           const common::ReportBranding& branding) {
  model::StagedReportBranding staged;
  staged.company = branding.company;
  // These three replace the values just copied with the company, so that blank entries count as
  // absent; the other company fields pass through unchanged.
  staged.company.email = TrimmedOrNone(branding.company.email);
  staged.company.web = TrimmedOrNone(branding.company.web);
  staged.company.vat_id = TrimmedOrNone(branding.company.vat_id);
  staged.app_logo_path = fmt::format("assets/{}", kLogoFileName);
  auto logo = [&](const std::optional<std::string>& path, std::string_view stem) {
    return stage_report_image(workspace.assets,
                              path ? std::optional<fs::path>(fs::path(*path)) : std::nullopt, stem);
  };
  // The two stems differ, so the logos cannot overwrite each other even with the same extension.
  staged.title_logo_path = logo(branding.title_logo_path, "brand-title");
  staged.header_logo_path = logo(branding.header_logo_path, "brand-header");
  return staged;
}

// Needs the data folder from `prepare_workspace`, since opening a file does not create its
// parents. An earlier report.json is replaced.
std::expected<void, std::string> write_report_json(const ReportWorkspace& workspace,
                                                   const model::ReportModel& report) {
  auto text = model::report_data_text(report);
  if (!text) return std::unexpected("Failed to serialise the report model: " + text.error());
  const fs::path path = workspace.root / "data" / "report.json";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << *text;
  out.close();
  // One test covers opening, writing and closing, because a stream that failed earlier stays
  // failed.
  if (!out) {
    return std::unexpected("Failed to write report.json: " +
                           SystemText(std::error_code(errno, std::generic_category())));
  }
  return {};
}

// Searches subfolders too. A folder that cannot be opened counts as empty, and the order is
// whatever the file system gives.
std::vector<fs::path> list_typ_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return files;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (entries->is_directory(entry_error)) {
      auto below = list_typ_files(entries->path());
      files.insert(files.end(), below.begin(), below.end());
    } else if (!entry_error && entries->path().extension() == ".typ") {
      files.push_back(entries->path());
    }
  }
  return files;
}

// Looks for package references line by line and tests whether each has a folder below
// packages/preview. In the template any reference without one is an error; inside the packages
// only a line that starts with "#import" is.
std::expected<void, std::string> check_packages(const ReportWorkspace& workspace) {
  std::regex pattern;
  try {
    // "@preview/name:1.2.3" gives "name" and "1.2.3"; a reference without a three-part version
    // does not match.
    pattern = std::regex(R"(@preview/([a-zA-Z0-9_-]+):([0-9]+\.[0-9]+\.[0-9]+))");
  } catch (const std::regex_error& error) {
    return std::unexpected(std::string("Failed to build the package scanner: ") + error.what());
  }
  const fs::path vendor = workspace.root / "packages" / "preview";
  // Entries in `missing` fail the check, while those in `harmless` only keep the debug message
  // from repeating.
  std::vector<std::string> missing, harmless;
  for (const auto& [tree, strict] : {std::pair{workspace.root / "corv", true},
                                     std::pair{workspace.root / "packages", false}}) {
    for (const fs::path& file : list_typ_files(tree)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad() || !common::IsValidUtf8(text)) continue;
      std::size_t at = 0;
      // Text that ends in a newline gives one more, empty line, which matches nothing; `at` then
      // passes the size and the loop ends.
      while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(common::kFieldBlanks);
        // Leading blanks go first, so that indented comments and imports are recognised by their
        // first characters.
        line = first == std::string_view::npos ? std::string_view() : line.substr(first);
        if (line.starts_with("//")) continue;
        std::match_results<std::string_view::const_iterator> match;
        if (!std::regex_search(line.begin(), line.end(), match, pattern)) continue;
        // The match points into `text`, which lasts only for this file, so both parts are copied
        // out.
        const std::string name = match[1].str(), version = match[2].str();
        std::error_code error;
        // The version must agree exactly: a folder name/1.2.4 does not satisfy a reference to
        // 1.2.3.
        if (fs::is_directory(vendor / name / version, error)) continue;
        const std::string package = fmt::format("@preview/{}:{}", name, version);
        if (line.starts_with("#import") || strict) {
          // Each package is listed once, in the order found, and logged with the first file that
          // needs it.
          if (std::find(missing.begin(), missing.end(), package) == missing.end()) {
            log::Error(kWorkspaceTarget, "{} is imported by {} but is not vendored", package,
                       file.string());
            missing.push_back(package);
          }
        } else if (std::find(harmless.begin(), harmless.end(), package) == harmless.end()) {
          log::Debug(kWorkspaceTarget,
                     "{} is imported inside a function in {} and is not vendored. Harmless "
                     "unless that code path runs; the report does not use it.",
                     package, file.string());
          harmless.push_back(package);
        }
      }
    }
  }
  // Reported after both trees are scanned, so one message names all missing packages.
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("These Typst packages are imported but not bundled: {}",
                    fmt::join(missing, ", ")));
  }
  return {};
}

}  // namespace corvane::exports::report::typst
