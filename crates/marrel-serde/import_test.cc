/*
 * Feeds PLY files built in memory to the splat reader and compares what it hands over with the
 * wanted lists or error text. A reader is pulled with Next, which gives messages or an error and
 * after that nothing; ReadAll collects those items for tests that don't need to watch the single
 * steps. Further tests call the pieces beneath the reader directly: the batch step that decodes
 * rows from a ReadBuffer and keeps its place in a RowState, the field name lookup, the reordering
 * of colour coefficients, and the thinning of a splat set.
 */
#include "crates/marrel-serde/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "crates/marrel-error/error.h"
#include "crates/marrel-serde/ply_testing.h"

namespace marrel::serde {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::Pointwise;
using testing::El;
using testing::MakePly;
using testing::Prop;
using testing::ReadAll;
using testing::Source;
using Enc = ply::Encoding;
using Floats = std::vector<float>;

constexpr Enc kEncodings[] = {Enc::kAscii, Enc::kBinaryLittleEndian, Enc::kBinaryBigEndian};

std::vector<Prop> Floats3(const char* a, const char* b, const char* c) {
  return {{"float", a}, {"float", b}, {"float", c}};
}


// The header of a little-endian file of `rows` float x, y, z rows.
std::string XyzHeader(size_t rows) {
  // Three floats make a row of 12 bytes. The tests that append raw rows to this header size their
  // bodies by that number.
  return fmt::format(
      "ply\nformat binary_little_endian 1.0\nelement vertex {}\nproperty float x\nproperty float "
      "y\nproperty float z\nend_header\n",
      rows);
}

// Turns a colour in 0..1 into the base coefficient that the reader should store. Mid grey, 0.5,
// becomes 0, and values above 1 are not clamped.
float Dc(float colour) { return (colour - 0.5f) / kShC0; }

// The standard layout over all three encodings: what a file gives, or the
// message it fails with.
TEST(SplatPlyReaderTest, StandardRowsInEveryEncoding) {
  struct Case {
    std::string name;
    std::vector<El> elements;
    std::optional<SplatData> want;
    std::string error;         // when `want` is empty
    // Stays empty when all encodings agree; the check below then falls back to `error`.
    std::string binary_error;  // the binary encodings' message, when it differs
  };
  auto xyz = Floats3("x", "y", "z");
  std::vector<Prop> all = xyz;
  for (const char* p : {"scale_0", "scale_1", "scale_2", "opacity", "rot_0", "rot_1", "rot_2",
                        "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"}) {
    all.push_back({"float", p});
  }
  // Properties and values are reversed alike, so the same `full` result must come out. This shows
  // that values are matched by name and not by column.
  std::vector<Prop> reordered(all.rbegin(), all.rend());
  std::vector<std::vector<double>> all_row;
  // Every column gets its own value, and halves are exact in a float, so a swapped field can't go
  // unnoticed.
  for (int i = 0; i < 14; ++i) all_row.push_back({i + 0.5});
  std::vector<std::vector<double>> reordered_row(all_row.rbegin(), all_row.rend());
  // The lists stand in the order means, rotations, log scales, coefficients, opacities, which
  // differs from the column order. The opacity is column 6 and so 6.5, while the rotation starts
  // at column 7 with 7.5. The f_dc values are taken over as they are, without the conversion in
  // Dc.
  SplatData full{{0.5f, 1.5f, 2.5f}, Floats{7.5f, 8.5f, 9.5f, 10.5f}, Floats{3.5f, 4.5f, 5.5f},
                 Floats{11.5f, 12.5f, 13.5f}, Floats{6.5f}};
  SplatData colours_255{{1, 2, 3}, {}, {}, Floats{Dc(1.0f), Dc(128 / 255.0f), Dc(0.0f)}, {}};

  // Nine f_rest names of which f_rest_07 and f_rest_72 name no field.
  std::vector<Prop> rest = Floats3("x", "y", "z");
  for (const char* p : {"f_dc_0", "f_dc_1", "f_dc_2"}) rest.push_back({"float", p});
  std::vector<std::vector<double>> rest_row = {{0}, {0}, {0}, {1}, {2}, {3}};
  for (int i = 0; i < 7; ++i) {
    rest.push_back({"float", fmt::format("f_rest_{}", i)});
    rest_row.push_back({10.0 + i});
  }
  // Both names count towards the number of f_rest properties and bring it from seven to the
  // accepted nine, but their values 99 and 98 are dropped. Coefficients 7 and 8 therefore stay 0,
  // which is where the two zeros in the wanted list come from.
  rest.push_back({"float", "f_rest_07"});
  rest.push_back({"float", "f_rest_72"});
  rest_row.push_back({99});
  rest_row.push_back({98});
  // Twelve is a multiple of three but no accepted count, so the file must fail even though each
  // name is a known field.
  std::vector<Prop> twelve = xyz;
  std::vector<std::vector<double>> twelve_row = {{0}, {0}, {0}};
  for (int i = 0; i < 12; ++i) {
    twelve.push_back({"float", fmt::format("f_rest_{}", i)});
    twelve_row.push_back({0});
  }

  // Integer colours are divided by the largest value of their type, so 255, 65535 and 4294967295
  // all become 1, while a float colour such as 1.5 is used unchanged. With x alone the binary
  // encodings report a length where ASCII names the missing field; once z follows, all three name
  // it.
  const std::vector<Case> cases = {
      {"xyz only", {{"vertex", xyz, {{{1}, {2}, {3}}, {{4}, {5}, {6}}}}},
       SplatData{{1, 2, 3, 4, 5, 6}, {}, {}, {}, {}}, "", ""},
      {"every field", {{"vertex", all, {all_row}}}, full, "", ""},
      {"reordered properties", {{"vertex", reordered, {reordered_row}}}, full, "", ""},
      {"normals and lists skipped",
       {{"vertex",
         {{"float", "nx"}, {"float", "x"}, {"float", "y"}, {"int", "idx", "uchar"},
          {"float", "z"}, {"double", "ny"}},
         {{{9}, {1}, {2}, {5, 6, 7}, {3}, {8}}}}},
       SplatData{{1, 2, 3}, {}, {}, {}, {}}, "", ""},
      {"uchar colours",
       {{"vertex",
         {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"uchar", "red"}, {"uchar", "green"},
          {"uchar", "blue"}},
         {{{1}, {2}, {3}, {255}, {128}, {0}}}}},
       colours_255, "", ""},
      {"r, g, b",
       {{"vertex",
         {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"uchar", "r"}, {"uchar", "g"},
          {"uchar", "b"}},
         {{{1}, {2}, {3}, {255}, {128}, {0}}}}},
       colours_255, "", ""},
      {"ushort, uint and float colours",
       {{"vertex",
         {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"ushort", "red"}, {"uint", "green"},
          {"float", "blue"}},
         {{{0}, {0}, {0}, {65535}, {4294967295.0}, {1.5}}}}},
       SplatData{{0, 0, 0}, {}, {}, Floats{Dc(1), Dc(1), Dc(1.5f)}, {}}, "", ""},
      {"signed colour",
       {{"vertex", {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"char", "red"},
                    {"uchar", "green"}, {"uchar", "blue"}},
         {{{0}, {0}, {0}, {5}, {1}, {1}}}}},
       {}, "invalid type: integer `5`, expected an unsigned integer or a float color value", ""},
      {"y missing, x alone", {{"vertex", {{"float", "x"}}, {{{1}}}}}, {}, "missing field `y`",
       "invalid length 1, expected struct PlyGaussian with 89 elements"},
      {"y missing between x and z", {{"vertex", {{"float", "x"}, {"float", "z"}}, {{{1}, {3}}}}},
       {}, "missing field `y`", ""},
      {"duplicate x",
       {{"vertex", {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"float", "x"}},
         {{{1}, {2}, {3}, {4}}}}},
       {}, "duplicate field `x`", ""},
      {"f_rest_07 and f_rest_72 skipped", {{"vertex", rest, {rest_row}}},
       SplatData{{0, 0, 0}, {}, {}, Floats{1, 2, 3, 10, 13, 16, 11, 14, 0, 12, 15, 0}, {}}, "", ""},
      {"12 f_rest", {{"vertex", twelve, {twelve_row}}}, {},
       "unsupported number of f_rest properties: 12 (expected 0, 9, 24, 45 or 72)", ""},
      {"no vertex element", {{"point", xyz, {}}}, {}, "Unknown format", ""},
      {"vertex element not first", {{"face", xyz, {}}, {"vertex", xyz, {}}}, {}, "Unknown format",
       ""},
      {"body ends after the header", {{"vertex", xyz, {}, 0}}, {}, "Unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    for (Enc e : kEncodings) {
      SCOPED_TRACE(c.name + " / " + testing::EncodingName(e));
      auto items = ReadAll(MakePly(e, c.elements));
      ASSERT_EQ(items.size(), 1u);
      if (c.want) {
        ASSERT_TRUE(items[0].has_value()) << items[0].error().message();
        const SplatMessage& m = *items[0];
        EXPECT_EQ(m.progress, 1.0f);
        EXPECT_EQ(m.total_splats, c.want->num_splats());
        EXPECT_THAT(m.data.means, Pointwise(FloatEq(), c.want->means));
        // Pointers to members let one loop check the four optional lists. Presence is compared
        // first, since a list absent from the file must stay absent rather than come out empty,
        // and the values are read only when both sides have them.
        for (auto list : {&SplatData::rotations, &SplatData::log_scales, &SplatData::sh_coeffs,
                          &SplatData::raw_opacities}) {
          const auto& got = m.data.*list;
          const auto& want = (*c.want).*list;
          ASSERT_EQ(got.has_value(), want.has_value());
          if (got) {
            EXPECT_THAT(*got, Pointwise(FloatEq(), *want));
          }
        }
      } else {
        ASSERT_FALSE(items[0].has_value());
        // The separate text applies to the two binary encodings, and only where a case sets one.
        const std::string& want =
            e != Enc::kAscii && !c.binary_error.empty() ? c.binary_error : c.error;
        EXPECT_EQ(items[0].error().message(), want);
        // Running out of data has its own kind; the other failures in the table count as invalid
        // data.
        EXPECT_EQ(items[0].error().kind(), want == "Unexpected EOF"
                                               ? IoError::Kind::kUnexpectedEof
                                               : IoError::Kind::kInvalidData);
      }
    }
  }
}

TEST(SplatPlyReaderTest, TheDataEndingEarlyIsAnUnexpectedEof) {
  for (Enc e : kEncodings) {
    SCOPED_TRACE(testing::EncodingName(e));
    std::string file =
        MakePly(e, {{"vertex", Floats3("x", "y", "z"), {{{1}, {2}, {3}}, {{4}, {5}, {6}}}}});
    // In the binary encodings this leaves one byte of the last four-byte float. The complete first
    // row is not handed over either: the error is the single item.
    file.resize(file.size() - 3);  // cut into the last row
    auto items = ReadAll(file);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().kind(), IoError::Kind::kUnexpectedEof);
    EXPECT_EQ(items[0].error().message(), "Unexpected EOF");
  }
  // An empty source and a header that stops too early are told apart: the first is an end of data,
  // the second a missing header.
  for (const std::string& file : {std::string(), std::string("ply\nformat ascii 1.0\n")}) {
    auto items = ReadAll(file);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().message(), file.empty() ? "Unexpected EOF" : "missing PLY header");
  }
  // A header that has not ended within the first 8 MiB.
  std::string huge = "ply\nformat ascii 1.0\ncomment " + std::string(kMinFreeBytes, 'a') +
                     "\nelement vertex 0\nend_header\n";
  auto items = ReadAll(huge);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  EXPECT_EQ(items[0].error().message(), "missing PLY header");
}

TEST(SplatPlyReaderTest, CommentsNameTheAxisAndRenderModeLastOneWinning) {
  struct Case {
    std::vector<std::string> comments;
    // Empty when no comment gives a usable value; the reader must then leave the message's field
    // unset as well.
    std::optional<std::array<float, 3>> axis;
    std::optional<SplatRenderMode> mode;
  };
  using A = std::array<float, 3>;
  // A letter picks a unit axis, with y and z negated and x not, while three numbers are taken as
  // written, with or without brackets and commas. Letter case is ignored, but the blank after
  // "SplatRenderMode:" is required. A value that can't be read leaves an earlier good one in
  // place, so the last usable comment wins.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"Vertical axis: y"}, A{0, -1, 0}, {}},
      {{"vertical AXIS: X"}, A{1, 0, 0}, {}},
      {{"Vertical axis: z"}, A{0, 0, -1}, {}},
      {{"Vertical axis: 0 0 1"}, A{0, 0, 1}, {}},
      {{"Vertical axis: [0.5, -2, 3]"}, A{0.5f, -2, 3}, {}},
      {{"Vertical axis: up"}, {}, {}},
      {{"Vertical axis: 1 2"}, {}, {}},
      {{"Vertical axis: x", "Vertical axis: 1 2 3"}, A{1, 2, 3}, {}},
      {{"Vertical axis: 1 2 3", "Vertical axis: bad"}, A{1, 2, 3}, {}},
      {{"SplatRenderMode: MiP"}, {}, SplatRenderMode::Mip},
      {{"SplatRenderMode: mip", "SplatRenderMode: default"}, {}, SplatRenderMode::Default},
      {{"SplatRenderMode: default", "SplatRenderMode: other"}, {}, SplatRenderMode::Default},
      {{"SplatRenderMode:mip"}, {}, {}},
      {{"SH degree: 3", "Exported from Marrel"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comments.empty() ? "none" : c.comments.back());
    auto items = ReadAll(MakePly(Enc::kAscii, {{"vertex", Floats3("x", "y", "z"), {{{1}, {2}, {3}}}}},
                                 c.comments));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].has_value()) << items[0].error().message();
    EXPECT_EQ(items[0]->up_axis, c.axis);
    EXPECT_EQ(items[0]->render_mode, c.mode);
  }
}

// A body longer than one fill of the buffer: the row cut by the first fill
// is decoded whole after the second.
TEST(SplatPlyReaderTest, RowsSpanningTwoFillsAreDecodedWhole) {
  // The rows alone exceed kMinFreeBytes by about 12000 bytes, so one fill can't hold them.
  const size_t rows = kMinFreeBytes / 12 + 1000;
  std::string file = XyzHeader(rows);
  // Guards the premise of the test. Should the header length change so that the first fill ends
  // exactly between two rows, nothing would be cut and the test would prove nothing.
  ASSERT_NE((kMinFreeBytes - file.size()) % 12, 0u);  // the first fill ends inside a row
  for (size_t i = 0; i < rows; ++i) {
    const float v[3] = {float(i), float(i % 7), -1.0f};
    file.append(reinterpret_cast<const char*>(v), sizeof(v));
  }
  SplatPlyReader reader(std::make_unique<testing::MemorySource>(std::move(file), 1 << 18), {},
                        true);
  auto item = reader.Next();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->progress, 1.0f);
  const std::vector<float>& means = (*item)->data.means;
  ASSERT_EQ(means.size(), 3 * rows);
  // Checking every 997th row keeps the loop short. Row numbers here are far below 2^24, so a float
  // holds them exactly and equality is the right comparison.
  for (size_t i = 0; i < rows; i += 997) {
    ASSERT_EQ(means[3 * i], float(i));
    ASSERT_EQ(means[3 * i + 1], float(i % 7));
  }
  EXPECT_FALSE(reader.Next().has_value());
}

// With updates on, a pass that ends 1.5 s after the last update hands over
// a copy of the splats so far; the final message follows.
TEST(SplatPlyReaderTest, UpdatesCopyThePartialLists) {
  // Serves bytes from memory but pauses once, after more than 10 MiB, for longer than the 1.5 s
  // between updates. That makes one partial message due about halfway through the 20 MiB body.
  struct SlowSource : testing::MemorySource {
    using MemorySource::MemorySource;
    size_t served = 0;
    // Limits the pause to a single read. Further pauses could bring more partial messages, and the
    // second Next below expects the final one.
    bool slept = false;
    IoResult<size_t> Read(std::span<uint8_t> into) override {
      if (!slept && served > 10 * 1024 * 1024) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        slept = true;
      }
      auto n = MemorySource::Read(into);
      if (n) served += *n;
      return n;
    }
  };
  const size_t rows = (20 << 20) / 12;
  std::string file = XyzHeader(rows);
  // Zero bytes are valid floats, so the body needs no real values; the test looks at list sizes
  // and progress, not at positions.
  file.resize(file.size() + 12 * rows, '\0');
  SplatPlyReader reader(std::make_unique<SlowSource>(std::move(file)), {}, true);
  auto partial = reader.Next();
  ASSERT_TRUE(partial && partial->has_value());
  EXPECT_GT((*partial)->progress, 0.0f);
  EXPECT_LT((*partial)->progress, 0.95f);
  // The total is the number of splats the file will give, known before they have all been read,
  // while the means hold just those decoded so far.
  EXPECT_EQ((*partial)->total_splats, rows);
  EXPECT_LT((*partial)->data.means.size(), 3 * rows);
  EXPECT_FALSE((*partial)->data.sh_coeffs.has_value());
  auto final = reader.Next();
  ASSERT_TRUE(final && final->has_value());
  EXPECT_EQ((*final)->progress, 1.0f);
  EXPECT_EQ((*final)->data.means.size(), 3 * rows);
  EXPECT_FALSE(reader.Next().has_value());
}

TEST(SplatPlyReaderTest, SubsamplingTakesEveryNthRow) {
  El vertex{"vertex", Floats3("x", "y", "z"), {}};
  // The values start at 1, so each x equals the row's place in the file counted from one. With n =
  // 3 the rows 3, 6 and 9 are kept, and row 10 falls away because no full group of three ends
  // there.
  for (int i = 1; i <= 10; ++i) vertex.rows.push_back({{double(i)}, {0}, {0}});
  auto items = ReadAll(MakePly(Enc::kBinaryLittleEndian, {vertex}), 3);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_EQ(items[0]->total_splats, 3u);
  EXPECT_THAT(items[0]->data.means, ElementsAre(3, 0, 0, 6, 0, 0, 9, 0, 0));
}

TEST(SplatPlyReaderTest, NothingIsReadBeforeTheFirstItem) {
  // Counts the reads and fails each one, so the test sees both when the first read happens and how
  // its error is passed on.
  struct Counting : ByteReader {
    int reads = 0;
    IoResult<size_t> Read(std::span<uint8_t>) override {
      ++reads;
      return std::unexpected(IoError::FromErrno(EIO));
    }
  };
  auto source = std::make_unique<Counting>();
  // The reader takes ownership of the source in the next step. This plain pointer stays usable for
  // as long as the reader lives.
  Counting* counting = source.get();
  SplatPlyReader reader(std::move(source), {}, false);
  EXPECT_EQ(counting->reads, 0);
  auto item = reader.Next();
  ASSERT_TRUE(item && !item->has_value());
  EXPECT_EQ(item->error().message(), IoError::FromErrno(EIO).message());
  // An error ends the stream: the next call gives nothing instead of trying the source again.
  EXPECT_FALSE(reader.Next().has_value());
  // A step of 0 is refused by the constructor itself, before a first Next.
  EXPECT_THROW(SplatPlyReader(Source(""), 0u, false), InternalFault);
}

// The batch step keeps a cut-off row at the buffer's front and decodes it
// whole once the rest has arrived.
TEST(PlyRowsTest, ACutOffRowIsDecodedAgainInTheNextBatch) {
  for (Enc e : kEncodings) {
    SCOPED_TRACE(testing::EncodingName(e));
    const std::string file = MakePly(
        e, {{"vertex", Floats3("x", "y", "z"), {{{1}, {2}, {3}}, {{4}, {5}, {6}}, {{7}, {8}, {9}}}}});
    // ParseHeader stores the header's size in bytes here; the body starts at that offset.
    size_t length = 0;
    auto header = ply::ParseHeader(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()), &length);
    ASSERT_TRUE(header);
    ply::RowState state{*header};
    ReadBuffer buffer;
    // Space has to be reserved before the copy, and the bytes count as buffered only after Commit.
    auto append = [&](std::string_view bytes) {
      buffer.ReserveFree(bytes.size());
      std::memcpy(buffer.free_space().data(), bytes.data(), bytes.size());
      buffer.Commit(bytes.size());
    };
    const std::string body = file.substr(length);
    // For the binary encodings the body has 36 bytes, so the cut at 18 leaves one whole row and 6
    // bytes of the second.
    const size_t cut = body.size() / 2;
    append(std::string_view(body).substr(0, cut));
    std::vector<float> xs;
    // Collecting x for each call shows that a row is delivered once, even though the cut-off one
    // is tried twice.
    auto sink = [&](const PlyGaussian& row) { xs.push_back(row.values[0]); };
    auto first = ply::ReadRows<GaussianRow>(buffer, state, sink);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(state.consumed, 1u);
    append(std::string_view(body).substr(cut));
    auto second = ply::ReadRows<GaussianRow>(buffer, state, sink);
    ASSERT_TRUE(second.has_value());
    // The result counts the rows of this call alone, whereas state.consumed carries on between
    // calls. The three rows come out as 1 and then 2.
    EXPECT_EQ(*second, 2u);
    EXPECT_THAT(xs, ElementsAre(1, 4, 7));
    // Once its last row is read, the state moves on to the next element. The file has just one, so
    // a further call fails instead of returning zero rows.
    EXPECT_EQ(state.element, 1u);
    EXPECT_EQ(buffer.size(), 0u);
    auto past = ply::ReadRows<GaussianRow>(buffer, state, sink);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "Ran out of elements");
  }
}

TEST(PlyRowsTest, FieldNamesAndAsciiTokens) {
  // The f_rest fields start at index 14, so number 70 gives 84. Names are matched exactly: a
  // leading zero, upper case or a number past 71 gives -1, which means the column is skipped.
  EXPECT_EQ(GaussianRow::Field("f_rest_70"), 84);
  EXPECT_EQ(GaussianRow::Field("f_rest_71"), 85);
  for (const char* skipped : {"f_rest_72", "f_rest_07", "F_REST_1", "rot_4", "scale_3", "nx"}) {
    EXPECT_EQ(GaussianRow::Field(skipped), -1) << skipped;
  }
  struct Case {
    std::string type, token, error;
  };
  const std::vector<Case> cases = {
      {"uchar", "256", "Failed to parse u8 from ASCII"},
      {"uchar", "-1", "Failed to parse u8 from ASCII"},
      {"char", "+-1", "Failed to parse i8 from ASCII"},
      {"float", "one", "Failed to parse f32 from ASCII"},
      {"double", "1.5.", "Failed to parse f64 from ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.token);
    // The bad token sits in a column that names no field. Its value isn't needed, but it is still
    // parsed as its declared type, so it must fail the row.
    const std::string file = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty "
                             "float y\nproperty float z\nproperty " +
                             c.type + " other\nend_header\n1 2 3 " + c.token + "\n";
    auto items = ReadAll(file);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().message(), c.error);
  }
  for (const auto& [list_count, error] :
       std::vector<std::pair<std::string, std::string>>{{"float", "List count cannot be a float"},
                                                        {"char", "Negative list count"}}) {
    // The -1 is the list's count. A float count is refused for its type, a char count for its
    // negative value.
    const std::string file = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty "
                             "float y\nproperty float z\nproperty list " +
                             list_count + " int idx\nend_header\n1 2 3 -1 4\n";
    auto items = ReadAll(file);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().message(), error);
  }
}

TEST(ShCoeffsTest, PushAndSubsample) {
  std::vector<float> rest(72);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = float(i);
  std::vector<float> out;
  PushShCoeffs(-1, -2, -3, rest, 0, out);
  EXPECT_THAT(out, ElementsAre(-1, -2, -3));
  // The values come in grouped by channel and go out grouped by coefficient. With k = 9 red is
  // 0..2, green 3..5 and blue 6..8, so 0, 3, 6 leads. A count of 10 gives the same result, as k /
  // 3 is rounded down to three per channel.
  for (size_t k : {9, 10}) {
    out.clear();
    PushShCoeffs(-1, -2, -3, rest, k, out);
    EXPECT_THAT(out, ElementsAre(-1, -2, -3, 0, 3, 6, 1, 4, 7, 2, 5, 8));
  }
  out.clear();
  PushShCoeffs(0, 0, 0, rest, 72, out);
  EXPECT_EQ(out.size(), 75u);
  // With 72 values each channel has 24, so the last coefficient is made of the values 23, 47 and
  // 71.
  EXPECT_THAT(std::vector<float>(out.end() - 3, out.end()), ElementsAre(23, 47, 71));

  // Opacity i marks splat i, so the opacities left after thinning show which splats were kept.
  // Rotations and scales stay unset.
  auto splats = [](size_t n) {
    SplatData d;
    for (size_t i = 0; i < n; ++i) {
      d.means.insert(d.means.end(), {float(i), 0, 0});
    }
    d.raw_opacities = std::vector<float>(n);
    for (size_t i = 0; i < n; ++i) (*d.raw_opacities)[i] = float(i);
    d.sh_coeffs = std::vector<float>(6 * n, 1.0f);
    return d;
  };
  struct Case {
    size_t n;
    uint32_t limit;
    std::vector<float> kept;
  };
  // The step is the splat count divided by the limit, rounded up: 10 with limit 4 gives step 3 and
  // keeps 0, 3, 6, 9. Rounding can keep fewer than the limit allows, as 5 with limit 4 has step 2
  // and keeps three. A limit of 0 means no limit.
  for (const Case& c : std::vector<Case>{{10, 4, {0, 3, 6, 9}}, {10, 3, {0, 4, 8}},
                                         {5, 4, {0, 2, 4}}, {5, 5, {0, 1, 2, 3, 4}},
                                         {5, 0, {0, 1, 2, 3, 4}}}) {
    SCOPED_TRACE(fmt::format("{} splats, limit {}", c.n, c.limit));
    SplatData thinned = SubsampleSplats(splats(c.n), c.limit);
    EXPECT_THAT(*thinned.raw_opacities, Pointwise(FloatEq(), c.kept));
    EXPECT_EQ(thinned.sh_coeffs->size(), 6 * c.kept.size());
    EXPECT_FALSE(thinned.rotations.has_value());
  }
  SplatData ragged = splats(10);
  // One float too many makes 31. Without thinning the list comes back as it was; with step 3 four
  // whole splats remain, 12 floats, and the stray value is gone.
  ragged.means.push_back(42);
  EXPECT_EQ(SubsampleSplats(ragged, 0).means.size(), 31u);
  EXPECT_EQ(SubsampleSplats(ragged, 4).means.size(), 12u);
  SplatData narrow = splats(10);
  // Nine coefficients can't be shared out among ten splats, not even one each, and this must raise
  // a fault rather than give shortened lists.
  narrow.sh_coeffs = std::vector<float>(9);
  EXPECT_THROW(SubsampleSplats(narrow, 4), InternalFault);
}

}  // namespace
}  // namespace marrel::serde
