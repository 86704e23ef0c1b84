// The zip layer of project packages: writing a package, opening one,
// reading its JSON entries and unpacking its segment files, and the free
// space of a volume.
//
// Writing (`write_zip`) builds the package as ".<file name>.<pid>.partial"
// beside the destination ("bundle.zip" for a destination without a file
// name) and renames it into place once it is complete and on disk, so the
// destination appears whole or not at all; every other ending removes the
// temporary file. The in-memory entries come first, deflated at level 6;
// then the files, in the order given, deflated at level 6 when their
// extension is a text kind (`entry_is_compressed`) and stored otherwise,
// with ZIP64 fields from the start when `entry_needs_zip64`. A file is read
// through one 8 MiB buffer; when it yields another number of bytes than its
// record says the write ends with "'<source>' changed while it was being
// exported". Progress counts the files only; the cancel test is asked
// before each file and after each piece.
//
// Unpacking (`extract_zip`) is the gate for outside input. Only entries
// named "chunks/..." are placed (others are skipped, as are folder
// entries), each checked in this order:
//   "'<name>' is not in the manifest"   (byte-for-byte among its paths)
//   "'<name>' is in the package twice"
//   "'<name>' is a link"                (Unix type S_IFLNK)
//   "'<name>' has the wrong size"       (recorded size against the manifest)
//   "'<name>' is not a safe file name"  (see `is_safe_entry_name`)
// and written below the root folder without the "chunks" part: folders are
// made without following links, the file is created new (never through a
// link, never over an existing file), and no more bytes than the manifest's
// size are written ("'<name>' is truncated" when the data has other
// length, "'<name>' is damaged" when its CRC does not match). A positive
// manifest mtime is restored (a failure only logs a warning). Manifest
// files that never came give "<n> of <total> files are missing". Files
// written before a failure stay; the caller removes the root folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/package_manifest.h"
#include "src/process/process_registry.h"

namespace corvane::project_bundle {

inline constexpr std::string_view kArchiveTarget = "corvane_lib::project_bundle::archive";

// The largest JSON entry read into memory (512 MiB).
inline constexpr std::uint64_t kJsonEntryMaxBytes = 536870912;

// Counters of the files of one package being written or unpacked.
struct ArchiveProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  bool operator==(const ArchiveProgress&) const = default;
};

// How an archive operation failed: cancelled, a system error, or a text
// (one of the messages above or the zip library's).
struct ArchiveError {
  struct Cancelled {};
  struct Message {
    std::string text;
  };
  std::variant<Cancelled, process::IoError, Message> cause;

  static ArchiveError Io(int error);  // from an errno value
  static ArchiveError Text(std::string text);

  // "cancelled", the system error's text or the message.
  std::string detail() const;
  bool cancelled() const { return std::holds_alternative<Cancelled>(cause); }
};

template <typename T = void>
using ArchiveResult = std::expected<T, ArchiveError>;

using ProgressReport = std::function<void(const ArchiveProgress&)>;
using CancelTest = std::function<bool()>;

// An entry written from memory.
struct MemoryEntry {
  std::string name;
  std::string content;
};

// A file written into the package: where it is read from, its entry name,
// and its size and modification time as collected.
struct FileRecord {
  std::filesystem::path source;
  std::string entry_name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Whether the file entry `name` is deflated: its text after the last "."
// in ASCII lower case is json, txt, cfg, ini, csv, xml, mtl, prj, tfw or obj.
bool entry_is_compressed(std::string_view name);
// Whether a file of `size` bytes is started with ZIP64 fields.
bool entry_needs_zip64(std::uint64_t size);
// The temporary name beside `destination` for a process id.
std::filesystem::path temporary_package_path(const std::filesystem::path& destination, long pid);

ArchiveResult<> write_zip(const std::filesystem::path& destination,
                          const std::vector<MemoryEntry>& entries,
                          const std::vector<FileRecord>& files, const ProgressReport& progress,
                          const CancelTest& cancelled);

// An open package; closes the file when it goes.
class Archive {
 public:
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend ArchiveResult<Archive> open_archive(const std::filesystem::path& path);
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the package behind an 8192-byte read buffer and reads its zip
// directory: a file that cannot be opened is a system error, one that is no
// zip archive a message.
ArchiveResult<Archive> open_archive(const std::filesystem::path& path);

// The entry `name` as a JSON value, read whole: "'<name>' is missing",
// "'<name>' is in the package twice", "'<name>' is too large" (above 512
// MiB), "'<name>' is truncated" or "'<name>' is damaged" (data shorter or
// longer than recorded, or a CRC that does not match), "'<name>': <parser
// message>", or the read's own error. A key repeated in an object keeps its
// last value.
ArchiveResult<nlohmann::json> read_json_entry(Archive& archive, std::string_view name);

// The same, decoded as record R ("'<name>': <decoder message>"). A field
// key repeated in the record's object fails with "duplicate field `<key>`".
// Built for BundleProject and BundleManifest.
template <typename R>
ArchiveResult<R> read_json_entry(Archive& archive, std::string_view name);

// Unpacks the manifest's files into `root` (see the file comment).
ArchiveResult<> extract_zip(Archive& archive, const common::BundleManifest& manifest,
                            const std::filesystem::path& root, const ProgressReport& progress,
                            const CancelTest& cancelled);

// Whether the entry name may be placed: "chunks" and at least two more
// parts split at "/", each non-empty, neither "." nor "..", without "\",
// NUL or another control character.
bool is_safe_entry_name(std::string_view name);

// The bytes available to this user on the volume of `path` (or of its
// nearest existing ancestor); none when that cannot be told.
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// Added to the files' total when an export or an import checks the free
// space (256 MiB).
inline constexpr std::uint64_t kFreeSpaceMargin = 268435456;

// What the export and the import ask of the machine beyond reading and
// writing files; tests replace parts of it.
struct PackageSystem {
  // The free bytes for a path (see `available_space`); none: unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space =
      available_space;
  // Renames a folder (the import's final step); empty: std::filesystem's.
  std::function<std::error_code(const std::filesystem::path& from,
                                const std::filesystem::path& to)>
      rename_folder;
  // The error that reading the metadata or the listing of a path gives
  // instead of asking the system; empty or none: the system answers.
  std::function<std::optional<std::error_code>(const std::filesystem::path&)> read_fault;
};

extern template ArchiveResult<common::BundleProject> read_json_entry<common::BundleProject>(
    Archive&, std::string_view);
extern template ArchiveResult<common::BundleManifest> read_json_entry<common::BundleManifest>(
    Archive&, std::string_view);

}  // namespace corvane::project_bundle
