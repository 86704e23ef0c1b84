/*
 * Turns a point cloud into an octree folder beside it and reads the results back. build_index
 * streams the cloud twice, once for the bounds and once to keep a spaced sample for the upper
 * nodes and spread the other points over temporary chunk files. Large chunks are split on disk;
 * then a few threads load the chunks and build their subtrees with SplitChunk. Failures travel as
 * error strings, and a cancel is one of them. index.json is written last, so its presence marks a
 * finished build, and open_index compares it with the cloud's size and time.
 */
#include "src/pointcloud/index_build.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/pointcloud/sibling_path.h"
#include "src/pointcloud/system_text.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::pointcloud::index_build {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBlobMagic = 0x444E4350;   // "PCND"
constexpr std::uint32_t kClassMagic = 0x4C434350;  // "PCCL"
constexpr std::uint16_t kFileVersion = 1;
// Sampling cells per axis of a node. Other places depend on the value 128 without naming it: the
// shift by 7 in build_index (128 = 2^7) and the factor 0.0078125 (1/128) for the root spacing.
// Change them together.
constexpr std::size_t kGrid = 128;
constexpr std::size_t kGridCells = kGrid * kGrid * kGrid;
// Three floats (12 bytes), three colour bytes, one zero byte and a 32-bit index: 12 + 3 + 1 + 4 =
// 20. Must match push_chunk_record and DecodeChunkRecord.
constexpr std::size_t kChunkRecord = 20;
constexpr std::size_t kChunkWriteBuffer = 64 * 1024;
constexpr std::size_t kChunkReadBuffer = 1024 * 1024;
constexpr std::size_t kChunkReadRecords = 8192;
constexpr std::uint64_t kPassReport = 1000000;
// 2^32 - 1, since point indices and node counts are stored in 32 bits.
constexpr std::uint64_t kLargestCount = 4294967295ULL;
constexpr double kSmallestEdge = 1e-6;

std::string Cancelled() { return std::string(kCancelled); }

// Rounds up to a multiple of 4: 34 becomes 36, and 36 stays 36.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Appends the bytes of `value` lowest first, whatever the host's byte order: the 16-bit 0x0102
// becomes 02 01. Widening to 64 bits first keeps the shift valid for each size used here.
template <typename T>
void PutLe(std::vector<unsigned char>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
}
// Goes through the bit pattern, so the float comes back exactly, including its sign of zero.
void PutFloat(std::vector<unsigned char>& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutLe(out, bits);
}
// The reverse of PutLe. Works at any alignment, but the caller must have checked that sizeof(T)
// bytes are there.
template <typename T>
T GetLe(const unsigned char* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

// Creates the parent folders of `path`; "Failed to create <folder>: <e>".
std::expected<void, std::string> CreateParent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", path.parent_path().string(), system_text(ec)));
  }
  return {};
}

// Creates or truncates `path` and writes `bytes` as the whole file; the
// system error, and whether creating the file was what failed.
struct WriteFailure {
  bool creating = false;
  int code = 0;
};
std::expected<void, WriteFailure> WriteBytes(const fs::path& path, std::string_view bytes) {
  // The "e" closes the file in child processes on exec, so a process started meanwhile does not
  // inherit it.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return std::unexpected(WriteFailure{true, errno});
  // Cleared so that a short write that sets no code is told apart from one that does; the former
  // is reported as EIO.
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved before fclose, which may overwrite errno.
  const int write_error = errno;
  // fclose writes out what is still buffered, so a full disk may show up here although fwrite
  // reported success. Its result is therefore part of the write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(
        WriteFailure{false, written ? errno : (write_error ? write_error : EIO)});
  }
  return {};
}

// A node file: its folders, then the file in one write.
std::expected<void, std::string> WriteWhole(const fs::path& path,
                                            const std::vector<unsigned char>& bytes) {
  if (auto created = CreateParent(path); !created) return created;
  auto written =
      WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    return std::unexpected(fmt::format("Failed to {} {}: {}",
                                       written.error().creating ? "create" : "write", path.string(),
                                       system_text(written.error().code)));
  }
  return {};
}

std::expected<std::vector<unsigned char>, std::string> ReadWhole(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), system_text(errno)));
  }
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (;;) {
    // A short read means the end of the file or an error; ferror after the loop tells which.
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  // Taken before fclose can change it.
  const int code = errno;
  std::fclose(file);
  if (failed) {
    return std::unexpected(
        fmt::format("Failed to read {}: {}", path.string(), system_text(code ? code : EIO)));
  }
  return bytes;
}

// The cell along one axis: floor(offset * scale), limited to 0..last.
std::size_t CellOf(double offset, double scale, std::size_t last) {
  // With an edge of 10 and 128 cells the scale is 12.8: offset 5 gives cell 64, while offset 10, a
  // point on the upper face, gives 128 and is limited to 127.
  const double product = offset * scale;
  if (!(product > 0.0)) return 0;
  // Compared as doubles before the cast, because casting a value that does not fit into size_t is
  // undefined.
  if (product >= static_cast<double>(last)) return last;
  return static_cast<std::size_t>(std::floor(product));
}

bool Finite(const CloudPoint& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// A 128^3 bitmap of sampling cells, cleared through the cells it set.
class SamplingGrid {
 public:
  // 128^3 cells in 64-bit words are 32768 words, or 256 KiB. One grid is reused for many nodes,
  // which is why clearing it must be cheap.
  SamplingGrid() : words_(kGridCells / 64, 0) { touched_.reserve(kNodeCapacity); }
  void Clear() {
    // Zeroes whole words, which is enough because touched_ names each cell set since the last
    // Clear. A cell set without being recorded there would block points of a later node.
    for (std::uint32_t cell : touched_) words_[cell >> 6] = 0;
    touched_.clear();
  }
  // Marks the cell; false when it was set already.
  bool Take(std::uint32_t cell) {
    // The low 6 bits pick the bit and the rest the word: cell 130 is bit 2 of word 2.
    const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
    if (words_[cell >> 6] & bit) return false;
    words_[cell >> 6] |= bit;
    touched_.push_back(cell);
    return true;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> touched_;
};

// Numbers the cells with x running fastest, then y, then z. The largest is 128^3 - 1 = 2097151.
// `scale` must be kGrid divided by the cube's edge.
std::uint32_t SamplingCell(const CloudPoint& p, const Cube& cube, double scale) {
  const std::size_t x = CellOf(static_cast<double>(p.x) - cube.corner[0], scale, kGrid - 1);
  const std::size_t y = CellOf(static_cast<double>(p.y) - cube.corner[1], scale, kGrid - 1);
  const std::size_t z = CellOf(static_cast<double>(p.z) - cube.corner[2], scale, kGrid - 1);
  return static_cast<std::uint32_t>(x + kGrid * y + kGrid * kGrid * z);
}

// Bit 0 stands for x, bit 1 for y and bit 2 for z, the same digits that node_cube and cell_key
// use. A point exactly on a middle plane goes to the upper half; for a cube from 0 to 8, the point
// (4, 1, 6) is in octant 1 + 4 = 5.
std::size_t Octant(const CloudPoint& p, const Cube& cube) {
  const double half = cube.edge / 2.0;
  std::size_t octant = 0;
  if (static_cast<double>(p.x) >= cube.corner[0] + half) octant |= 1;
  if (static_cast<double>(p.y) >= cube.corner[1] + half) octant |= 2;
  if (static_cast<double>(p.z) >= cube.corner[2] + half) octant |= 4;
  return octant;
}

// A chunk file being written through its own 64 KiB buffer.
class ChunkWriter {
 public:
  // The constructor is private, so a writer exists only around an open file. On failure the caller
  // gets the bare errno and adds the chunk's key to the message.
  static std::expected<std::unique_ptr<ChunkWriter>, int> Create(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) return std::unexpected(errno);
    return std::unique_ptr<ChunkWriter>(new ChunkWriter(file));
  }
  // Closes the file when a build ends early, without reporting an error. The body runs before
  // buffer_ is freed, so the stream can still write out its buffer.
  ~ChunkWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Not to be called after Finish, which leaves file_ null. record_ is reused, so a point costs no
  // allocation.
  std::expected<void, std::string> Append(const CloudPoint& point) {
    record_.clear();
    push_chunk_record(point, record_);
    if (std::fwrite(record_.data(), 1, kChunkRecord, file_) != kChunkRecord) {
      return std::unexpected(
          fmt::format("Failed to write chunk data: {}", system_text(errno ? errno : EIO)));
    }
    ++count_;
    return {};
  }
  // Must succeed before the chunk file is read, as the last records may still sit in the buffer.
  std::expected<void, std::string> Finish() {
    const bool closed = std::fclose(file_) == 0;
    // fclose ends the stream even when it fails, so the pointer is dropped in both cases and the
    // destructor does not close it again.
    file_ = nullptr;
    if (!closed)
      return std::unexpected(fmt::format("Failed to flush chunk data: {}", system_text(errno)));
    return {};
  }
  // Still valid after Finish; build_index takes the size of each chunk from it then.
  std::uint64_t count() const { return count_; }

 private:
  explicit ChunkWriter(std::FILE* file)
      : file_(file), buffer_(std::make_unique<char[]>(kChunkWriteBuffer)) {
    std::setvbuf(file_, buffer_.get(), _IOFBF, kChunkWriteBuffer);
    record_.reserve(kChunkRecord);
  }
  std::FILE* file_;
  // Handed to the stream by setvbuf, so it must live until the file is closed.
  std::unique_ptr<char[]> buffer_;
  std::vector<unsigned char> record_;
  std::uint64_t count_ = 0;
};

// Reads the fixed places written by push_chunk_record; byte 15 is padding and is skipped. The
// floats are copied in host order, which matches the stored bytes on a little-endian host.
CloudPoint DecodeChunkRecord(const unsigned char* r) {
  CloudPoint p;
  std::memcpy(&p.x, r, 4);
  std::memcpy(&p.y, r + 4, 4);
  std::memcpy(&p.z, r + 8, 4);
  p.red = r[12];
  p.green = r[13];
  p.blue = r[14];
  p.index = GetLe<std::uint32_t>(r + 16);
  return p;
}

// Walks the records of a chunk file in blocks of 8,192; a trailing piece
// shorter than a record is ignored.
std::expected<void, std::string> ForEachChunkRecord(
    const fs::path& path,
    const std::function<std::expected<void, std::string>(const CloudPoint&)>& each) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), system_text(errno)));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  auto buffer = std::make_unique<char[]>(kChunkReadBuffer);
  std::setvbuf(file, buffer.get(), _IOFBF, kChunkReadBuffer);
  std::vector<unsigned char> block(kChunkRecord * kChunkReadRecords);
  for (;;) {
    // The block is a whole number of records (20 * 8192 = 163840 bytes), so a full block never
    // cuts a record in two and nothing has to be carried over to the next one.
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    if (std::ferror(file)) {
      return std::unexpected(
          fmt::format("Failed to read {}: {}", path.string(), system_text(errno ? errno : EIO)));
    }
    for (std::size_t i = 0; i + kChunkRecord <= got; i += kChunkRecord) {
      // The first error of `each` stops the walk and is passed on; that is how a cancelled or
      // failed write inside the callback gets out.
      if (auto status = each(DecodeChunkRecord(block.data() + i)); !status) return status;
    }
    if (got < block.size()) break;
  }
  return {};
}

// Loads a whole chunk into memory. `expected` is used to reserve space and is not compared with
// the number of records found.
std::expected<std::vector<CloudPoint>, std::string> ReadChunkFile(const fs::path& path,
                                                                  std::uint64_t expected) {
  std::vector<CloudPoint> points;
  points.reserve(static_cast<std::size_t>(expected));
  auto status =
      ForEachChunkRecord(path, [&points](const CloudPoint& p) -> std::expected<void, std::string> {
        points.push_back(p);
        return {};
      });
  if (!status) return std::unexpected(status.error());
  return points;
}

// A chunk file still to be turned into nodes. `key` is the node whose points it holds, `depth` is
// the key's length minus one, and `count` is the number of records written.
struct Chunk {
  std::string key;
  fs::path file;
  std::size_t depth = 0;
  std::uint64_t count = 0;
};

// What the node phase's workers share.
struct NodePhase {
  // These members refer to locals of build_index, so the struct must not outlive that call;
  // run_workers joins its threads before returning, which keeps this true.
  const std::vector<Chunk>& chunks;
  const std::array<double, 3>& root_corner;
  double root_edge;
  std::uint64_t capacity;
  const fs::path& nodes_dir;
  const CancelCheck& cancelled;
  const IndexProgressSink& progress;

  // Hands out chunk numbers: each fetch_add gives a number to one worker, so no chunk is built
  // twice.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> nodes_built{0};
  std::atomic<std::uint64_t> chunks_done{0};
  // Guards `error`, which also serves as the stop signal for the other workers. entries_lock
  // guards `entries` separately.
  std::mutex error_lock{};
  std::optional<std::string> error{};
  std::mutex entries_lock{};
  std::vector<common::NodeEntry> entries{};

  // Without `replace` the first error stays, so later failures do not hide it. A cancel noticed
  // between two chunks is stored with `replace` and wins over an earlier error.
  void StoreError(std::string text, bool replace) {
    std::lock_guard lock(error_lock);
    if (replace || !error) error = std::move(text);
  }
};

fs::path BlobPath(const fs::path& nodes_dir, const std::string& key) {
  return nodes_dir / (key + ".bin");
}

// A worker's buffers for building one subtree: the points of each node are
// distributed from one buffer into the same places of the other, children
// after each other in octant order, so no level allocates.
struct SubtreeBuffers {
  // The worker sizes this and `destination` to the chunk before the recursion starts. A node's
  // part is never longer than its chunk, so both suffice at each level.
  std::vector<CloudPoint> spare;
  std::vector<std::uint8_t> destination;  // 8: kept by the node
  std::vector<CloudPoint> kept;
};

// Builds the subtree of `key` from `points`; `spare` is as long and free.
std::expected<void, std::string> SplitChunk(const std::string& key, std::span<CloudPoint> points,
                                            std::span<CloudPoint> spare, std::size_t depth,
                                            const NodePhase& shared, SamplingGrid& grid,
                                            SubtreeBuffers& buffers,
                                            std::vector<common::NodeEntry>& entries) {
  // Checked once per node, so a cancel takes effect inside a large chunk too.
  if (shared.cancelled && shared.cancelled()) return std::unexpected(Cancelled());
  const Cube cube = node_cube(shared.root_corner, shared.root_edge, key);
  const fs::path blob = BlobPath(shared.nodes_dir, key);
  // A leaf takes its points as they are. The depth limit ends the recursion for points that
  // splitting cannot separate, such as many copies of one position; such a leaf may hold more than
  // the capacity.
  if (points.size() <= shared.capacity || depth >= kMaxDepth) {
    if (auto written = write_node_blob(blob, points, cube.corner, cube.edge); !written)
      return written;
    entries.push_back(common::NodeEntry{{}, key, static_cast<std::uint32_t>(points.size()), 0});
    return {};
  }
  // Grid, kept and destination are shared by the whole recursion. They are reset here and no
  // longer needed once the children start.
  grid.Clear();
  buffers.kept.clear();
  const double scale = static_cast<double>(kGrid) / cube.edge;
  std::array<std::size_t, 8> counts{};
  std::uint8_t* destination = buffers.destination.data();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CloudPoint& p = points[i];
    // The capacity is tested first, so a full node marks no more cells. A point is kept if it is
    // the first in its cell; the others go down to the child for their octant.
    if (buffers.kept.size() < shared.capacity && grid.Take(SamplingCell(p, cube, scale))) {
      buffers.kept.push_back(p);
      destination[i] = 8;
    } else {
      const std::size_t octant = Octant(p, cube);
      destination[i] = static_cast<std::uint8_t>(octant);
      ++counts[octant];
    }
  }
  std::array<std::size_t, 8> offsets{};
  // Running sums give each child's start: counts 3, 0, 2 give offsets 0, 3, 3, and the fourth
  // child starts at 5.
  for (std::size_t d = 1; d < 8; ++d) offsets[d] = offsets[d - 1] + counts[d - 1];
  // A copy that moves forward while points are placed; `offsets` keeps the starts for the
  // recursion below.
  std::array<std::size_t, 8> next = offsets;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Keeps the points of one child in their earlier order, so the result does not depend on
    // thread timing.
    if (destination[i] < 8) spare[next[destination[i]]++] = points[i];
  }
  // Must come before the recursion, because the first child that is split clears buffers.kept.
  if (auto written = write_node_blob(blob, buffers.kept, cube.corner, cube.edge); !written)
    return written;
  std::uint8_t mask = 0;
  for (std::size_t d = 0; d < 8; ++d) {
    if (counts[d] > 0) mask |= static_cast<std::uint8_t>(1u << d);
  }
  entries.push_back(
      common::NodeEntry{{}, key, static_cast<std::uint32_t>(buffers.kept.size()), mask});
  for (std::size_t d = 0; d < 8; ++d) {
    if (counts[d] == 0) continue;
    // The two buffers swap roles: the child's points now lie in `spare`, and the same range of
    // `points` is free for its own distribution. Ranges of different children do not overlap, so
    // one child cannot disturb the next.
    auto child = SplitChunk(key + static_cast<char>('0' + d), spare.subspan(offsets[d], counts[d]),
                            points.subspan(offsets[d], counts[d]), depth + 1, shared, grid, buffers,
                            entries);
    if (!child) return child;
  }
  return {};
}

// One thread's loop: take the next chunk, load it, build its subtree, add its nodes to the shared
// list and report. It ends when no chunk is left, on its own failure or on that of another worker.
// Grid and buffers belong to the thread, so building needs no lock.
void IndexChunkWorker(NodePhase& shared) {
  SamplingGrid grid;
  SubtreeBuffers buffers;
  for (;;) {
    {
      std::lock_guard lock(shared.error_lock);
      if (shared.error) return;
    }
    const std::size_t number = shared.next.fetch_add(1);
    if (number >= shared.chunks.size()) return;
    if (shared.cancelled && shared.cancelled()) {
      shared.StoreError(Cancelled(), true);
      return;
    }
    const Chunk& chunk = shared.chunks[number];
    std::vector<common::NodeEntry> entries;
    auto points = ReadChunkFile(chunk.file, chunk.count);
    std::expected<void, std::string> built;
    if (points) {
      // The spare buffer must be as long as the points, because SplitChunk uses equal ranges of
      // both.
      buffers.spare.resize(points->size());
      buffers.destination.resize(points->size());
      built = SplitChunk(chunk.key, *points, buffers.spare, chunk.depth, shared, grid, buffers,
                         entries);
    } else {
      built = std::unexpected(points.error());
    }
    if (!built) {
      shared.StoreError(built.error(), false);
      return;
    }
    // fetch_add returns the value before the addition, so the own part is added again to get the
    // new total.
    const std::uint64_t built_now = shared.nodes_built.fetch_add(entries.size()) + entries.size();
    {
      // Nodes arrive in the order in which chunks finish; build_index sorts them later.
      std::lock_guard lock(shared.entries_lock);
      shared.entries.insert(shared.entries.end(), entries.begin(), entries.end());
    }
    const std::uint64_t done = shared.chunks_done.fetch_add(1) + 1;
    if (shared.progress) {
      // Called without a lock from the worker threads, so the sink must allow calls at the same
      // time, and reports may arrive slightly out of order.
      shared.progress(IndexBuildProgress{IndexBuildProgress::Stage::kNodes, built_now, done,
                                         shared.chunks.size()});
    }
  }
}

// The threads this process may run on (its CPU affinity), 0 when unknown.
// The points a pass has read, reported once per million and at the end.
class PassCounter {
 public:
  PassCounter(IndexBuildProgress::Stage stage, std::uint64_t total, const IndexProgressSink& sink)
      : stage_(stage), total_(total), sink_(sink) {}
  // Called with batch sizes, so a report comes with the first batch that reaches a million since
  // the last one: batches of 400000 report at 1200000 and then at 2400000.
  void Add(std::size_t points) {
    processed_ += points;
    if (processed_ - reported_ >= kPassReport) {
      reported_ = processed_;
      Send(processed_);
    }
  }
  void Finish() { Send(total_); }

 private:
  void Send(std::uint64_t points) {
    if (sink_) sink_(IndexBuildProgress{stage_, points, total_, 0});
  }
  IndexBuildProgress::Stage stage_;
  std::uint64_t total_;
  // A reference: the sink must outlive the counter.
  const IndexProgressSink& sink_;
  std::uint64_t processed_ = 0, reported_ = 0;
};

// Runs `workers` threads of `body` and joins them all; an exception of one
// is thrown again once every thread has ended.
void run_workers(std::size_t workers, const std::function<void()>& body) {
  // Declared before the threads, so both still exist if starting a thread throws and the ones
  // already running are joined.
  std::mutex fault_lock;
  std::exception_ptr fault;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        // An exception that left a thread's function would end the whole program, so the first one
        // is kept and later ones are dropped.
        try {
          body();
        } catch (...) {
          std::lock_guard lock(fault_lock);
          if (!fault) fault = std::current_exception();
        }
      });
    }
  }
  // Read without the lock: the inner block has ended, and with it each jthread was joined.
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

// ---- Paths -----------------------------------------------------------------

std::size_t available_threads() {
  // Counts the processors in the affinity mask, so a process pinned to 2 of 16 gets 2. If the call
  // fails, hardware_concurrency is used, which may itself return 0; callers must handle that.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::thread::hardware_concurrency();
}

// "cloud.ply" gives "cloud.ply.pcidx" in the same folder. A path that ends in a separator has no
// file name and gives nothing.
std::optional<fs::path> index_dir_path(const fs::path& ply_path) {
  if (!ply_path.has_filename()) return std::nullopt;
  return append_to_file_name(ply_path, ".pcidx");
}

// Always gives a path; for a cloud path without a file name it falls back to ".pcidx" inside that
// path.
fs::path index_folder(const fs::path& cloud) {
  return index_dir_path(cloud).value_or(cloud / ".pcidx");
}
fs::path index_json_path(const fs::path& cloud) { return index_folder(cloud) / "index.json"; }
fs::path nodes_dir_path(const fs::path& cloud) { return index_folder(cloud) / "nodes"; }
fs::path class_dir_path(const fs::path& cloud) { return index_folder(cloud) / "class"; }

// The identity of a cloud as stored in the manifest: name, size and modification time in whole
// seconds, with times before 1970 stored as 0. open_index compares size and time, so both sides
// must be taken through this function.
std::expected<common::IndexSource, std::string> stat_file(const fs::path& cloud) {
  struct stat info {};
  if (::stat(cloud.c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("Failed to stat {}: {}", cloud.string(), system_text(errno)));
  }
  common::IndexSource source;
  // A file name may hold bytes that are not UTF-8, while the manifest is JSON text, so such bytes
  // are replaced.
  source.name = cloud.has_filename() ? common::ToValidUtf8Lossy(cloud.filename().native()) : "";
  source.size = static_cast<std::uint64_t>(info.st_size);
  source.mtime = info.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
  return source;
}

std::expected<void, std::string> remove_if_exists(const fs::path& path) {
  if (auto removed = common::remove_path_if_exists(path); !removed) {
    return std::unexpected(
        fmt::format("Failed to remove {}: {}", path.string(), system_text(removed.error())));
  }
  return {};
}

// ---- Keys and cubes ----------------------------------------------------------

Cube node_cube(const std::array<double, 3>& root_corner, double root_edge, std::string_view key) {
  // Walks down from the root cube, one digit per level, starting after the leading "r". Key "r5"
  // in a cube of edge 8 at the origin: the edge becomes 4, and digit 5 = 1 + 4 moves x and z,
  // giving the corner (4, 0, 4). Digits must be 0 to 7; they are not checked.
  Cube cube{root_corner, root_edge};
  for (std::size_t i = 1; i < key.size(); ++i) {
    const int digit = key[i] - '0';
    cube.edge /= 2.0;
    for (int axis = 0; axis < 3; ++axis) {
      if (digit & (1 << axis)) cube.corner[static_cast<std::size_t>(axis)] += cube.edge;
    }
  }
  return cube;
}

// The reverse direction: takes one bit of each coordinate per level, the highest first. Cell (2,
// 1, 0) at depth 2 gives digit 1 from the high bits and digit 2 from the low bits, so "r12". Depth
// 0 gives "r".
std::string cell_key(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::size_t depth) {
  std::string key = "r";
  for (std::size_t j = 1; j <= depth; ++j) {
    const std::size_t bit = depth - j;
    const std::uint64_t digit =
        ((x >> bit) & 1) | (((y >> bit) & 1) << 1) | (((z >> bit) & 1) << 2);
    key += static_cast<char>('0' + digit);
  }
  return key;
}

// Bit k of a name's mask is set when the name with digit k appended is in the list too. For keys
// r, r0 and r5 the mask of r is 1 + 32 = 33 and the others get 0. Masks come in the order of the
// names.
std::vector<std::uint8_t> attribute_suffix_masks(std::span<const std::string> names) {
  // Holds views into `names`, which stays alive for the whole call.
  const std::unordered_set<std::string_view> all(names.begin(), names.end());
  std::vector<std::uint8_t> masks;
  masks.reserve(names.size());
  std::string probe;
  for (const std::string& name : names) {
    std::uint8_t mask = 0;
    probe = name + '0';
    for (int k = 0; k < 8; ++k) {
      // Changes just the last character, so the lookups for one name share one buffer.
      probe.back() = static_cast<char>('0' + k);
      if (all.contains(probe)) mask |= static_cast<std::uint8_t>(1u << k);
    }
    masks.push_back(mask);
  }
  return masks;
}

// ---- Node files ----------------------------------------------------------------

std::expected<void, std::string> write_node_blob(const fs::path& path,
                                                 std::span<const CloudPoint> points,
                                                 const std::array<double, 3>& corner, double edge) {
  const std::size_t n = points.size();
  std::vector<unsigned char> bytes;
  // 16 header bytes, 6 + 3 + 4 bytes per point and at most 3 bytes of padding after each of two
  // sections, so 24 + 13n is always enough.
  bytes.reserve(24 + 13 * n);
  PutLe<std::uint32_t>(bytes, kBlobMagic);
  PutLe<std::uint16_t>(bytes, kFileVersion);
  PutLe<std::uint16_t>(bytes, 0);
  PutLe<std::uint32_t>(bytes, static_cast<std::uint32_t>(n));
  PutLe<std::uint32_t>(bytes, 0);
  // Maps the cube's edge to the full 16-bit range. With edge 10 an offset of 5 is 5 * 6553.5 =
  // 32767.5, stored as 32768. An edge of 0 puts each point at 0 instead of dividing by zero.
  const double scale = edge > 0.0 ? 65535.0 / edge : 0.0;
  for (const CloudPoint& p : points) {
    const float coordinates[3] = {p.x, p.y, p.z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const double q = std::round((static_cast<double>(coordinates[axis]) - corner[axis]) * scale);
      // Rounding can leave a point slightly outside the cube, so the value is limited. NaN is
      // replaced first, because clamp would pass it on and casting it is undefined.
      PutLe<std::uint16_t>(
          bytes, static_cast<std::uint16_t>(std::clamp(std::isnan(q) ? 0.0 : q, 0.0, 65535.0)));
    }
  }
  // Padding to a multiple of 4 keeps the colours and, after the second resize, the indices
  // aligned. For n = 3: positions end at 34, colours start at 36 and end at 45, and indices run
  // from 48 to 60.
  bytes.resize(Align4(bytes.size()), 0);
  for (const CloudPoint& p : points) {
    bytes.push_back(p.red);
    bytes.push_back(p.green);
    bytes.push_back(p.blue);
  }
  bytes.resize(Align4(bytes.size()), 0);
  for (const CloudPoint& p : points) PutLe<std::uint32_t>(bytes, p.index);
  return WriteWhole(path, bytes);
}

// Returns only the point indices, in the order of the node's positions and colours, which is also
// the order a class stream must follow. Colours and positions are skipped.
std::expected<std::vector<std::uint32_t>, std::string> read_node_blob(const fs::path& path) {
  auto bytes = ReadWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string name = path.string();
  // The size is tested first, so the header fields below can be read without going past the end.
  if (bytes->size() < 16 || GetLe<std::uint32_t>(bytes->data()) != kBlobMagic) {
    return std::unexpected(fmt::format("{} is not a point-cloud node blob", name));
  }
  const std::uint16_t version = GetLe<std::uint16_t>(bytes->data() + 4);
  if (version != kFileVersion) {
    return std::unexpected(
        fmt::format("{} is node-blob version {}, expected {}", name, version, kFileVersion));
  }
  const std::size_t n = GetLe<std::uint32_t>(bytes->data() + 8);
  // The same two paddings as in write_node_blob; a change of layout there must be made here too.
  const std::size_t start = Align4(Align4(16 + 6 * n) + 3 * n);
  // Checked before `indices` is allocated, so a wrong count in the header cannot ask for more
  // memory than the file justifies. Extra bytes at the end are accepted.
  if (bytes->size() < start + 4 * n) return std::unexpected(fmt::format("{} is truncated", name));
  std::vector<std::uint32_t> indices(n);
  for (std::size_t i = 0; i < n; ++i)
    indices[i] = GetLe<std::uint32_t>(bytes->data() + start + 4 * i);
  return indices;
}

// A 16-byte header and one byte per point. The codes must be in the order of the node's blob,
// since the stream holds no indices of its own; the version lets a reader tell which
// classification it came from.
std::expected<void, std::string> write_class_stream(const fs::path& path,
                                                    std::span<const std::uint8_t> codes,
                                                    std::uint32_t class_version) {
  std::vector<unsigned char> bytes;
  bytes.reserve(16 + codes.size());
  PutLe<std::uint32_t>(bytes, kClassMagic);
  PutLe<std::uint16_t>(bytes, kFileVersion);
  PutLe<std::uint16_t>(bytes, 0);
  PutLe<std::uint32_t>(bytes, static_cast<std::uint32_t>(codes.size()));
  PutLe<std::uint32_t>(bytes, class_version);
  bytes.insert(bytes.end(), codes.begin(), codes.end());
  return WriteWhole(path, bytes);
}

// Appends exactly kChunkRecord bytes. The zero byte after the colours puts the index at offset 16.
void push_chunk_record(const CloudPoint& point, std::vector<unsigned char>& bytes) {
  PutFloat(bytes, point.x);
  PutFloat(bytes, point.y);
  PutFloat(bytes, point.z);
  bytes.push_back(point.red);
  bytes.push_back(point.green);
  bytes.push_back(point.blue);
  bytes.push_back(0);
  PutLe<std::uint32_t>(bytes, point.index);
}

// ---- Manifest --------------------------------------------------------------------

std::expected<void, std::string> write_index_manifest(const common::OctreeIndex& manifest,
                                                      const fs::path& path) {
  if (auto created = CreateParent(path); !created) return created;
  auto text = manifest.to_json();
  if (!text)
    return std::unexpected(fmt::format("Failed to serialise the octree index: {}", text.error()));
  fs::path temporary = path;
  // "index.json" becomes "index.json.tmp" in the same folder, so the rename stays on one file
  // system.
  temporary.replace_extension("json.tmp");
  if (auto written = WriteBytes(temporary, *text); !written) {
    return std::unexpected(fmt::format("Failed to write {}: {}", temporary.string(),
                                       system_text(written.error().code)));
  }
  std::error_code ec;
  // The rename replaces the old manifest in one step: a reader finds either the old text or the
  // new one, never half of it.
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    // A second error here would hide the one being reported, so it is dropped.
    fs::remove(temporary, ignored);
    return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), system_text(ec)));
  }
  return {};
}

std::expected<common::OctreeIndex, std::string> read_index_manifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), system_text(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), system_text(EIO)));
  auto value = quendar::parse_progress_text(text.view());
  if (!value)
    return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), value.error()));
  // Text that is valid JSON but lacks the manifest's form fails here; both cases give the same
  // "Failed to parse" message with their own reason.
  auto manifest = common::OctreeIndex::from_json_value(*value);
  if (!manifest) {
    return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), manifest.error()));
  }
  return std::move(*manifest);
}

// ---- Status -----------------------------------------------------------------------

nlohmann::ordered_json IndexStatus::to_json() const {
  // Looked up by the numeric value of the state, so the order must match IndexState.
  static constexpr const char* kStates[] = {"missing", "stale", "unsupported", "ready"};
  nlohmann::ordered_json out;
  out["state"] = kStates[static_cast<std::size_t>(state)];
  out["version"] = version ? nlohmann::ordered_json(*version) : nullptr;
  out["pointCount"] = point_count ? nlohmann::ordered_json(*point_count) : nullptr;
  out["indexPath"] = index_path;
  out["nodePathTemplate"] = node_path_template;
  out["classPathTemplate"] = class_path_template;
  return out;
}

// Never fails: paths are filled in first and the state tells the rest. If the manifest cannot be
// read or parsed, version and point count stay empty.
IndexStatus open_index(const fs::path& cloud) {
  IndexStatus status;
  status.index_path = common::ToValidUtf8Lossy(index_json_path(cloud).native());
  // "{key}" stays in the text as a placeholder; with a node's key, such as "r12", in its place the
  // path names that node's file.
  status.node_path_template =
      common::ToValidUtf8Lossy((nodes_dir_path(cloud) / "{key}.bin").native());
  status.class_path_template =
      common::ToValidUtf8Lossy((class_dir_path(cloud) / "{key}.bin").native());
  auto manifest = read_index_manifest(index_json_path(cloud));
  if (!manifest) return status;
  status.version = manifest->version;
  status.point_count = manifest->point_count;
  // Tested before the cloud's own data, so an index of another version is reported as unsupported
  // even when the cloud has changed as well.
  if (manifest->version != kManifestVersion) {
    status.state = IndexState::kUnsupported;
    return status;
  }
  auto source = stat_file(cloud);
  // A cloud that can no longer be examined counts as changed, so its index is stale.
  status.state =
      source && source->size == manifest->source.size && source->mtime == manifest->source.mtime
          ? IndexState::kReady
          : IndexState::kStale;
  return status;
}

// ---- Build ---------------------------------------------------------------------------

nlohmann::ordered_json IndexBuildProgress::to_json() const {
  nlohmann::ordered_json out;
  // The meaning of `first`, `second` and `third` depends on the stage: points and their total for
  // the two passes, and nodes built, chunks done and chunks in all for the node phase.
  switch (stage) {
    case Stage::kScan:
    case Stage::kChunk:
      out["stage"] = stage == Stage::kScan ? "indexScan" : "indexChunk";
      out["points"] = first;
      out["totalPoints"] = second;
      break;
    case Stage::kNodes:
      out["stage"] = "indexNodes";
      out["nodesBuilt"] = first;
      out["groupsDone"] = second;
      out["groupsTotal"] = third;
      break;
  }
  return out;
}

// The number of levels at which the cloud is cut into chunk files, chosen so that an even spread
// gives at most 2000000 points per chunk, with a limit of 3. 2000000 points give 0; 20000000 give
// 2, because 20000000 / 8 = 2500000 is still too many and 20000000 / 64 = 312500 is not.
std::size_t chunk_depth(std::uint64_t count) {
  std::size_t depth = 0;
  std::uint64_t per = count;
  while (depth < 3 && per > 2000000) {
    ++depth;
    per = count >> (3 * depth);
  }
  return depth;
}


std::expected<BuildSummary, std::string> build_index(const fs::path& cloud,
                                                     const BuildOptions& options,
                                                     const CancelCheck& cancelled,
                                                     const IndexProgressSink& progress) {
  using Stage = IndexBuildProgress::Stage;
  // `cancelled` may be empty, which means the build cannot be cancelled.
  auto is_cancelled = [&cancelled] { return cancelled && cancelled(); };
  const std::uint64_t capacity = options.node_capacity;

  // 1-2. Source and header.
  auto source = stat_file(cloud);
  // Taken before the points are read: if the cloud changes during the build, the recorded size or
  // time is the older one and open_index can notice the difference.
  if (!source) return std::unexpected(source.error());
  auto ply = read_point_cloud(cloud);
  if (!ply) return std::unexpected(ply.error());
  const std::uint64_t count = ply->vertex_count;
  if (count == 0) return std::unexpected(fmt::format("PLY {} contains no points", cloud.string()));
  if (count > kLargestCount) {
    return std::unexpected(
        fmt::format("PLY {} holds {} points; this index format addresses at most {}",
                    cloud.string(), count, kLargestCount));
  }

  // 3. Folders; a link at the index folder's place goes as the link.
  const fs::path folder = index_folder(cloud);
  const fs::path nodes_dir = folder / "nodes";
  const fs::path tmp_dir = folder / "tmp";
  // Comes after the header checks, so an unreadable or empty cloud leaves an earlier index in
  // place. From here on the earlier index is gone, and a failure or cancel leaves a folder without
  // index.json.
  if (auto cleared = common::remove_path_if_exists(folder); !cleared) {
    return std::unexpected(
        fmt::format("Failed to clear {}: {}", folder.string(), system_text(cleared.error())));
  }
  for (const fs::path& dir : {nodes_dir, tmp_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(fmt::format("Failed to create {}: {}", dir.string(), system_text(ec)));
  }

  // 4. Bounds.
  std::array<double, 3> lo{std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::infinity()};
  // Starts at minus infinity, so the first finite point sets both bounds.
  std::array<double, 3> hi{-lo[0], -lo[1], -lo[2]};
  PassCounter scan(Stage::kScan, count, progress);
  auto scanned = read_points_streaming(*ply, [&](std::span<const CloudPoint> batch) -> PlyStatus {
    if (is_cancelled()) return std::unexpected(Cancelled());
    for (const CloudPoint& p : batch) {
      // One infinite coordinate would ruin the bounds. The second pass skips the same points, so
      // they appear in no node.
      if (!Finite(p)) continue;
      const double c[3] = {p.x, p.y, p.z};
      for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
    }
    scan.Add(batch.size());
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  // One axis is enough, because a point is used only if its three coordinates are finite.
  if (!std::isfinite(lo[0]))
    return std::unexpected(std::string("Point cloud contains no finite coordinates"));
  scan.Finish();

  // 5. Cube.
  const std::array<double, 3> cube_min = lo;
  double cube_size = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    const double extent = hi[a] - lo[a];
    if (extent > cube_size) cube_size = extent;
  }
  // Points that share one position have extent 0, and the cube's edge is a divisor below.
  cube_size = std::max(cube_size, kSmallestEdge);
  // One 128th of the edge, which is the width of a sampling cell in the root.
  const double root_spacing = cube_size * 0.0078125;
  const std::size_t depth = chunk_depth(count);
  log::Info(kTarget,
            "Point cloud index: {} points, cube {:.3f}, root spacing {:.4f}, chunk depth {}", count,
            cube_size, root_spacing, depth);

  // 6. Distribution.
  const std::uint64_t fine = std::uint64_t{kGrid} << depth;
  const double fine_scale = static_cast<double>(fine) / cube_size;
  struct UpperLevel {
    std::uint64_t side;  // sampling cells per axis
    std::vector<std::uint64_t> bits;
    std::vector<std::vector<CloudPoint>> nodes;
  };
  // One entry per level above the chunks. At depth 0 there is none, and the single chunk "r"
  // becomes the root itself.
  std::vector<UpperLevel> upper(depth);
  for (std::size_t i = 0; i < depth; ++i) {
    // The bitmap covers a whole level and not one node, as the nodes of a level do not overlap. At
    // depth 3 the lowest of these levels has 512 cells per axis, which takes 16 MiB.
    upper[i].side = std::uint64_t{kGrid} << i;
    upper[i].bits.assign(
        static_cast<std::size_t>((upper[i].side * upper[i].side * upper[i].side + 63) / 64), 0);
    upper[i].nodes.resize(std::size_t{1} << (3 * i));
  }
  const std::uint64_t chunk_side = std::uint64_t{1} << depth;
  // At most 8^3 = 512 places. Files are opened when their first point comes, since many cells of a
  // cloud are often empty and an open writer costs a file handle and a 64 KiB buffer.
  std::vector<std::unique_ptr<ChunkWriter>> writers(
      static_cast<std::size_t>(chunk_side * chunk_side * chunk_side));
  PassCounter distribution(Stage::kChunk, count, progress);
  auto distributed =
      read_points_streaming(*ply, [&](std::span<const CloudPoint> batch) -> PlyStatus {
        if (is_cancelled()) return std::unexpected(Cancelled());
        for (const CloudPoint& p : batch) {
          if (!Finite(p)) continue;
          const std::uint64_t fx = CellOf(p.x - cube_min[0], fine_scale, fine - 1);
          const std::uint64_t fy = CellOf(p.y - cube_min[1], fine_scale, fine - 1);
          const std::uint64_t fz = CellOf(p.z - cube_min[2], fine_scale, fine - 1);
          bool taken = false;
          // Tries the levels from the root down and stops at the first that keeps the point. A
          // node refuses it when full or when its cell is taken, so with a capacity above zero a
          // point goes deeper only below nodes that already hold points.
          for (std::size_t i = 0; i < depth && !taken; ++i) {
            UpperLevel& level = upper[i];
            // Dropping this many bits turns a fine cell into a node of level i, and dropping depth
            // - i into a sampling cell. At depth 2 and level 1, fine cell 300 of 512 lies in node
            // 300 >> 8 = 1 and in sampling cell 300 >> 1 = 150 of 256.
            const std::size_t node_shift = depth - i + 7;
            const std::uint64_t per = std::uint64_t{1} << i;
            const std::uint64_t node =
                (fx >> node_shift) + per * (fy >> node_shift) + per * per * (fz >> node_shift);
            std::vector<CloudPoint>& kept = level.nodes[static_cast<std::size_t>(node)];
            if (kept.size() >= capacity) continue;
            const std::size_t cell_shift = depth - i;
            const std::uint64_t cell = (fx >> cell_shift) + level.side * (fy >> cell_shift) +
                                       level.side * level.side * (fz >> cell_shift);
            std::uint64_t& word = level.bits[static_cast<std::size_t>(cell >> 6)];
            const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
            if (word & bit) continue;
            word |= bit;
            kept.push_back(p);
            taken = true;
          }
          if (taken) continue;
          // Each chunk spans 128 fine cells per axis: cell 300 falls into chunk 2.
          const std::uint64_t cx = fx / kGrid, cy = fy / kGrid, cz = fz / kGrid;
          const std::size_t number =
              static_cast<std::size_t>(cx + chunk_side * cy + chunk_side * chunk_side * cz);
          if (!writers[number]) {
            const std::string key = cell_key(cx, cy, cz, depth);
            auto writer = ChunkWriter::Create(tmp_dir / (key + ".chunk"));
            if (!writer) {
              return std::unexpected(fmt::format("Failed to create chunk file for {}: {}", key,
                                                 system_text(writer.error())));
            }
            writers[number] = std::move(*writer);
          }
          if (auto appended = writers[number]->Append(p); !appended) return appended;
        }
        distribution.Add(batch.size());
        return {};
      });
  if (!distributed) return std::unexpected(distributed.error());
  std::vector<Chunk> stack;
  for (std::size_t number = 0; number < writers.size(); ++number) {
    if (!writers[number]) continue;
    if (auto flushed = writers[number]->Finish(); !flushed) return std::unexpected(flushed.error());
    // Undoes the numbering used for `writers`: with 4 chunks per axis, number 27 is (3, 2, 1),
    // since 3 + 4 * 2 + 16 * 1 = 27.
    const std::uint64_t cx = number % chunk_side, cy = (number / chunk_side) % chunk_side,
                        cz = number / (chunk_side * chunk_side);
    const std::string key = cell_key(cx, cy, cz, depth);
    stack.push_back(Chunk{key, tmp_dir / (key + ".chunk"), depth, writers[number]->count()});
  }
  // Frees the write buffers before the next steps need memory.
  writers.clear();
  distribution.Finish();

  // 7. Upper nodes.
  std::vector<common::NodeEntry> entries;
  for (std::size_t i = 0; i < depth; ++i) {
    const std::uint64_t per = std::uint64_t{1} << i;
    for (std::size_t node = 0; node < upper[i].nodes.size(); ++node) {
      const std::vector<CloudPoint>& kept = upper[i].nodes[node];
      if (kept.empty()) continue;
      const std::string key = cell_key(node % per, (node / per) % per, node / (per * per), i);
      const Cube cube = node_cube(cube_min, cube_size, key);
      if (auto written = write_node_blob(BlobPath(nodes_dir, key), kept, cube.corner, cube.edge);
          !written) {
        return std::unexpected(written.error());
      }
      // The child mask stays 0 for now: which children exist is known only when the node phase has
      // ended.
      entries.push_back(common::NodeEntry{{}, key, static_cast<std::uint32_t>(kept.size()), 0});
    }
    // Swapping with an empty vector gives the memory back; clear() would keep it.
    std::vector<std::vector<CloudPoint>>().swap(upper[i].nodes);
    std::vector<std::uint64_t>().swap(upper[i].bits);
  }

  // 8. Split oversized chunks.
  std::vector<Chunk> final_chunks;
  {
    SamplingGrid grid;
    while (!stack.empty()) {
      Chunk chunk = std::move(stack.back());
      stack.pop_back();
      if (is_cancelled()) return std::unexpected(Cancelled());
      // The second condition limits splitting to four levels below the first chunks, so points
      // crowded into one spot cannot be split on disk without end.
      if (chunk.count <= kChunkSplitThreshold || chunk.depth >= depth + 4) {
        final_chunks.push_back(std::move(chunk));
        continue;
      }
      log::Debug(kTarget, "Splitting chunk {} ({} points) one level deeper", chunk.key,
                 chunk.count);
      grid.Clear();
      const Cube cube = node_cube(cube_min, cube_size, chunk.key);
      const double scale = static_cast<double>(kGrid) / cube.edge;
      std::vector<CloudPoint> kept;
      std::array<std::unique_ptr<ChunkWriter>, 8> children;
      auto walked = ForEachChunkRecord(
          chunk.file, [&](const CloudPoint& p) -> std::expected<void, std::string> {
            // The same choice as in SplitChunk, made while streaming, so a chunk too large for
            // memory is never loaded whole.
            if (kept.size() < capacity && grid.Take(SamplingCell(p, cube, scale))) {
              kept.push_back(p);
              return {};
            }
            const std::size_t octant = Octant(p, cube);
            if (!children[octant]) {
              const std::string key = chunk.key + static_cast<char>('0' + octant);
              auto writer = ChunkWriter::Create(tmp_dir / (key + ".chunk"));
              if (!writer) {
                return std::unexpected(fmt::format("Failed to create chunk file for {}: {}", key,
                                                   system_text(writer.error())));
              }
              children[octant] = std::move(*writer);
            }
            return children[octant]->Append(p);
          });
      if (!walked) return std::unexpected(walked.error());
      if (auto written =
              write_node_blob(BlobPath(nodes_dir, chunk.key), kept, cube.corner, cube.edge);
          !written) {
        return std::unexpected(written.error());
      }
      for (std::size_t d = 0; d < 8; ++d) {
        if (!children[d]) continue;
        // Finished before the child goes on the stack, because its file may be the next one read.
        if (auto flushed = children[d]->Finish(); !flushed) return std::unexpected(flushed.error());
        const std::string key = chunk.key + static_cast<char>('0' + d);
        stack.push_back(
            Chunk{key, tmp_dir / (key + ".chunk"), chunk.depth + 1, children[d]->count()});
      }
      std::error_code ec;
      // The points now live in the node's blob and the child chunks. Removing the parent at once
      // limits the disk space used while splitting.
      fs::remove(chunk.file, ec);
      if (ec)
        return std::unexpected(
            fmt::format("Failed to remove {}: {}", chunk.file.string(), system_text(ec)));
      entries.push_back(
          common::NodeEntry{{}, chunk.key, static_cast<std::uint32_t>(kept.size()), 0});
    }
  }

  // 9-10. Node phase.
  if (!final_chunks.empty()) {
    NodePhase shared{final_chunks, cube_min, cube_size, capacity, nodes_dir, cancelled, progress};
    const std::size_t threads = available_threads();
    // At most 4 threads, or 2 when the number is unknown, and never more than there are chunks: 64
    // chunks on 16 threads get 4 workers, 3 chunks get 3. As each worker holds a whole chunk, this
    // also limits memory.
    const std::size_t workers = std::min(
        final_chunks.size(), threads == 0 ? std::size_t{2} : std::min<std::size_t>(threads, 4));
    run_workers(workers, [&shared] { IndexChunkWorker(shared); });
    // No lock is needed, as run_workers has joined the threads.
    if (shared.error) return std::unexpected(*shared.error);
    entries.insert(entries.end(), shared.entries.begin(), shared.entries.end());
  }

  // 11. Child masks from the set of keys; breadth-first order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const common::NodeEntry& a, const common::NodeEntry& b) {
                     // Shorter keys first, then by text, so a parent stands before its children
                     // and the root comes first: r, r0, r5, r00. It also makes the order
                     // independent of which worker finished first.
                     if (a.k.size() != b.k.size()) return a.k.size() < b.k.size();
                     return a.k < b.k;
                   });
  {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const common::NodeEntry& entry : entries) keys.push_back(entry.k);
    const std::vector<std::uint8_t> masks = attribute_suffix_masks(keys);
    // Overwrites the masks set by SplitChunk as well, so one rule applies to nodes from the three
    // sources: upper levels, split chunks and subtrees.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].c = masks[i];
  }

  // 12. Manifest.
  common::OctreeIndex manifest;
  manifest.version = kManifestVersion;
  // The vertex count of the file, including points skipped for non-finite coordinates, so the
  // nodes' counts may add up to less. Point indices refer to places in the file, which is why this
  // number is their limit.
  manifest.point_count = count;
  manifest.frame = options.enu_origin ? "enu" : "sfm";
  manifest.enu_origin = options.enu_origin;
  manifest.bounds_min = lo;
  manifest.bounds_max = hi;
  manifest.cube_min = cube_min;
  manifest.cube_size = cube_size;
  manifest.root_spacing = root_spacing;
  manifest.node_capacity = static_cast<std::uint32_t>(capacity);
  manifest.source = *source;
  // The folder was cleared at the start, so no class streams exist for this index yet.
  manifest.class_version = std::nullopt;
  manifest.nodes = std::move(entries);
  const std::uint64_t node_count = manifest.nodes.size();
  (void)common::remove_path_if_exists(tmp_dir);
  if (auto written = write_index_manifest(manifest, folder / "index.json"); !written) {
    return std::unexpected(written.error());
  }
  return BuildSummary{count, node_count, cube_size, root_spacing};
}

}  // namespace corvane::pointcloud::index_build
