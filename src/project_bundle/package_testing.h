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

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/common/project_chunk.h"
#include "src/common/testing.h"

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

// A reconstructed standard segment "<root>/<id>" with a sparse folder, a
// sparse cloud with its ".vis", ".class" and ".pcidx" companions, a database
// with its "-wal" file and, in its sparse folder, a ".class.tmp" file, a
// link and a FIFO; its `images` images (IMG_0001.JPG, ...) lie in
// `image_folder`, outside the segment.
inline common::ProjectChunk MakeSegment(const std::filesystem::path& root, const std::string& id,
                                        const std::string& name,
                                        const std::filesystem::path& image_folder, int images) {
  namespace fs = std::filesystem;
  const fs::path folder = root / id;
  fs::create_directories(folder / "recon/sparse/0");
  fs::create_directories(folder / "recon/sparse_recon.ply.pcidx/nodes");
  fs::create_directories(image_folder);
  const auto write = [&](const std::string& relative, const std::string& text) {
    testutil::WriteFile(folder / relative, text);
  };
  write("recon/sparse/0/cameras.bin", "cameras of " + name);
  write("recon/sparse/0/images.bin", "images of " + name);
  write("recon/sparse/0/points3D.bin", "points of " + name);
  write("recon/sparse/0/points.ply.class.tmp", "half written");
  write("recon/sparse_recon.ply", "ply\nformat ascii 1.0\nend_header\n");
  write("recon/sparse_recon.ply.vis", "vis");
  write("recon/sparse_recon.ply.class", "PCLS");
  write("recon/sparse_recon.ply.pcidx/index.json", "{}");
  write("recon/sparse_recon.ply.pcidx/nodes/r.bin", "node");
  write("recon/database.db", "sqlite");
  write("recon/database.db-wal", "wal");
  fs::create_symlink("/etc/hostname", folder / "recon/sparse/0/link.bin");
  EXPECT_EQ(::mkfifo((folder / "recon/sparse/0/pipe").c_str(), 0600), 0);

  common::ProjectChunk chunk;
  chunk.chunk_format_version = 3;
  chunk.chunk_name = name;
  chunk.chunk_id = common::Uuid::Parse(id).value();
  chunk.chunk_path = folder.string();
  chunk.image_origin_path = image_folder.string();
  for (int i = 1; i <= images; ++i) {
    common::ImageExtractedInformation image;
    image.image_name = "IMG_000" + std::to_string(i) + ".JPG";
    image.path = (image_folder / image.image_name).string();
    testutil::WriteFile(image.path, "jpeg " + std::to_string(i) + " of " + name);
    chunk.image_extracted_information_list.push_back(image);
  }
  auto& recon = chunk.reconstruction_info;
  recon.is_reconstructed = true;
  recon.sparse_dir_path = (folder / "recon/sparse").string();
  recon.sparse_reconstruction_ply_file_path = (folder / "recon/sparse_recon.ply").string();
  recon.db_path = (folder / "recon/database.db").string();
  chunk.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kFinished;
  return chunk;
}

}  // namespace corvane::project_bundle::testing
