/*
 * Imports, removes and probes geoid models for the frontend. An import checks the name, the
 * extension and the vertical code before it touches the store, then copies the grid under a fresh
 * id and asks gdallocationinfo to read the copy, which is deleted again if that fails. Paths of
 * stored and built-in models are derived from the model record by resolve_geoid_model_path, which
 * refuses names that could lead out of the folder. Internal steps return plain text that goes to
 * the log, while the user gets one of the coded messages below. The command functions at the end
 * decode arguments and settle the reply.
 */
#include "src/geoid/geoid_command.h"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/uuid.h"
#include "src/epsg/epsg_validator.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/geoid/geoid_sampler.h"
#include "src/process/process_registry.h"

namespace corvane::geoid {
namespace {

namespace fs = std::filesystem;
using common::FrontendErrorMessage;

std::string IoText(std::error_code error) { return process::IoError::FromSystem(error).message; }

FrontendErrorMessage GeoidError(std::string_view code, std::string_view message) {
  return FrontendErrorMessage::FromText(common::ErrorContext::kGeoidModel, true, false, code,
                                        message);
}

FrontendErrorMessage NeedsName() { return GeoidError("43GMC", "A geoid model needs a name."); }
FrontendErrorMessage NotAGrid() {
  return GeoidError("55GMC",
                    "The geoid model must be a GeoTIFF (.tif, .tiff) or GTX (.gtx) grid file.");
}
// The code is put into the English text and also attached as the parameter "code", so the number
// is available apart from the sentence.
FrontendErrorMessage NotVertical(std::uint32_t code) {
  return GeoidError("64GMC", fmt::format("EPSG:{} is not a vertical coordinate reference system, "
                                         "so it cannot be recorded for the geoid model.",
                                         code))
      .with_param("code", std::to_string(code));
}
FrontendErrorMessage CopyFailed() {
  return GeoidError("86GMC",
                    "The geoid model could not be copied into the application's data folder. "
                    "Please check that there is enough free disk space.");
}
FrontendErrorMessage Unreadable() {
  return GeoidError("96GMC",
                    "The file could not be read as a raster grid. Please choose a geoid model "
                    "file such as those published for PROJ.");
}
FrontendErrorMessage PartOfApplication() {
  return GeoidError("159GMC", "This geoid model is part of the application and cannot be removed.");
}
FrontendErrorMessage NotDeleted() {
  return GeoidError("167GMC", "The geoid model file could not be deleted.");
}

std::string NotPlain(std::string_view name) {
  return fmt::format("Geoid model file name is not a plain file name: {}", name);
}

// A random version-4 UUID in its lower-case text.
std::string NewModelId() { return common::Uuid::NewV4().ToString(); }

// The source's extension in lower case when it names a grid file.
std::optional<std::string> GridExtension(const fs::path& source) {
  // For "grid.TIFF" this is ".TIFF"; the dot is dropped and the rest lowered, giving "tiff". The
  // size check refuses both a missing extension and a lone dot.
  std::string extension = source.extension().string();
  if (extension.size() < 2 || !common::IsValidUtf8(extension)) return std::nullopt;
  extension.erase(0, 1);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 can be where char is signed.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != "tif" && extension != "tiff" && extension != "gtx") return std::nullopt;
  return extension;
}

std::string Debug(std::optional<std::uint32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// True for empty text as well, so callers have to check for emptiness themselves where a digit is
// required.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The file name must stay equal to kBuiltinGeoidFile, as resolve_geoid_model_path rejects a
// built-in model with any other name.
common::GeoidModel builtin_geoid_model() {
  common::GeoidModel model;
  model.id = kBuiltinGeoidId;
  model.name = "EGM96";
  model.file_name = kBuiltinGeoidFile;
  model.vertical_epsg = 5773;
  model.builtin = true;
  return model;
}

// Guards the places where a name is appended to a folder: a separator or ".." could lead
// elsewhere. Dots inside a name are fine, so "a..b.tif" passes while ".." does not.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::expected<fs::path, std::string> geoid_models_dir(const common::AppHandle& app) {
  auto store = app.Resolve("geoid_models", common::BaseFolder::kAppData);
  if (!store) return std::unexpected("Failed to resolve the app data folder: " + store.error());
  return *store;
}

// Builds the path without checking that the file exists. The name is tested first, for both kinds
// of model, because the record can come from the frontend. Built-in models lie below the
// resources, imported ones in the store of the app data folder.
std::expected<fs::path, std::string> resolve_geoid_model_path(const common::AppHandle& app,
                                                              const common::GeoidModel& model) {
  if (!is_plain_file_name(model.file_name)) return std::unexpected(NotPlain(model.file_name));
  if (model.builtin) {
    if (model.file_name != kBuiltinGeoidFile) {
      return std::unexpected("Unknown built-in geoid model file: " + model.file_name);
    }
    auto file =
        app.Resolve(fs::path("static/geoid") / model.file_name, common::BaseFolder::kResource);
    if (!file)
      return std::unexpected("Failed to resolve the built-in geoid model: " + file.error());
    return *file;
  }
  auto store = geoid_models_dir(app);
  if (!store) return std::unexpected(store.error());
  return *store / model.file_name;
}

// Tests the form only and computes no value, so "1e999" passes although it exceeds a double. The
// text must be trimmed already, since a blank fails the digit checks. For "-1.5e+3" the sign goes
// first, then "1.5" and "+3" are split at the "e", and the parts "1", "5" and "3" must all be
// digits.
bool parses_as_float(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Words are accepted after the sign is removed and in any case, so "-NaN" counts as a number
  // too.
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  const std::size_t exponent = lower.find('e');
  std::string_view mantissa = std::string_view(lower).substr(0, exponent);
  if (exponent != std::string::npos) {
    std::string_view power = std::string_view(lower).substr(exponent + 1);
    if (!power.empty() && (power[0] == '+' || power[0] == '-')) power.remove_prefix(1);
    // An "e" needs at least one digit after it: "1e" and "1e+" fail here.
    if (power.empty() || !AllDigits(power)) return false;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // One side of the point may be empty, but not both: "5." and ".5" pass, while "." and "e5" fail.
  return whole.size() + fraction.size() > 0 && AllDigits(whole) && AllDigits(fraction);
}

// Reads the raster's first cell, column 0 and row 0, as a trial. Whatever number comes back is
// accepted, even a no-data marker such as -9999, because the question is only whether GDAL can
// open the file and deliver a value.
std::expected<void, std::string> probe_geoid_model(const common::AppHandle& app,
                                                   const fs::path& raster) {
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return std::unexpected(tools.error());
  std::error_code error;
  // An absolute path begins with "/", so a file named "-x.tif" cannot be taken for an option of
  // the tool.
  fs::path absolute = fs::absolute(raster, error);
  if (error) absolute = fs::path(".") / raster;  // still no leading "-"
  ::platform::process::Command command =
      tools->command("gdallocationinfo", {"-valonly", absolute.string(), "0", "0"});
  auto output = process::output(command);
  if (!output)
    return std::unexpected("Failed to execute gdallocationinfo: " + output.error().message);
  // A zero exit status alone is not enough: empty or non-numeric output also counts as a failure.
  // The error text is then whatever the tool wrote to standard error, which may be nothing.
  if (output->status.success() &&
      parses_as_float(gdal_tools::tool_output_text(output->stdout_bytes))) {
    return {};
  }
  return std::unexpected(gdal_tools::tool_output_text(output->stderr_bytes));
}

std::expected<fs::path, std::string> copy_into_model_store(const common::AppHandle& app,
                                                           const fs::path& source,
                                                           std::string_view file_name) {
  if (!is_plain_file_name(file_name)) return std::unexpected(NotPlain(file_name));
  auto store = geoid_models_dir(app);
  if (!store) return std::unexpected(store.error());
  std::error_code error;
  // An existing folder is no error here, so the first import creates the store and later ones
  // reuse it.
  fs::create_directories(*store, error);
  if (error) return std::unexpected(fmt::format("create {}: {}", store->string(), IoText(error)));
  const fs::path destination = *store / std::string(file_name);
  // Written whole or not at all: the copy goes to a hidden name first.
  const fs::path partial = *store / ("." + std::string(file_name) + ".part");
  // Overwriting lets a partial file left by an interrupted copy be replaced instead of blocking
  // the next attempt with the same name.
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
  // Both names lie in the same folder, so the rename stays within one directory and puts the
  // finished file in place in a single step, replacing an existing destination.
  if (!error) fs::rename(partial, destination, error);
  if (error) {
    // Cleanup gets its own error code; reusing the first would overwrite the reason that is
    // reported below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(
        fmt::format("copy {} -> {}: {}", source.string(), destination.string(), IoText(error)));
  }
  return destination;
}

// The returned model is not recorded anywhere here; keeping it is up to the caller. Each check
// returns at once, and those before the copy leave the disk as it was.
std::expected<common::GeoidModel, FrontendErrorMessage> import_geoid_model(
    const common::AppHandle& app, const fs::path& source, std::string_view name,
    std::optional<std::uint32_t> vertical_epsg) {
  // Blanks trimmed at both ends, as for tool output (the name is valid UTF-8 already).
  const std::string trimmed = gdal_tools::tool_output_text(name);
  log::Info(kGeoidCommandTarget, "Importing geoid model {} from {} (vertical EPSG {})", trimmed,
            source.string(), Debug(vertical_epsg));
  if (trimmed.empty()) return std::unexpected(NeedsName());
  const std::optional<std::string> extension = GridExtension(source);
  std::error_code error;
  if (!extension || !fs::is_regular_file(source, error)) return std::unexpected(NotAGrid());
  // The lookup runs only when a code was given; an import without one goes on with the field
  // empty.
  if (vertical_epsg && !epsg::validate_epsg(app, *vertical_epsg, false, false, true).valid) {
    return std::unexpected(NotVertical(*vertical_epsg));
  }
  common::GeoidModel model;
  model.id = NewModelId();
  model.name = trimmed;
  // The stored name is built from the new id and keeps only the extension of the source, so
  // importing one file twice gives two separate copies, and odd characters in the source's name do
  // not reach the store.
  model.file_name = model.id + "." + *extension;
  model.vertical_epsg = vertical_epsg;
  model.builtin = false;
  auto stored = copy_into_model_store(app, source, model.file_name);
  if (!stored) {
    log::Error(kGeoidCommandTarget, "Failed to copy the geoid model: {}", stored.error());
    return std::unexpected(CopyFailed());
  }
  // The stored copy is probed, not the source, so success means that the very file later used can
  // be read.
  if (auto readable = probe_geoid_model(app, *stored); !readable) {
    log::Error(kGeoidCommandTarget, "Geoid model {} is not readable: {}", stored->string(),
               readable.error());
    // The outcome of the deletion is not looked at; the user hears about the unreadable grid
    // either way.
    fs::remove(*stored, error);
    return std::unexpected(Unreadable());
  }
  log::Info(kGeoidCommandTarget, "Geoid model stored at {}", stored->string());
  return model;
}

// Deletes only the file; any list that contains the model is left to the caller. A file that no
// longer exists counts as removed, so repeating the call succeeds.
std::expected<void, FrontendErrorMessage> remove_geoid_model(const common::AppHandle& app,
                                                             const common::GeoidModel& model) {
  log::Info(kGeoidCommandTarget, "Removing geoid model {} ({})", model.name, model.file_name);
  if (model.builtin) return std::unexpected(PartOfApplication());
  auto path = resolve_geoid_model_path(app, model);
  // A name that is refused or a data folder that cannot be resolved ends with the same answer as a
  // built-in model, before anything is deleted.
  if (!path) return std::unexpected(PartOfApplication());
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link still counts as present and
  // gets deleted.
  const fs::file_status status = fs::symlink_status(*path, error);
  if (error || !fs::exists(status)) return {};  // already gone
  // fs::remove returns false without an error when the entry vanished since the check above; that
  // is success, so both conditions are needed.
  if (!fs::remove(*path, error) && error) {
    log::Error(kGeoidCommandTarget, "Failed to delete {}: {}", path->string(), IoText(error));
    return std::unexpected(NotDeleted());
  }
  return {};
}

// Gives one entry per model in the order of the input. A model that cannot be sampled keeps an
// empty undulation and its reason goes to the log, so one bad grid does not spoil the answers of
// the others.
std::vector<GeoidUndulation> probe_geoid(const common::AppHandle& app,
                                         const std::vector<common::GeoidModel>& models,
                                         double latitude, double longitude) {
  std::vector<GeoidUndulation> undulations;
  undulations.reserve(models.size());
  const GeoPosition position{latitude, longitude};
  for (const common::GeoidModel& model : models) {
    // Starts as an empty list, but both branches below assign it before it is read.
    std::expected<std::vector<double>, GeoidSampleError> value;
    if (auto sampler = sample_undulations(app, model)) {
      // The sampler works on a list of positions; here the list is a view of the single local one.
      // Reading front() further down relies on a successful run returning at least one value.
      value = run_gdallocationinfo(*sampler, std::span(&position, 1));
    } else {
      value = std::unexpected(std::move(sampler.error()));
    }
    // Added before the result is looked at, so that a failed model still appears in the answer.
    GeoidUndulation& entry = undulations.emplace_back();
    entry.model_id = model.id;
    if (value) {
      entry.undulation = value->front();
    } else {
      log::Info(kGeoidCommandTarget, "Geoid probe at {}, {}: {}",
                common::FormatPlainDecimal(latitude), common::FormatPlainDecimal(longitude),
                value.error().text());
    }
  }
  return undulations;
}

// Writes an array of objects with "modelId" and "undulation". A missing value is written as null
// rather than left out, so the reader finds both keys in every object.
std::string geoid_undulations_json(const std::vector<GeoidUndulation>& undulations) {
  common::JsonPrinter json;
  json.BeginArray();
  for (const GeoidUndulation& entry : undulations) {
    json.BeginObject();
    json.Key("modelId");
    json.String(entry.model_id);
    json.Key("undulation");
    if (entry.undulation) {
      json.Number(*entry.undulation);
    } else {
      json.Null();
    }
    json.EndObject();
  }
  json.EndArray();
  return json.Take();
}

// Has no rejection for failed sampling: such models arrive as null entries in a resolved reply.
void geoid_undulation_at_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  call.reply->Resolve(geoid_undulations_json(
      probe_geoid(*app, args.get<std::vector<common::GeoidModel>>("models"),
                  args.get<double>("lat"), args.get<double>("lon"))));
}

// The vertical code is fetched as optional, so leaving it out is valid and imports the model
// without one.
void import_geoid_model_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  auto model =
      import_geoid_model(*app, args.get<std::string>("sourcePath"), args.get<std::string>("name"),
                         args.get_optional<std::uint32_t>("verticalEpsg"));
  if (!model) {
    call.reply->Reject(common::into_invoke_error(std::move(model.error())));
    // Leaving here keeps the call to a single answer; going on would also read a model that does
    // not exist.
    return;
  }
  command::answer(call, model->to_json());
}

void remove_geoid_model_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  auto removed = remove_geoid_model(*app, args.get<common::GeoidModel>("model"));
  if (!removed) {
    call.reply->Reject(common::into_invoke_error(std::move(removed.error())));
    return;
  }
  // The reply takes JSON text, so success without a value is the word null.
  call.reply->Resolve("null");
}

}  // namespace corvane::geoid
