/*
 * Prepares a training run and turns a GPU number into a device selector. The run is packed as a
 * callable that mounts the dataset, checks the optional model folder, settles the configuration,
 * checks the export folder, opens the device and only then hands over to TrainStream. Each step
 * returns its error at once, so bad input is reported before a device is opened. GPU numbers count
 * the filtered, de-duplicated adapter list, not the raw one.
 */
#include "crates/marrel-process/process_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crates/marrel-dataset/formats.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-process/args_file.h"
#include "crates/marrel-process/export_names.h"
#include "crates/marrel-process/train_stream.h"

#include "platform/log/log.h"

namespace marrel::process {

using platform::tensor::DeviceSelector;

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "marrel_process";

// A path as its debug form shows it: in double quotes, with quotes and
// backslashes escaped.
std::string QuotedPath(const fs::path& path) {
  std::string out = "\"";
  for (char c : PathText(path)) {
    // The backslash must be escaped as well as the quote, or a path ending in a backslash would
    // seem to escape the closing quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error ModelFolderError(const fs::path& model, const std::string& reason) {
  return dataset::DatasetError::ModelDir(model, reason).ToError();
}

std::string CantRead(const IoError& error) { return "can't read it: " + error.message(); }

}  // namespace

// Creates nothing; it only judges whether the folder can be written or made. For a missing
// "/data/garden_exports" it climbs to "/data" and tests that folder instead.
Result<void> CheckExportFolder(const fs::path& folder) {
  auto refuse = [&folder](const std::string& reason) {
    return std::unexpected(Error(fmt::format("Export folder {}: {}", PathText(folder), reason)));
  };
  // The folder itself, or else its nearest ancestor that exists.
  fs::path at = folder;
  struct stat st {};
  // The parent of a relative path such as "out" is the empty path, which stands for the current
  // folder and is tested as ".".
  while (::stat(at.empty() ? "." : at.c_str(), &st) != 0) {
    const int code = errno;
    // ENOTDIR means a component above is a file, so climbing goes on until that file is reached
    // and can be named in the message. Other errors, such as denied access, say nothing about
    // existence and end the search.
    if (code != ENOENT && code != ENOTDIR) return refuse(CantRead(IoError::FromErrno(code)));
    // Both paths are their own parent, so without this stop the loop would never end.
    if (at.empty() || at == at.root_path()) return refuse("no folder on its path exists");
    at = at.parent_path();
  }
  const std::string shown = at.empty() ? "." : PathText(at);
  if (!S_ISDIR(st.st_mode)) {
    return refuse(at == folder ? "is not a folder"
                               : fmt::format("it can't be made, {} is not a folder", shown));
  }
  // Adding an entry to a folder takes write and search permission together.
  if (::access(at.empty() ? "." : at.c_str(), W_OK | X_OK) != 0) {
    const std::string cause = IoError::FromErrno(errno).message();
    return refuse(at == folder ? "can't write into it: " + cause
                               : fmt::format("it can't be made in {}: {}", shown, cause));
  }
  return {};
}

// Tests go from general to specific, so the message names the first real cause: unreachable, not a
// folder, unreadable, a missing file, then too many splats.
Result<ModelFolder> ValidateModelFolder(const fs::path& model) {
  platform::log::Info(kTarget, "Using the SFMKIT model in {}", PathText(model));
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) {
    return std::unexpected(ModelFolderError(model, CantRead(IoError::FromErrno(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ModelFolderError(model, "is not a folder"));
  std::error_code ec;
  // Opening the listing is itself the test that the folder can be read; its entries are not used.
  // The error-code form reports a failure without throwing.
  fs::directory_iterator listing(model, ec);
  if (ec) return std::unexpected(ModelFolderError(model, CantRead(IoError::FromErrno(ec.value()))));
  auto vfs = vfs::MarrelVfs::FromSource(model);
  if (!vfs) {
    const auto& e = vfs.error();
    return std::unexpected(
        ModelFolderError(model, "can't read it: " + (e.cause() ? e.cause()->message() : e.Text())));
  }
  const std::vector<fs::path> files = (*vfs)->Files();
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    // Exactly this name at the top: the text model and other letter cases
    // do not count.
    if (std::find(files.begin(), files.end(), fs::path(name)) == files.end()) {
      return std::unexpected(ModelFolderError(model, fmt::format("{} is missing", name)));
    }
  }
  std::vector<fs::path> plys = (*vfs)->FilesWithExtension("ply");
  // Gives the error message a fixed order, whatever order the file listing has.
  std::sort(plys.begin(), plys.end());
  if (plys.size() >= 2) {
    std::vector<std::string> shown;
    for (const auto& ply : plys) shown.push_back(PathText(ply));
    return std::unexpected(ModelFolderError(
        model, fmt::format("holds {} .ply files ({}), at most one can be the starting splat",
                           plys.size(), fmt::join(shown, ", "))));
  }
  ModelFolder folder{model, *vfs, std::nullopt};
  // With no .ply file the starting splat stays empty, which is accepted.
  if (plys.size() == 1) folder.starting_splat = plys[0];
  return folder;
}

// Nothing is touched until the returned callable runs; it owns its copies of the arguments, so the
// caller's may be gone by then.
ProcessStream MakeProcessStream(fs::path source, std::optional<fs::path> model,
                                DeviceSelector device, ConfigFn config_fn) {
  return [source = std::move(source), model = std::move(model), device,
          config_fn = std::move(config_fn)](Emitter& emit) mutable -> Result<void> {
    platform::log::Info(kTarget, "Starting process with source {}", QuotedPath(source));
    emit.Emit(ProgressUpdate{ProgressStage::kOpeningDataset, 0, 1});
    auto mounted = vfs::MarrelVfs::FromSource(source);
    if (!mounted) {
      Error error = mounted.error().ToError();
      // The file system's error alone ("No such file or directory") does not
      // say which path it is about.
      if (mounted.error().kind() == vfs::VfsError::Kind::kIo) {
        error = std::move(error).Context(
            fmt::format("Can't open the dataset {}", PathText(source)));
      }
      return std::unexpected(std::move(error));
    }
    const std::shared_ptr<const vfs::MarrelVfs> dataset = *mounted;
    const size_t n = dataset->FileCount();
    // Must come before the comparison of p with n: with no files both are 0, and the source would
    // be reported as holding only .ply files.
    if (n == 0) return std::unexpected(Error("No files found."));
    const size_t p = dataset->FilesWithExtension("ply").size();
    platform::log::Info(kTarget, "Mounted VFS with {} files. (plys: {})", n, p);
    if (p == n) {
      return std::unexpected(Error(
          "Source only contains .ply files. Viewing splats isn't supported, pass a dataset to "
          "train on."));
    }
    std::optional<ModelFolder> model_folder;
    if (model) {
      // An archive has no base path, so a model folder can't be combined with one.
      if (!dataset->BasePath()) {
        return std::unexpected(Error(fmt::format(
            "--model needs the dataset to be a folder, not a file: {}", PathText(source))));
      }
      auto validated = ValidateModelFolder(*model);
      if (!validated) return std::unexpected(validated.error());
      model_folder = std::move(*validated);
    }
    const std::optional<TrainStreamConfig> file_config = args_file::LoadArgsFile(*dataset);
    std::optional<TrainStreamConfig> config =
        config_fn(file_config ? *file_config : TrainStreamConfig::DefaultConfig());
    // Declining is not a failure: the stream ends with success, and neither the export folder nor
    // the device is touched.
    if (!config) {
      platform::log::Info(kTarget, "config_fn returned None — aborting before training");
      return {};
    }
    // A run that cannot export would train to the end for nothing.
    auto writable =
        CheckExportFolder(ExportDirectory(config->process_config.export_path, dataset->BasePath()));
    if (!writable) return std::unexpected(std::move(writable.error()));
    platform::tensor::DeviceOptions options;
    options.selector = device;
    // Opened last, once the input, configuration and export folder have passed.
    auto opened = platform::tensor::Device::Open(options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return TrainStream(dataset, std::move(model_folder), *config, *opened, emit);
  };
}

// A position in the result is the number --gpu takes. For adapters A, an integrated one, A again
// with the same UUID, and B, the result is A, B, so 1 means B.
std::vector<GpuCandidate> DiscreteGpus(const std::vector<platform::tensor::AdapterInfo>& adapters,
                                       bool allow_cpu) {
  // Made from the full list before filtering, so each selector still describes its adapter's place
  // among all of them.
  const std::vector<DeviceSelector> selectors = platform::tensor::SelectorsOf(adapters);
  std::vector<GpuCandidate> kept;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto kind = selectors[i].kind;
    if (kind != DeviceSelector::Kind::kDiscreteGpu &&
        !(allow_cpu && kind == DeviceSelector::Kind::kCpu))
      continue;
    GpuCandidate candidate{adapters[i].name, selectors[i], adapters[i].uuid};
    // Points into kept, which is not changed while the pointer is in use. Two absent UUIDs would
    // compare equal, so the test below first asks for a present one; adapters without a UUID are
    // never merged.
    const GpuCandidate* twin = nullptr;
    for (const auto& earlier : kept)
      if (candidate.uuid && earlier.uuid == candidate.uuid) twin = &earlier;
    if (twin) {
      platform::log::Warn("marrel_process",
                          "{} is listed twice, as {} and {} (deviceUUID {}); counting it once. A "
                          "Vulkan driver is probably registered more than once.",
                          candidate.name, twin->selector.ToString(), candidate.selector.ToString(),
                          FormatUuid(*candidate.uuid));
      continue;
    }
    kept.push_back(std::move(candidate));
  }
  return kept;
}

Result<DeviceSelector> GpuSelection(
    std::optional<uint64_t> index,
    const std::function<Result<std::vector<platform::tensor::AdapterInfo>>()>& list,
    bool allow_cpu) {
  // Without an index the adapters are not listed at all.
  if (!index) return DeviceSelector::Default();
  auto adapters = list();
  if (!adapters) return std::unexpected(adapters.error());
  const std::vector<GpuCandidate> gpus = DiscreteGpus(*adapters, allow_cpu);
  // Besides giving a clearer message, this keeps gpus.size() - 1 below from wrapping around at
  // zero.
  if (gpus.empty()) {
    return std::unexpected(
        Error(fmt::format("--gpu {}: no {} found on this machine", *index, "discrete GPU")));
  }
  // With two GPUs, index 2 is refused and the message gives 0 to 1 as valid.
  if (*index >= gpus.size()) {
    return std::unexpected(
        Error(fmt::format("--gpu {} is out of range: found {} {}(s), valid indices are 0 to {}",
                          *index, gpus.size(), "discrete GPU", gpus.size() - 1)));
  }
  const GpuCandidate& chosen = gpus[*index];
  platform::log::Debug("marrel_process", "--gpu {} is {} ({})", *index, chosen.name,
                       chosen.selector.ToString());
  return chosen.selector;
}

std::string FormatUuid(const platform::tensor::DeviceUuid& uuid) {
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 16 bytes the usual 8-4-4-4-12 digit groups. Two
    // digits per byte keep leading zeros, so 0x0a prints as "0a".
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

}  // namespace marrel::process
