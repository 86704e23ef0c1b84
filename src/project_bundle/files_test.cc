/*
 * Runs the file collection of a segment against real folders and compares the outcome with a table
 * of cases. Each case gets a fresh scratch folder with a minimal segment, which a function in its
 * row then shapes by adding files or changing the record. Read errors that are hard to produce on
 * a real disk come from a fault hook that is keyed by path. The loop compares warnings first, then
 * either the error with its parameters or the entries with their sizes and the list of linked
 * images. A separate test checks what the table leaves out: the source path and modification time
 * stored with each entry.
 */
#include "src/project_bundle/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;
using common::ImageMode;
using common::ParamValue;
using common::ProjectChunk;
using common::SegmentPath;
using P = common::BundleProduct;

// Used as the segment's folder name, as its id and in the expected entry prefix, so it has to stay
// a well-formed UUID.
constexpr const char* kId = "0c7f3b1e-5a2d-4e8f-9b6a-1d2c3e4f5a6b";

// The folders of one case: the segment folder and a folder outside it.
struct Place {
  fs::path segment;
  fs::path outside;

  // Creates the parent folders first, so a case can name a deep path without preparing it.
  void Write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    testutil::WriteFile(path, text);
  }
  // Writes `text` at `relative` below the segment folder.
  void Put(const std::string& relative, const std::string& text) const {
    Write(segment / relative, text);
  }
  // Adds an image entry named `name` whose path is `path` ("" for none).
  static void Image(ProjectChunk& record, const std::string& name, const std::string& path) {
    // Adds only the entry in the record. The file must be written separately, which lets a case
    // list an image that doesn't exist; with an empty path the collector looks for the name in the
    // image folder.
    common::ImageExtractedInformation image;
    image.image_name = name;
    image.path = path;
    record.image_extracted_information_list.push_back(image);
  }
};

// Texts of a case name the two folders as "<seg>" and "<out>".
std::string Fill(std::string text, const Place& place) {
  // Replaces the marks with the real folders, which are known only once the scratch folder exists.
  // A mark needs no slash after it, so "<seg>0/recon/dense" names a folder whose name merely
  // begins like the segment's.
  for (const auto& [mark, path] : {std::pair{std::string("<seg>"), place.segment.string()},
                                   std::pair{std::string("<out>"), place.outside.string()}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), path);
      // The search goes on behind the inserted path, so inserted text is not scanned again and the
      // loop ends even if a path contained the mark.
      at += path.size();
    }
  }
  return text;
}

// The text a read error of the system carries as its detail.
std::string Detail(std::errc error) {
  // Goes through the same conversion as a real failure, so the expected text follows the system's
  // wording instead of repeating it here.
  return process::IoError::FromSystem(std::make_error_code(error)).message;
}

// One expected row of the linked list; no size stands for an image whose metadata could not be
// read.
struct LinkedRow {
  std::string name;
  std::optional<std::uint64_t> size;
};

// One row of the table, filled by position. The members from `entries` on have defaults, so a row
// can stop early, but one that sets a late member such as `faults` has to spell out those before
// it.
struct Case {
  const char* what;
  SegmentPath kind;
  ProductSet products;
  ImageMode mode;
  // Shapes the folders and the record (which starts with only its id, name
  // and folder, and a sparse folder holding "recon/sparse/0/cameras.bin").
  std::function<void(const Place&, ProjectChunk&)> shape;
  // Entry names below the segment's prefix with their sizes, "name size".
  std::vector<std::string> entries = {};
  // Must be listed in sorted order, because the captured warnings are sorted before they are
  // compared.
  std::vector<std::string> warnings = {};
  // With a code set, the entries and linked images of the row are not looked at.
  std::string code = {};  // "" when the collection succeeds
  // Texts in here may use the folder marks; numbers, such as the count of missing images, are
  // compared as they are.
  std::map<std::string, ParamValue> params = {};
  // No value expects that the result has no linked list at all, which differs from an empty
  // vector: that expects a list without images.
  std::optional<std::vector<LinkedRow>> linked = {};
  std::string linked_folder = {};  // `originalFolderPath` when `linked` is set
  // Read faults of the seam, by path ("<out>..." or below the segment folder).
  std::map<std::string, std::errc> faults = {};
};

// The rows cover product roots, companions, links, paths outside the folder, read faults and both
// image modes.
TEST(CollectProjectFilesTest, EdgeCases) {
  // The entry the basic segment always contributes when sparse is exported. Its size of 4 comes
  // from the text "cams" that the loop writes.
  const std::string sparse = "recon/sparse/0/cameras.bin 4";
  const Case cases[] = {
      {"sparse only: a missing database, camera configuration or ground control is no error",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy, [](const Place&, ProjectChunk&) {},
       {sparse}},
      {"a sparse folder that is gone fails naming it below the segment",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) { fs::remove_all(place.segment / "recon/sparse"); },
       {}, {}, "123PB", {{"segment", "A"}, {"path", "recon/sparse"}}},
      {"a sparse folder named by the record that is gone fails the same way",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // The default folder recon/sparse still exists here, so the failure shows that a path
         // named by the record is not replaced by the default when it is gone.
         record.reconstruction_info.sparse_dir_path = (place.segment / "recon/model").string();
       },
       {}, {}, "123PB", {{"segment", "A"}, {"path", "recon/model"}}},
      {"a root below a file does not exist: optional adds nothing",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Asking for a path below a plain file gives "not a directory" rather than "no such
         // file", and both must count as absent. The file itself is not exported, since only the
         // path below it is a root.
         place.Put("recon/cube_export", "a file, not a folder");
         record.reconstruction_info.cube_image_projection_export_dir_path =
             (place.segment / "recon/cube_export/faces").string();
       },
       {sparse}},
      {"a root below a file does not exist: required fails as missing",
       SegmentPath::kStandard, {P::kSparse, P::kDense}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // The same situation for a required root: the message names the path the record asked
         // for, not the file that stands in its way.
         place.Put("recon/dense", "a file, not a folder");
         record.reconstruction_info.dense_dir_path = (place.segment / "recon/dense/0").string();
       },
       {}, {}, "123PB", {{"segment", "A"}, {"path", "recon/dense/0"}}},
      {"the database brings its -wal and -shm files",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) {
         // Sizes follow from the texts, 6 for "sqlite" and 3 for "wal". In byte order the plain
         // name comes before the longer ones, and -shm before -wal.
         place.Put("recon/database.db", "sqlite");
         place.Put("recon/database.db-wal", "wal");
         place.Put("recon/database.db-shm", "shared");
         place.Put("recon/camera_config.json", "{}");
         place.Put("ground_control/points.csv", "a,b");
       },
       {"ground_control/points.csv 3", "recon/camera_config.json 2", "recon/database.db 6",
        "recon/database.db-shm 6", "recon/database.db-wal 3", sparse}},
      {"a database named by the record brings its own -wal and -shm files",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // The side files take their names from the record's database, so the database.db-shm
         // lying next to it has no root leading to it and must not appear.
         record.reconstruction_info.db_path = (place.segment / "recon/work.db").string();
         place.Put("recon/work.db", "db");
         place.Put("recon/work.db-wal", "wal");
         place.Put("recon/database.db-shm", "not the named database's");
       },
       {sparse, "recon/work.db 2", "recon/work.db-wal 3"}},
      {"the sparse cloud brings its companions and index folder; a companion link is skipped "
       "silently",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) {
         // The cloud is a root file, so its companions are looked up by name. In the expected
         // order recon/sparse/0 comes before recon/sparse_recon.ply because '/' sorts before '_'.
         place.Put("recon/sparse_recon.ply", "ply");
         place.Put("recon/sparse_recon.ply.vis", "vis");
         place.Put("recon/sparse_recon.ply.class", "PCLS");
         place.Put("recon/sparse_recon.ply.pcidx/index.json", "{}");
         place.Put("recon/sparse_recon.ply.pcidx/nodes/r.bin", "node");
         // A link as a companion gives no warning, in contrast to a link that is itself a root or
         // lies in a walked folder; the empty warning list of this row checks that.
         fs::create_symlink("/etc/hostname", place.segment / "recon/sparse_recon.ply.deleted");
       },
       {"recon/sparse/0/cameras.bin 4", "recon/sparse_recon.ply 3",
        "recon/sparse_recon.ply.class 4", "recon/sparse_recon.ply.pcidx/index.json 2",
        "recon/sparse_recon.ply.pcidx/nodes/r.bin 4", "recon/sparse_recon.ply.vis 3"}},
      {"a cloud with an upper-case extension brings its companions",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Covers the extension test that ignores case. The upper-case C also places the cloud
         // before the sparse folder, since the order goes by bytes and not by alphabet.
         record.reconstruction_info.sparse_reconstruction_ply_file_path =
             (place.segment / "recon/Cloud.PLY").string();
         place.Put("recon/Cloud.PLY", "ply");
         place.Put("recon/Cloud.PLY.deleted", "gone");
       },
       {"recon/Cloud.PLY 3", "recon/Cloud.PLY.deleted 4", sparse}},
      {"a dense folder keeps the classification but not the one being written",
       SegmentPath::kStandard, {P::kSparse, P::kDense}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) {
         // This cloud is found by walking the dense folder, so its classification arrives as an
         // ordinary file and not through the companion lookup.
         place.Put("recon/dense/fused.ply", "ply");
         place.Put("recon/dense/fused.ply.class", "PCLS");
         place.Put("recon/dense/fused.ply.class.tmp", "half");
       },
       {"recon/dense/fused.ply 3", "recon/dense/fused.ply.class 4", sparse}},
      {"links and special files are skipped with a warning, in folders and as roots",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) {
         fs::create_symlink("/etc/hostname", place.segment / "recon/sparse/0/link.bin");
         // A linked folder must be skipped as a whole; following it would bring files from outside
         // the segment into the package.
         fs::create_directory_symlink(place.outside, place.segment / "recon/sparse/away");
         // A failed assertion in this function ends only the function, not the test, so the row
         // would still be run.
         ASSERT_EQ(::mkfifo((place.segment / "recon/sparse/0/pipe").c_str(), 0600), 0);
         // The link and the pipe below stand where the sparse cloud and the database are expected.
         // They exercise the check on roots, while the three entries above exercise the one in the
         // walk.
         fs::create_symlink("/etc/hostname", place.segment / "recon/sparse_recon.ply");
         ASSERT_EQ(::mkfifo((place.segment / "recon/database.db").c_str(), 0600), 0);
       },
       {sparse},
       {"Bundle: skipping '<seg>/recon/database.db', which is a link or special file",
        "Bundle: skipping '<seg>/recon/sparse/0/link.bin', which is a link or special file",
        "Bundle: skipping '<seg>/recon/sparse/0/pipe', which is a link or special file",
        "Bundle: skipping '<seg>/recon/sparse/away', which is a link or special file",
        "Bundle: skipping '<seg>/recon/sparse_recon.ply', which is a link or special file"}},
      {"a georeferenced splat subfolder is required, the whole velmora_enu folder comes too, "
       "each file once",
       SegmentPath::kGeoreferenced, {P::kSplat}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Sparse is not selected, so the usual sparse entry is absent from the result. The file
         // scene.ply is reached through run1 and again through velmora_enu, yet listed once.
         record.splat_info.generated_enu_splats_dir_path =
             (place.segment / "velmora_enu/run1").string();
         place.Put("velmora_enu/run1/scene.ply", "splat");
         place.Put("velmora_enu/settings.json", "{}");
         place.Put("velmora/standard.ply", "not exported");
       },
       {"velmora_enu/run1/scene.ply 5", "velmora_enu/settings.json 2"}},
      {"a georeferenced splat subfolder that is gone fails though velmora_enu exists",
       SegmentPath::kGeoreferenced, {P::kSplat}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         record.splat_info.generated_enu_splats_dir_path =
             (place.segment / "velmora_enu/run1").string();
         // A file in the surrounding folder must not make up for the missing run: the subfolder is
         // the required root and the folder around it an optional one.
         place.Put("velmora_enu/settings.json", "{}");
       },
       {}, {}, "123PB", {{"segment", "A"}, {"path", "velmora_enu/run1"}}},
      {"a standard splat takes velmora, not velmora_enu",
       SegmentPath::kStandard, {P::kSplat}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) {
         // With no folder named in the record, the default place is used, and it depends on the
         // kind of segment.
         place.Put("velmora/scene.ply", "splat");
         place.Put("velmora_enu/scene.ply", "not exported");
       },
       {"velmora/scene.ply 5"}},
      {"a product path in another project's folder is skipped with a warning",
       SegmentPath::kStandard, {P::kSparse, P::kDense}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Dense is a required root, yet a path outside the segment gives a warning and not a
         // failure. The file is really written there, so its absence from the result is not just a
         // missing file. The later pass over record paths takes only those below the folder, so
         // the warning appears once.
         record.reconstruction_info.dense_dir_path = (place.outside / "other/dense").string();
         place.Write(place.outside / "other/dense/fused.ply", "ply");
       },
       {sparse},
       {"Bundle: '<out>/other/dense' is outside segment 'A' and is not exported"}},
      {"a folder whose name only starts like the segment's is outside it",
       SegmentPath::kStandard, {P::kSparse, P::kDense}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // A comparison of plain text would take this folder for a part of the segment, as its
         // path begins with the same characters. It is never created, which also shows that its
         // position is judged before its existence.
         record.reconstruction_info.dense_dir_path = place.segment.string() + "0/recon/dense";
       },
       {sparse},
       {"Bundle: '<seg>0/recon/dense' is outside segment 'A' and is not exported"}},
      {"other record paths below the segment are collected when present",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Mesh is not among the products, but the record names a folder below the segment, so the
         // second pass collects it.
         record.reconstruction_info.mesh_dir_path = (place.segment / "extra").string();
         // Paths found in that pass are optional, so this one adds nothing and raises no error.
         record.tiling_info.orthophoto_dir_path = (place.segment / "not_there").string();
         record.georeference_info.dense_enu_dir_path = place.segment.string();
         place.Put("extra/notes.txt", "notes");
         place.Put("unnamed/file.txt", "not named by the record");
       },
       {"extra/notes.txt 5", sparse}},
      {"an unreadable folder fails with its path and the system's text",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy, [](const Place&, ProjectChunk&) {},
       {}, {}, "145PB",
       {{"path", "<seg>/recon/sparse/0"}, {"detail", Detail(std::errc::permission_denied)}},
       std::nullopt, "", {{"recon/sparse/0", std::errc::permission_denied}}},
      {"an unreadable companion fails like any other file",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk&) { place.Put("recon/sparse_recon.ply", "ply"); },
       {}, {}, "145PB",
       {{"path", "<seg>/recon/sparse_recon.ply.vis"}, {"detail", Detail(std::errc::io_error)}},
       std::nullopt, "", {{"recon/sparse_recon.ply.vis", std::errc::io_error}}},
      {"copy: images outside go to source_images; of two with one name the first wins",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // The first entry has no path and resolves to the flight folder. The two files of the
         // same name hold 3 and 9 bytes, so the expected size of 3 tells which one was kept.
         record.image_origin_path = (place.outside / "flight").string();
         place.Write(place.outside / "flight/IMG_1.JPG", "one");
         place.Write(place.outside / "second/IMG_1.JPG", "other one");
         place.Write(place.outside / "flight/IMG_2.JPG", "two!");
         Place::Image(record, "IMG_1.JPG", "");
         Place::Image(record, "IMG_1.JPG", (place.outside / "second/IMG_1.JPG").string());
         Place::Image(record, "IMG_2.JPG", (place.outside / "flight/IMG_2.JPG").string());
       },
       {sparse, "source_images/IMG_1.JPG 3", "source_images/IMG_2.JPG 4"}},
      {"copy: images missing, a folder or a dangling link are each warned about, then counted",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Of four images only IMG_1 is usable. The others fail in three ways: one does not exist,
         // one is a folder, and one is a link to nothing. Each gives its own warning before the
         // count of 3 is reported.
         record.image_origin_path = (place.outside / "flight").string();
         place.Write(place.outside / "flight/IMG_1.JPG", "one");
         fs::create_directories(place.outside / "flight/IMG_3.JPG");
         fs::create_symlink(place.outside / "nothing", place.outside / "flight/IMG_4.JPG");
         for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG", "IMG_4.JPG"}) {
           Place::Image(record, name, "");
         }
       },
       {},
       {"Bundle: image '<out>/flight/IMG_2.JPG' not found",
        "Bundle: image '<out>/flight/IMG_3.JPG' not found",
        "Bundle: image '<out>/flight/IMG_4.JPG' not found"},
       "133PB", {{"missing", 3.0}, {"segment", "A"}}},
      {"copy: a link to an image outside is followed",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         record.image_origin_path = (place.outside / "flight").string();
         // The expected size of 6 is that of the target's text "linked". Reading the link itself
         // would give the length of the path stored in it.
         place.Write(place.outside / "store/IMG_1.JPG", "linked");
         fs::create_directories(place.outside / "flight");
         fs::create_symlink(place.outside / "store/IMG_1.JPG", place.outside / "flight/IMG_1.JPG");
         Place::Image(record, "IMG_1.JPG", "");
       },
       {sparse, "source_images/IMG_1.JPG 6"}},
      {"link: images are listed with their sizes, null for the unreadable ones",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kLink,
       [](const Place& place, ProjectChunk& record) {
         // IMG_2 doesn't exist and IMG_4 is a dangling link. IMG_3 is a real file of 5 bytes, but
         // the row's fault denies reading it, so it is listed without a size too. None of this
         // fails the collection in link mode.
         record.image_origin_path = (place.outside / "flight").string();
         place.Write(place.outside / "flight/IMG_1.JPG", "one");
         place.Write(place.outside / "flight/IMG_3.JPG", "three");
         fs::create_symlink(place.outside / "nothing", place.outside / "flight/IMG_4.JPG");
         for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG", "IMG_4.JPG"}) {
           Place::Image(record, name, "");
         }
       },
       {sparse}, {}, "", {},
       std::vector<LinkedRow>{{"IMG_1.JPG", 3}, {"IMG_2.JPG", std::nullopt},
                              {"IMG_3.JPG", std::nullopt}, {"IMG_4.JPG", std::nullopt}},
       "<out>/flight", {{"<out>/flight/IMG_3.JPG", std::errc::permission_denied}}},
      {"link: an image folder named by the volume root has an empty folder name",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kLink,
       [](const Place&, ProjectChunk& record) { record.image_origin_path = "/"; },
       {sparse}, {}, "", {}, std::vector<LinkedRow>{}, "/"},
      {"copy: images inside the segment travel as segment files",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // The image folder is inside the segment, so it is walked as a root and keeps its own
         // name; nothing is placed under source_images.
         record.image_origin_path = (place.segment / "images").string();
         place.Put("images/IMG_1.JPG", "one");
         Place::Image(record, "IMG_1.JPG", "");
       },
       {"images/IMG_1.JPG 3", sparse}},
      {"link: images inside the segment travel as segment files, with no linked list",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kLink,
       [](const Place& place, ProjectChunk& record) {
         record.image_origin_path = (place.segment / "images").string();
         place.Put("images/IMG_1.JPG", "one");
         // The image entry points to a file outside that doesn't exist. The image list is not
         // consulted when the image folder is inside the segment, so this goes unnoticed even in
         // link mode.
         Place::Image(record, "IMG_1.JPG", (place.outside / "IMG_1.JPG").string());
       },
       {"images/IMG_1.JPG 3", sparse}},
      {"an image folder inside the segment that is gone fails",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kLink,
       [](const Place& place, ProjectChunk& record) {
         // The folder is named but never created. Inside the segment it is a required root, so it
         // fails like a missing product folder and not as a count of missing images.
         record.image_origin_path = (place.segment / "images").string();
       },
       {}, {}, "123PB", {{"segment", "A"}, {"path", "images"}}},
      {"copy: an empty image folder path brings no images",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kCopy,
       [](const Place& place, ProjectChunk& record) {
         // Only the first of the two images exists. Without an image folder neither is handled:
         // the first is not copied and the second is not reported as missing.
         place.Write(place.outside / "IMG_1.JPG", "one");
         Place::Image(record, "IMG_1.JPG", (place.outside / "IMG_1.JPG").string());
         Place::Image(record, "IMG_2.JPG", (place.outside / "IMG_2.JPG").string());
       },
       {sparse}},
      {"link: an empty image folder path gives no linked list",
       SegmentPath::kStandard, {P::kSparse}, ImageMode::kLink,
       [](const Place& place, ProjectChunk& record) {
         // The result must have no list here, rather than a list with an empty folder path.
         Place::Image(record, "IMG_1.JPG", (place.outside / "IMG_1.JPG").string());
       },
       {sparse}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::ScratchDir scratch;
    const Place place{scratch.Path(kId), scratch.Path("outside")};
    fs::create_directories(place.outside);
    // Written before the row's function runs, so the function can remove or replace it. This also
    // creates the segment folder itself.
    place.Put("recon/sparse/0/cameras.bin", "cams");
    ProjectChunk record;
    record.chunk_id = common::Uuid::Parse(kId).value();
    record.chunk_name = "A";
    record.chunk_path = place.segment.string();
    // Comes after the id, name and folder are set, since the functions add to this basic record.
    c.shape(place, record);
    std::map<std::string, std::errc> faults;
    for (const auto& [path, fault] : c.faults) {
      // Keys that begin with a mark are filled in; the others are taken as paths below the segment
      // folder. Either way the result is a full path, which is what the hook receives.
      faults[path.starts_with("<") ? Fill(path, place) : (place.segment / path).string()] = fault;
    }
    PackageSystem system;
    system.read_fault = [&](const fs::path& path) -> std::optional<std::error_code> {
      // Paths must match exactly, so a fault on a folder doesn't extend to the files in it.
      if (const auto it = faults.find(path.string()); it != faults.end()) {
        return std::make_error_code(it->second);
      }
      return std::nullopt;
    };

    // Must exist before the collection starts, or its warnings would not be captured.
    log::Capture capture;
    const auto outcome = collect_project_files(record, c.kind, c.products, c.mode, system);
    std::vector<std::string> warnings;
    for (const std::string& line : capture.Messages(log::Level::kWarn, kFilesTarget)) {
      warnings.push_back(line);
    }
    // The order in which a folder lists its entries is not defined, so warnings from a walk can
    // come in any order.
    std::sort(warnings.begin(), warnings.end());
    std::vector<std::string> expected_warnings;
    for (const std::string& line : c.warnings) expected_warnings.push_back(Fill(line, place));
    EXPECT_EQ(warnings, expected_warnings);

    if (!c.code.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().error_code, c.code);
      EXPECT_TRUE(outcome.error().is_fatal);
      std::map<std::string, ParamValue> params;
      for (const auto& [key, value] : c.params) {
        // A parameter holds either text or something else such as a number. Only text can contain
        // marks, and reading another kind as text would throw.
        params[key] = std::holds_alternative<std::string>(value)
                          ? ParamValue(Fill(std::get<std::string>(value), place))
                          : value;
      }
      // The whole map is compared, so a parameter too many fails as much as a missing one.
      EXPECT_EQ(outcome.error().params, params);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().user_friendly_message;
    const std::string prefix = std::string("chunks/") + kId + "/";
    std::vector<std::string> entries;
    for (const FileRecord& file : outcome->files) {
      ASSERT_TRUE(file.entry_name.starts_with(prefix)) << file.entry_name;
      // Put into the form of the table, such as "recon/work.db 2". The prefix was checked just
      // before, so cutting it off can't go past the end of the name.
      entries.push_back(file.entry_name.substr(prefix.size()) + " " + std::to_string(file.size));
      // file_size follows links, so this also holds for an image that was reached through one.
      EXPECT_EQ(file.size, fs::file_size(file.source)) << file.entry_name;
    }
    EXPECT_EQ(entries, c.entries);
    if (!c.linked) {
      EXPECT_FALSE(outcome->linked_images.has_value());
      continue;
    }
    ASSERT_TRUE(outcome->linked_images.has_value());
    const std::string folder = Fill(c.linked_folder, place);
    EXPECT_EQ(outcome->linked_images->original_folder_path, folder);
    // For the root "/" filename() is empty, which agrees with the empty folder name the collection
    // gives for a path without parts.
    EXPECT_EQ(outcome->linked_images->original_folder_name, fs::path(folder).filename().string());
    // Stops the test on a different length, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(outcome->linked_images->images.size(), c.linked->size());
    for (std::size_t i = 0; i < c.linked->size(); ++i) {
      EXPECT_EQ(outcome->linked_images->images[i].name, (*c.linked)[i].name);
      EXPECT_EQ(outcome->linked_images->images[i].size, (*c.linked)[i].size) << i;
    }
  }
}

// The first source under an entry name is the one stored, and times come
// whole seconds from the metadata, 0 before 1970.
TEST(CollectProjectFilesTest, SourcesAndTimes) {
  const testutil::ScratchDir scratch;
  const fs::path segment = scratch.Path(kId);
  const fs::path outside = scratch.Path("outside");
  for (const fs::path& folder :
       {segment / "recon/sparse", segment / "recon/dense", outside / "one", outside / "two"}) {
    fs::create_directories(folder);
  }
  testutil::WriteFile(segment / "recon/sparse/a.bin", "a");
  testutil::WriteFile(segment / "recon/dense/old.bin", "old");
  testutil::WriteFile(outside / "one/IMG.JPG", "first");
  testutil::WriteFile(outside / "two/IMG.JPG", "second");
  // Sets access and modification time to the same whole second. It needs an existing file, so it
  // is called after the files are written.
  const auto set_time = [](const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  set_time(segment / "recon/sparse/a.bin", 1700000000);
  // This is 31,536,000 seconds before 1970, a negative time that must come out as 0.
  set_time(segment / "recon/dense/old.bin", -86400 * 365);

  ProjectChunk record;
  record.chunk_id = common::Uuid::Parse(kId).value();
  record.chunk_name = "A";
  record.chunk_path = segment.string();
  record.image_origin_path = (outside / "one").string();
  // Both images carry the same name but lie in different folders, so they compete for one entry
  // name; the list order puts the one from the first folder ahead.
  for (const fs::path& image : {outside / "one/IMG.JPG", outside / "two/IMG.JPG"}) {
    common::ImageExtractedInformation entry;
    entry.image_name = "IMG.JPG";
    entry.path = image.string();
    record.image_extracted_information_list.push_back(entry);
  }
  const auto outcome = collect_project_files(record, SegmentPath::kStandard,
                                             {P::kSparse, P::kDense}, ImageMode::kCopy);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().user_friendly_message;
  const std::string prefix = std::string("chunks/") + kId + "/";
  // Listed in byte order of the names, because the files are compared by position. Dense comes
  // before sparse here although products are collected the other way round.
  const struct {
    std::string entry;
    fs::path source;
    std::optional<std::int64_t> mtime;  // none: whatever the file has now
  } rows[] = {
      {prefix + "recon/dense/old.bin", segment / "recon/dense/old.bin", 0},
      {prefix + "recon/sparse/a.bin", segment / "recon/sparse/a.bin", 1700000000},
      {prefix + "source_images/IMG.JPG", outside / "one/IMG.JPG", std::nullopt},
  };
  ASSERT_EQ(outcome->files.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(outcome->files[i].entry_name, rows[i].entry);
    EXPECT_EQ(outcome->files[i].source, rows[i].source);
    if (rows[i].mtime) {
      EXPECT_EQ(outcome->files[i].mtime, *rows[i].mtime) << rows[i].entry;
    } else {
      // The image was written moments ago and its time was not set, so it is only compared with a
      // fixed earlier second. This relies on the machine's clock being past that point.
      EXPECT_GT(outcome->files[i].mtime, 1700000000) << rows[i].entry;
    }
  }
}

}  // namespace
}  // namespace corvane::project_bundle
