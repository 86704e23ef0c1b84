// Test fixtures of dataset sources: folders and zip archives written on the
// spot under a fresh temporary folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <minizip/zip.h>

#include "crates/marrel-error/io_error.h"

namespace marrel::vfs::testing {

// A fresh folder, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "marrel-vfs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipEntrySpec {
  ZipEntrySpec(std::string n, std::string d, bool def = true, uint16_t f = 0, std::string x = {})
      : name(std::move(n)), data(std::move(d)), deflate(def), flags(f), extra(std::move(x)) {}
  std::string name;
  std::string data;
  bool deflate = true;
  // General-purpose flag bits to add (bit 3: sizes in a data descriptor,
  // bit 11: UTF-8 name).
  uint16_t flags = 0;
  std::string extra;  // central and local extra field
};

// Writes the archive; false when the writer failed.
inline bool WriteZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  std::filesystem::create_directories(path.parent_path());
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  bool ok = true;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    const auto extra_size = static_cast<uInt>(e.extra.size());
    ok &= zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, e.extra.data(), extra_size,
                                  e.extra.data(), extra_size, nullptr,
                                  e.deflate ? Z_DEFLATED : 0, e.deflate ? 1 : 0, 0, -MAX_WBITS,
                                  DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, e.flags,
                                  0) == ZIP_OK;
    if (!e.data.empty()) {
      ok &= zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
    }
    ok &= zipCloseFileInZip(zf) == ZIP_OK;
  }
  ok &= zipClose(zf, nullptr) == ZIP_OK;
  return ok;
}

// Reads `reader` to its end, or returns the error's message prefixed "error: ".
inline std::string Drain(ByteReader& reader) {
  std::string out;
  std::vector<uint8_t> chunk(4096);
  while (true) {
    auto n = reader.Read(chunk);
    if (!n) return "error: " + n.error().message();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

}  // namespace marrel::vfs::testing
