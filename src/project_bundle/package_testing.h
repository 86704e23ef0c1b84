// Test packages made entry by entry with minizip's own calls, so that a test
// can give an entry any name, Unix type, recorded size or CRC, whatever the
// archive writer would do.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::project_bundle::testing {

struct CraftedEntry {
  CraftedEntry(std::string name, std::string data, bool link = false,
               std::optional<std::uint64_t> stated_size = std::nullopt,
               std::optional<std::uint32_t> stated_crc = std::nullopt)
      : name(std::move(name)),
        data(std::move(data)),
        link(link),
        stated_size(stated_size),
        stated_crc(stated_crc) {}

  std::string name;
  std::string data;
  bool link = false;                          // Unix type S_IFLNK
  std::optional<std::uint64_t> stated_size;   // recorded size (default: the data's)
  std::optional<std::uint32_t> stated_crc;    // recorded CRC (default: the data's)
};

// Writes the entries, stored, in the order given.
inline void WriteCraftedZip(const std::filesystem::path& path,
                            const std::vector<CraftedEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr) << path;
  for (const CraftedEntry& entry : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2024;
    info.tmz_date.tm_mday = 1;
    info.external_fa = (entry.link ? 0120777u : 0100644u) << 16;
    // Raw: the data is written as given and the sizes and CRC are ours.
    ASSERT_EQ(zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                      nullptr, 0, 0, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr,
                                      0, (3u << 8) | 20u, 0, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())),
              ZIP_OK);
    const auto crc = static_cast<uLong>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                              static_cast<uInt>(entry.data.size())));
    ASSERT_EQ(zipCloseFileInZipRaw64(zip, entry.stated_size.value_or(entry.data.size()),
                                     entry.stated_crc.value_or(crc)),
              ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

}  // namespace corvane::project_bundle::testing
