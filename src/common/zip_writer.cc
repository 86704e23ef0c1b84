/*
 * Builds a zip archive with minizip over a stdio stream that the writer opens itself, so that its
 * own callbacks control writing and closing. Create puts the stream, its buffer and the zip handle
 * into one heap State; the callbacks hold its address, which stays the same when the writer is
 * moved. Each entry then takes StartEntry, any number of Write calls and CloseEntry, and Finish
 * ends the archive. System errors met inside a callback get past minizip's bare result codes
 * through saved_errno. Until Finish has renamed the file, the destructor deletes it.
 */
#include "src/common/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace corvane::common {

constexpr std::size_t kWriteBufferBytes = 1u << 20;

struct ZipWriter::State {
  std::filesystem::path path;
  bool placed = false;  // renamed to its final path
  std::FILE* file = nullptr;
  zipFile zip = nullptr;
  std::vector<char> buffer;  // the stream's buffer; lives as long as it
  bool abandoned = false;
  int saved_errno = 0;  // the last failed system call's error
};

namespace {

using State = ZipWriter::State;

std::string SystemText(int error) { return std::system_category().message(error); }

ZipWriteError SystemError(int error) {
  // An error of 0 becomes EIO, so that a failure never carries the text for success. Create
  // depends on this when minizip returns no handle and no callback has stored an error.
  if (error == 0) error = EIO;
  return {ZipWriteError::Source::kSystem, SystemText(error), error};
}

// A minizip result other than ZIP_OK; ZIP_ERRNO carries a system error.
ZipWriteError LibraryError(int code, const State& state) {
  switch (code) {
    case ZIP_ERRNO: return SystemError(state.saved_errno != 0 ? state.saved_errno : errno);
    case ZIP_PARAMERROR: return {ZipWriteError::Source::kLibrary, "invalid parameter"};
    case ZIP_BADZIPFILE: return {ZipWriteError::Source::kLibrary, "bad zip file"};
    case ZIP_INTERNALERROR: return {ZipWriteError::Source::kLibrary, "internal error"};
    default: return {ZipWriteError::Source::kLibrary, "zip error " + std::to_string(code)};
  }
}

// The file functions: the stream is the writer's own FILE*, opened before
// the archive starts.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
  return static_cast<State*>(opaque)->file;
}

uLong ZCALLBACK WriteStream(voidpf opaque, voidpf stream, const void* data, uLong size) {
  const std::size_t written = std::fwrite(data, 1, size, static_cast<std::FILE*>(stream));
  // The short count tells minizip of the failure; errno is kept at once, before a later call can
  // overwrite it.
  if (written != size) static_cast<State*>(opaque)->saved_errno = errno;
  return static_cast<uLong>(written);
}

// Flushes and syncs before the close, unless the archive is abandoned.
int ZCALLBACK CloseStream(voidpf opaque, voidpf stream) {
  auto* state = static_cast<State*>(opaque);
  auto* file = static_cast<std::FILE*>(stream);
  int failure = 0;
  if (!state->abandoned) {
    // The flush comes first because fsync covers only what the kernel already holds, not the bytes
    // still in the stream's buffer.
    if (std::fflush(file) != 0) {
      failure = errno;
    } else if (::fsync(::fileno(file)) != 0) {
      failure = errno;
    }
  }
  // The first error wins, yet fclose runs after a failed flush too, since it releases the stream.
  // The stream is gone even when fclose fails, so the pointer is cleared in both cases and the
  // destructor cannot close it again.
  if (std::fclose(file) != 0 && failure == 0) failure = errno;
  state->file = nullptr;
  if (failure == 0) return 0;
  state->saved_errno = failure;
  return -1;
}

void StampEntry(std::chrono::system_clock::time_point modified, zip_fileinfo& info) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(modified);
  std::tm utc{};
  const bool expressible = ::gmtime_r(&seconds, &utc) != nullptr && utc.tm_year >= 80 &&
                           utc.tm_year <= 207;  // 1980 to 2107
  if (!expressible) {
    utc = std::tm{};
    utc.tm_year = 80;
    utc.tm_mday = 1;
  }
  info.tmz_date.tm_sec = static_cast<uInt>(utc.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(utc.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(utc.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(utc.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(utc.tm_mon);
  // minizip takes the full year but counts months from 0: 5 March 2024 has tm_year 124 and tm_mon
  // 2 and is passed on as 2024 and 2.
  info.tmz_date.tm_year = static_cast<uInt>(utc.tm_year + 1900);
  info.dosDate = 0;
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() {
  if (!state_) return;
  // Set before zipClose, so that CloseStream spares the sync for a file that is about to be
  // deleted.
  state_->abandoned = true;
  if (state_->zip != nullptr) {
    zipClose(state_->zip, nullptr);  // closes the stream through CloseStream
  } else if (state_->file != nullptr) {
    std::fclose(state_->file);
  }
  if (!state_->placed) ::unlink(state_->path.c_str());  // a failure is of no use to report
}

ZipResult<ZipWriter> ZipWriter::Create(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) ::unlink(path.c_str());  // a link in the way, never followed
    return std::unexpected(SystemError(error));
  }
  state->file = ::fdopen(fd, "wb");
  // No ZipWriter exists yet, so no destructor cleans up and each failure path here does it by
  // hand. Without a stream to own it, the descriptor itself has to be closed.
  if (state->file == nullptr) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(SystemError(error));
  }
  state->buffer.resize(kWriteBufferBytes);
  std::setvbuf(state->file, state->buffer.data(), _IOFBF, state->buffer.size());

  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &OpenStream;
  functions.zwrite_file = &WriteStream;
  functions.zclose_file = &CloseStream;
  functions.opaque = state.get();
  state->zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (state->zip == nullptr) {
    std::fclose(state->file);
    ::unlink(path.c_str());
    return std::unexpected(SystemError(state->saved_errno));
  }
  return ZipWriter(std::move(state));
}

ZipResult<> ZipWriter::StartEntry(const std::string& name, const ZipEntryOptions& options) {
  zip_fileinfo info{};
  StampEntry(options.modified, info);
  info.external_fa = 0100644u << 16;  // a regular file, rw-r--r--
  // The cast matters where char is signed: the byte 0xC3 would be -61 there and pass as ASCII.
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const uLong flags = ascii ? 0 : (1u << 11);
  constexpr uLong kMadeOnUnix = (3u << 8) | 20u;  // host 3 (Unix), version 2.0
  const int method = options.deflate ? Z_DEFLATED : 0;
  const int level = options.deflate ? options.level : 0;
  // The negative window size asks for a bare Deflate stream without the zlib header, as zip
  // entries hold it. The zip64 choice has to be made now, because the local header with its room
  // for 64-bit sizes is written before the data.
  const int code = zipOpenNewFileInZip4_64(
      state_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0,
      -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeOnUnix, flags, options.zip64 ? 1 : 0);
  if (code != ZIP_OK) return std::unexpected(LibraryError(code, *state_));
  return {};
}

ZipResult<> ZipWriter::Write(const char* data, std::size_t size) {
  // One call takes at most 4 GiB - 1 bytes.
  constexpr std::size_t kMostPerCall = 1u << 30;
  // 2.5 GiB go out as pieces of 1, 1 and 0.5 GiB; a size of 0 makes no call and succeeds. When a
  // piece fails, the earlier ones are already in the entry.
  for (std::size_t at = 0; at < size; at += kMostPerCall) {
    const auto piece = static_cast<unsigned>(std::min(kMostPerCall, size - at));
    const int code = zipWriteInFileInZip(state_->zip, data + at, piece);
    if (code != ZIP_OK) return std::unexpected(LibraryError(code, *state_));
  }
  return {};
}

ZipResult<> ZipWriter::CloseEntry() {
  const int code = zipCloseFileInZip(state_->zip);
  if (code != ZIP_OK) return std::unexpected(LibraryError(code, *state_));
  return {};
}

ZipResult<> ZipWriter::Finish(const std::filesystem::path& final_path) {
  const int code = zipClose(state_->zip, nullptr);
  // zipClose frees the handle even when it reports an error, so the pointer is cleared before the
  // check; otherwise the destructor would close it a second time.
  state_->zip = nullptr;
  if (code != ZIP_OK) return std::unexpected(LibraryError(code, *state_));
  // rename works only within one filesystem, so the temporary path and final_path have to share
  // one.
  if (::rename(state_->path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(SystemError(errno));
  }
  state_->placed = true;
  return {};
}

ZipResult<> write_zip_entry(ZipWriter& writer, const std::string& name, std::string_view content,
                            const ZipEntryOptions& options) {
  if (auto started = writer.StartEntry(name, options); !started) return started;
  if (auto written = writer.Write(content.data(), content.size()); !written) return written;
  return writer.CloseEntry();
}

}  // namespace corvane::common
