// The report model of a chunk file, assembled as the report build does
// (without a workspace or raster pass, on this machine's host description)
// and written as the report's data file:
//
//   report_file json CHUNK.json OUT.json [--title T] [--full-tables]
//                    [--language L] [--epsg N]
//
// Exits 0 with the file written, 1 with a message on standard error. Or
// the whole report build, as an export asks for it, with the resources of
// this build:
//
//   report_file pdf CHUNK.json DEST [--title T] [--language L] [--keep-sources]
//
// which prints the PDF's path, or the error's code and message (exit 1).
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "src/app_state/app_state.h"
#include "src/common/app_handle.h"
#include "src/common/date_time.h"
#include "src/common/hardware_classification.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/model/report_model.h"
#include "src/export/report/report_command.h"
#include "src/system_info/system_info_command.h"

namespace {

using namespace corvane;

int Fail(const std::string& message) {
  std::fprintf(stderr, "report_file: %s\n", message.c_str());
  return 1;
}

// Reads the chunk file at `path` into `request`; the failure in words.
std::string ReadChunk(const char* path, exports::report::ReportBuildRequest& request) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("cannot read ") + path;
  std::ostringstream text;
  text << in.rdbuf();
  auto chunk = common::ProjectChunk::from_json_text(text.str());
  if (!chunk) return chunk.error();
  request.chunk = std::move(*chunk);
  request.project_name = request.chunk.chunk_name;
  return {};
}

// An application handle over this build's resources that sends no events.
class BuildApp : public common::AppHandle {
 public:
  std::expected<void, std::string> Emit(std::string_view, std::string_view) override { return {}; }
  std::expected<std::filesystem::path, std::string> Folder(common::BaseFolder folder) const override {
    if (folder == common::BaseFolder::kResource) return std::filesystem::path(REPORT_RESOURCES);
    return std::unexpected(std::string("unknown path"));
  }
};

int BuildPdf(int argc, char** argv) {
  exports::report::ReportBuildRequest request;
  request.language = "en";
  request.export_crs.crs = "WGS84";
  request.destination = argv[3];
  for (int i = 4; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--keep-sources") {
      request.keep_sources = true;
    } else if (option == "--title" && i + 1 < argc) {
      request.title = argv[++i];
    } else if (option == "--language" && i + 1 < argc) {
      request.language = argv[++i];
    } else {
      return Fail("unknown option " + std::string(option));
    }
  }
  if (auto read = ReadChunk(argv[2], request); !read.empty()) return Fail(read);

  auto app = std::make_shared<BuildApp>();
  const common::HardwareInfo hardware = system_info::host_hardware(system_info::read_host());
  app->Manage(std::make_shared<app_state::AppState>(hardware, common::classify_gpus(hardware)));
  auto built = exports::report::build_report(app, request, [](std::string_view, int) {});
  if (!built) {
    std::fprintf(stderr, "%s %s\n", built.error().code.c_str(), built.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", built->pdf_path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "pdf") return BuildPdf(argc, argv);
  if (argc < 4 || std::string_view(argv[1]) != "json") {
    return Fail("usage: report_file json CHUNK.json OUT.json [--title T] [--full-tables] "
                "[--language L] [--epsg N]");
  }
  exports::report::ReportBuildRequest request;
  request.language = "en";
  request.export_crs.crs = "WGS84";
  for (int i = 4; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--full-tables") {
      request.full_tables = true;
    } else if (option == "--title" && has_value) {
      request.title = argv[++i];
    } else if (option == "--language" && has_value) {
      request.language = argv[++i];
    } else if (option == "--epsg" && has_value) {
      const std::string_view text = argv[++i];
      std::uint32_t code = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
      if (error != std::errc{} || end != text.data() + text.size()) {
        return Fail("not an EPSG code: " + std::string(text));
      }
      request.export_crs.crs = common::ExportCrsOptions::kSpecificEpsg;
      request.export_crs.epsg_code = code;
    } else {
      return Fail("unknown option " + std::string(option));
    }
  }

  if (auto read = ReadChunk(argv[2], request); !read.empty()) return Fail(read);

  namespace model = exports::report::model;
  const auto folder = model::report_model_folder(request.chunk);
  if (!folder) return Fail("the chunk has no sparse model");
  const auto statistics = common::read_model_statistics(*folder);
  if (!statistics) return Fail(statistics.error().message);

  // No graphics probe: it would run the engine.
  const common::HardwareInfo hardware = system_info::host_hardware(system_info::read_host());
  const common::DateTime now = common::DateTime::Now();
  model::ReportParts parts =
      model::build_report_parts(request, *folder, *statistics, hardware,
                                common::classify_gpus(hardware), common::kAppVersion, now);
  const model::ReportModel report = model::assemble_report_model(request, std::move(parts), now);
  const auto data = model::report_data_text(report);
  if (!data) return Fail(data.error());

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << *data;
  out.close();
  if (!out) return Fail(std::string("cannot write ") + argv[3]);
  return 0;
}
