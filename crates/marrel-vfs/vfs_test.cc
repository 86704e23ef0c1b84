/*
 * Mounts small folders, archives and single files built in a temporary directory, then checks what
 * the file system lists, which content it opens and how it refuses bad input. Open turns a failure
 * into text, so one table column can expect either content or an error. Archives come from
 * WriteZip, or from minizip directly where a test needs encryption or ready-made deflate data. The
 * key and name tests call the free functions without any source.
 */
#include "crates/marrel-vfs/vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include "crates/marrel-vfs/testing.h"

namespace marrel::vfs {
namespace {

namespace fs = std::filesystem;
using testing::Drain;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;
using testing::ZipEntrySpec;
using ::testing::UnorderedElementsAre;

// The table is an unordered map, so its order is unspecified; sorting lets a test compare whole
// lists.
std::vector<std::string> Sorted(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file's content, or "error: " + the open or read failure.
std::string Open(const MarrelVfs& vfs, const fs::path& path) {
  auto reader = vfs.OpenFile(path);
  if (!reader) return "error: " + reader.error().message();
  return Drain(**reader);
}

// Reports a failed mount and returns null, since ASSERT macros cannot be used in a function that
// returns a value. Callers must ASSERT the result before using it.
std::shared_ptr<const MarrelVfs> Mount(const fs::path& source) {
  auto vfs = MarrelVfs::FromSource(source);
  EXPECT_TRUE(vfs.has_value()) << (vfs ? "" : vfs.error().ToError().Report());
  return vfs ? *vfs : nullptr;
}

TEST(LookupKeyTest, CleansFoldsCaseAndRoots) {
  struct Case {
    std::string path, key;
  };
  // Cleaning comes before the leading "/" is added. A relative "../images/a.jpg" therefore keeps
  // its ".." and becomes "/../images/a.jpg", while the rooted "/../a" loses it and becomes "/a".
  // Both "a/.." and "" clean to ".", hence the key "/.".
  const std::vector<Case> cases = {
      {"Sparse\\0\\Cameras.BIN", "/sparse/0/cameras.bin"},
      {"sparse/0/cameras.bin", "/sparse/0/cameras.bin"},
      {"./sparse/x/../0/cameras.bin", "/sparse/0/cameras.bin"},
      {"/sparse/0/cameras.bin", "/sparse/0/cameras.bin"},
      {"sparse//0///cameras.bin/", "/sparse/0/cameras.bin"},
      {"../images/a.jpg", "/../images/a.jpg"},
      {"../../a", "/../../a"},
      {"/../a", "/a"},
      {"a/..", "/."},
      {"", "/."},
      // Full Unicode lower case: capital sigma at a word's end is final.
      {"ΟΔΟΣ/ΣΑ.JPG", "/οδος/σα.jpg"},
      {"Straße/ÄÖ.PNG", "/straße/äö.png"},
      {std::string("bad\xff.jpg"), "/bad\xef\xbf\xbd.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupKey(c.path), c.key) << c.path;
  EXPECT_EQ(LookupKeyFromStr("IMG_1.JPG"), "/img_1.jpg");
  EXPECT_EQ(LookupKeyFromStr("sub\\A.jpg"), "/sub/a.jpg");
  EXPECT_EQ(LexicalClean("/a/./b/../c").string(), "/a/c");
  EXPECT_EQ(LexicalClean("a\\b").string(), "a/b");
}

TEST(NameTest, ExtensionsAndStems) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
    std::string stem;
  };
  // An absent extension and an empty one differ: "README" has none, "a." has "".
  const std::vector<Case> cases = {
      {"a.jpg", "jpg", "a"},       {"IMG_1.JPG.png", "png", "IMG_1.JPG"},
      {".gitignore", {}, ".gitignore"}, {"README", {}, "README"},
      {"..", {}, ".."},            {"._a.jpg", "jpg", "._a"},
      {"a.", "", "a"},
  };
  for (const auto& c : cases) {
    const auto ext = NameExtension(c.name);
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension) << c.name;
    EXPECT_EQ(NameStem(c.name), c.stem) << c.name;
  }
  EXPECT_EQ(Utf8Problem("plain ascii ✓"), std::nullopt);
  EXPECT_NE(Utf8Problem("\xc3"), std::nullopt);
  EXPECT_NE(Utf8Problem("\xed\xa0\x80"), std::nullopt);  // a surrogate
}

TEST(FolderTest, ListsLooksUpAndOpens) {
  TempDir dir;
  // Each file holds its own name, so the content read back tells which file a lookup found. Of the
  // seven, README, .DS_Store and the __MACOSX file must stay unlisted; "._a.jpg" is listed because
  // it has the extension jpg.
  for (const char* name : {"sparse/0/points3D.bin", "sparse/0/mypoints3d.bin", "images/a.jpg",
                           "README", ".DS_Store", "__MACOSX/images/b.jpg", "._a.jpg"}) {
    WriteFile(dir / name, name);
  }
  auto vfs = Mount(dir.path());
  ASSERT_TRUE(vfs);
  EXPECT_THAT(Sorted(vfs->Files()), ::testing::ElementsAre("._a.jpg", "images/a.jpg",
                                                           "sparse/0/mypoints3d.bin",
                                                           "sparse/0/points3D.bin"));
  // The tail becomes the key "/points3d.bin", and its leading slash forces a match on a whole file
  // name, so "mypoints3d.bin" is left out.
  EXPECT_THAT(Sorted(vfs->FilesEndingIn("points3d.bin")),
              ::testing::ElementsAre("sparse/0/points3D.bin"));
  EXPECT_THAT(Sorted(vfs->FilesWithExtension("JPG")),
              ::testing::ElementsAre("._a.jpg", "images/a.jpg"));
  EXPECT_EQ(vfs->BasePath(), dir.path());
  struct Case {
    fs::path path;
    std::string content;
  };
  // The ".." in "../images/a.jpg" has nothing to remove, so it stays in the key and the lookup
  // fails, whereas "images/../images/a.jpg" resolves. The last case takes the root-prefix
  // fallback, which Contains lacks.
  const std::vector<Case> cases = {
      {"SPARSE/0/POINTS3D.BIN", "sparse/0/points3D.bin"},
      {"sparse\\0\\points3D.bin", "sparse/0/points3D.bin"},
      {"images/../images/a.jpg", "images/a.jpg"},
      {"../images/a.jpg", "error: File not found: ../images/a.jpg"},
      {"README", "error: File not found: README"},
      {"__MACOSX/images/b.jpg", "error: File not found: __MACOSX/images/b.jpg"},
      {dir / "images/a.jpg", "images/a.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(Open(*vfs, c.path), c.content) << c.path;
  EXPECT_TRUE(vfs->Contains("Images\\A.JPG"));
  EXPECT_FALSE(vfs->Contains(dir / "images/a.jpg"));
  auto missing = vfs->OpenFile("nothing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::kNotFound);
  // A file removed after the walk fails with the system's error.
  fs::remove(dir / "images/a.jpg");
  auto removed = vfs->OpenFile("images/a.jpg");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), IoError::Kind::kNotFound);
}

TEST(FolderTest, LinkCycleIsWalkedOnce) {
  TempDir dir;
  WriteFile(dir / "a/x.txt", "x");
  // One link leads back to an ancestor and the other gives folder a a second name, so both a cycle
  // and a plain double visit are covered.
  fs::create_directory_symlink(dir.path(), dir / "a/loop");
  fs::create_directory_symlink(dir / "a", dir / "b");
  auto vfs = Mount(dir.path());
  ASSERT_TRUE(vfs);
  // The file can be reached as a/x.txt or b/x.txt, depending on which is walked first, so only the
  // count is checked.
  EXPECT_EQ(vfs->FileCount(), 1u);
}

TEST(SourceTest, DetectionAndRefusals) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: the path does not exist
    std::string error;
  };
  // "pk" passes the type check but holds no archive, so it fails as an I/O error rather than an
  // unknown type. The page marker is matched with its letter case, and a page that is not valid
  // UTF-8 ("badpage") becomes an I/O error instead of a status page.
  const std::vector<Case> cases = {
      {"empty", "", "Unknown data type. Only zip and ply files are supported"},
      {"one", "P", "Unknown data type. Only zip and ply files are supported"},
      {"two", "PL", "Unknown data type. Only zip and ply files are supported"},
      {"pk", "PK", "I/O error while constructing MarrelVfs."},
      {"lower", "<!doctype html><p>x</p>", "Unknown data type. Only zip and ply files are supported"},
      {"page", "<!DOCTYPE html><p>rate limited</p>",
       "Got a status page instead of content: \n\n <!DOCTYPE html><p>rate limited</p>"},
      {"badpage", "<!DOCTYPE html>\xff", "I/O error while constructing MarrelVfs."},
      {"missing", std::nullopt, "I/O error while constructing MarrelVfs."},
  };
  for (const auto& c : cases) {
    if (c.bytes) WriteFile(dir / c.name, *c.bytes);
    auto vfs = MarrelVfs::FromSource(dir / c.name);
    ASSERT_FALSE(vfs.has_value()) << c.name;
    EXPECT_EQ(vfs.error().Text(), c.error) << c.name;
  }
  auto pk = MarrelVfs::FromSource(dir / "pk");
  EXPECT_EQ(pk.error().cause()->kind(), IoError::Kind::kInvalidData);
}

TEST(SourceTest, SinglePlyIsReadOnceFromItsFirstByte) {
  TempDir dir;
  // The content is 36 + 200 = 236 bytes, longer than the 64 bytes read for type detection, so the
  // comparison would show a head that was lost, repeated or not joined to the rest.
  const std::string content = "ply\nformat binary_little_endian 1.0\n" + std::string(200, 'x');
  WriteFile(dir / "points.ply", content);
  WriteFile(dir / "points", content);
  auto vfs = Mount(dir / "points.ply");
  ASSERT_TRUE(vfs);
  EXPECT_THAT(Sorted(vfs->Files()), ::testing::ElementsAre("points.ply"));
  EXPECT_EQ(vfs->BasePath(), std::nullopt);
  EXPECT_EQ(Open(*vfs, "POINTS.PLY"), content);
  EXPECT_EQ(Open(*vfs, "points.ply"), "error: Streaming file has already been read");
  auto bare = Mount(dir / "points");
  ASSERT_TRUE(bare);
  // A name without an extension is not listed, so the mount succeeds with an empty table.
  EXPECT_EQ(bare->FileCount(), 0u);
}

// Builds an Info-ZIP Unicode path extra field: the id 0x7075, the payload size, version 1, the
// CRC-32 of the name stored in the entry and the UTF-8 name, with numbers in little-endian order.
// The CRC ties the field to that stored name.
std::string InfoZipUnicodePath(std::string_view stored, std::string_view name) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
  std::string field = {'\x75', '\x70'};
  // Five bytes for version and CRC come before the name: "bild.jpg" has 8 bytes, so the size is
  // 13.
  const uint16_t size = static_cast<uint16_t>(5 + name.size());
  field += static_cast<char>(size & 0xff);
  field += static_cast<char>(size >> 8);
  field += '\x01';
  for (int k = 0; k < 4; ++k) field += static_cast<char>((crc >> (8 * k)) & 0xff);
  field += name;
  return field;
}

TEST(ZipTest, ListsEntriesByTheNameRules) {
  TempDir dir;
  // Eleven entries give seven files: "A.jpg" and "a.jpg" share a key, "images/" has no extension,
  // the Latin-1 name is neither flagged nor ASCII, and the __MACOSX entry is dropped. Flag bit 3
  // means that sizes and CRC follow the data in a descriptor; bit 11 marks the name as UTF-8.
  const std::vector<ZipEntrySpec> entries = {
      {"A.jpg", "upper"},
      {"a.jpg", "lower"},
      {"scans.old/", ""},
      {"images/", ""},
      {"./images/a.jpg", "image a"},
      {"stored_dd.txt", "stored with descriptor", false, 1u << 3},
      {"deflated_dd.txt", "deflated with descriptor", true, 1u << 3},
      {"caf\xe9.jpg", "latin-1 name"},
      {"caf\xc3\xa9.jpg", "utf-8 name", true, 1u << 11},
      {"pic\x81.jpg", "unicode field", true, 0, InfoZipUnicodePath("pic\x81.jpg", "bild.jpg")},
      {"__MACOSX/._a.jpg", "resource fork"},
  };
  ASSERT_TRUE(WriteZip(dir / "data.zip", entries));
  auto vfs = Mount(dir / "data.zip");
  ASSERT_TRUE(vfs);
  const auto files = Sorted(vfs->Files());
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(std::count(files.begin(), files.end(), "A.jpg") +
                std::count(files.begin(), files.end(), "a.jpg"),
            1);
  EXPECT_THAT(files, ::testing::IsSupersetOf({"scans.old", "images/a.jpg", "stored_dd.txt",
                                              "deflated_dd.txt", "caf\xc3\xa9.jpg", "bild.jpg"}));
  EXPECT_EQ(vfs->BasePath(), std::nullopt);
  EXPECT_EQ(Open(*vfs, "images/a.jpg"), "image a");
  EXPECT_EQ(Open(*vfs, "./IMAGES/A.JPG"), "image a");
  // A folder entry whose name has an extension is listed like a file and opens as empty.
  EXPECT_EQ(Open(*vfs, "scans.old"), "");
  EXPECT_EQ(Open(*vfs, "stored_dd.txt"), "stored with descriptor");
  EXPECT_EQ(Open(*vfs, "deflated_dd.txt"), "deflated with descriptor");
  EXPECT_EQ(Open(*vfs, "bild.jpg"), "unicode field");
  // Readers on one entry are independent.
  auto first = vfs->OpenFile("images/a.jpg");
  auto second = vfs->OpenFile("images/a.jpg");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Drain(**second), "image a");
  EXPECT_EQ(Drain(**first), "image a");
}

TEST(ZipTest, DamagedEntryFailsAtItsEnd) {
  TempDir dir;
  const std::string payload = "0123456789abcdefghij";
  ASSERT_TRUE(WriteZip(dir / "data.zip", {{"good.txt", "fine", false}, {"bad.txt", payload, false}}));
  std::string bytes = testing::ReadText(dir / "data.zip");
  const size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Flips one bit, turning '3' (0x33) into 0x13. Sizes and headers stay intact, so only the CRC
  // gives the damage away.
  bytes[at + 3] ^= 0x20;
  WriteFile(dir / "data.zip", bytes);
  auto vfs = Mount(dir / "data.zip");
  ASSERT_TRUE(vfs);
  EXPECT_EQ(Open(*vfs, "good.txt"), "fine");
  auto reader = vfs->OpenFile("bad.txt");
  ASSERT_TRUE(reader);
  // Smaller than the 20-byte payload, so the content takes several reads. All 20 bytes are
  // expected before the read that fails.
  std::vector<uint8_t> chunk(8);
  std::string got;
  IoResult<size_t> n;
  while ((n = (*reader)->Read(chunk)) && *n > 0) got.append(chunk.begin(), chunk.begin() + *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), IoError::Kind::kInvalidData);
  EXPECT_THAT(n.error().message(), ::testing::HasSubstr("CRC-32 mismatch"));
  EXPECT_EQ(got.size(), payload.size());
}

TEST(ZipTest, EncryptedEntryRefusesTheArchive) {
  TempDir dir;
  zipFile zf = zipOpen64((dir / "secret.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_TRUE(zf);
  zip_fileinfo info{};
  ASSERT_EQ(zipOpenNewFileInZip3_64(zf, "a.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    6, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, "pw", 0, 0),
            ZIP_OK);
  zipWriteInFileInZip(zf, "hidden", 6);
  zipCloseFileInZip(zf);
  zipClose(zf, nullptr);
  auto vfs = MarrelVfs::FromSource(dir / "secret.zip");
  ASSERT_FALSE(vfs);
  EXPECT_EQ(vfs.error().Text(), "I/O error while constructing MarrelVfs.");
  EXPECT_THAT(vfs.error().cause()->message(), ::testing::HasSubstr("encrypted"));
  EXPECT_EQ(vfs.error().ToError().causes().size(), 1u);
}

TEST(ZipTest, HugeEntryIsInflatedOnlyAsItIsRead) {
  // 1 GiB of zeros, written as the same full-flushed deflate block 1024
  // times (about a megabyte in the archive).
  TempDir dir;
  const size_t kChunk = 1 << 20, kChunks = 1024;
  std::vector<uint8_t> zeros(kChunk, 0);
  z_stream z{};
  // Negative window bits give raw deflate without a zlib header, the form zip entries use.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(kChunk);
  auto compress = [&](uInt size, int flush) {
    z.next_in = zeros.data();
    z.avail_in = size;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    return std::string(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
  };
  compress(static_cast<uInt>(kChunk), Z_FULL_FLUSH);  // the first block primes the state
  // The full flush before this call cleared the history and ended on a byte boundary, so this
  // block refers to nothing earlier and can be repeated.
  const std::string block = compress(static_cast<uInt>(kChunk), Z_FULL_FLUSH);
  const std::string tail = compress(0, Z_FINISH);
  deflateEnd(&z);
  uLong crc = crc32(0, zeros.data(), static_cast<uInt>(kChunk));
  const uLong chunk_crc = crc;
  // Derives the CRC of the whole from the CRC of one chunk, without hashing 1 GiB. The loop starts
  // at 1 because crc already covers the first chunk.
  for (size_t i = 1; i < kChunks; ++i) crc = crc32_combine(crc, chunk_crc, kChunk);

  zipFile zf = zipOpen64((dir / "big.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_TRUE(zf);
  zip_fileinfo info{};
  // The raw flag (1) makes minizip store the bytes as given, so the uncompressed size, 2^20 * 1024
  // = 2^30, and the CRC must be supplied at close.
  ASSERT_EQ(zipOpenNewFileInZip2_64(zf, "zeros.bin", &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, 9, 1, 0),
            ZIP_OK);
  for (size_t i = 0; i < kChunks; ++i) {
    // Each full-flushed block decodes to kChunk zeros on its own.
    zipWriteInFileInZip(zf, block.data(), static_cast<unsigned>(block.size()));
  }
  zipWriteInFileInZip(zf, tail.data(), static_cast<unsigned>(tail.size()));
  ASSERT_EQ(zipCloseFileInZipRaw64(zf, kChunk * kChunks, crc), ZIP_OK);
  zipClose(zf, nullptr);
  EXPECT_LT(fs::file_size(dir / "big.zip"), 8u << 20);

  auto vfs = Mount(dir / "big.zip");
  ASSERT_TRUE(vfs);
  auto reader = vfs->OpenFile("zeros.bin");
  ASSERT_TRUE(reader);
  std::vector<uint8_t> chunk(1 << 16, 0xff);
  // 64 reads of at most 64 KiB cover no more than 4 MiB of the 1 GiB; the reader is then dropped
  // midway.
  for (int i = 0; i < 64; ++i) {
    auto n = (*reader)->Read(chunk);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    EXPECT_TRUE(std::all_of(chunk.begin(), chunk.begin() + *n, [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace marrel::vfs
