/*
 * Checks the string helpers against literal inputs and exact results, with weight on the edges:
 * empty strings, runs of delimiters, lengths around the formatting buffer and the limits of int.
 * Splitting and trimming walk tables of cases, so a new case is one more row. The heading test
 * captures log records and compares both their text and their severity.
 */
#include "sfmkit/util/misc.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FormatString, ShortAndLongTexts) {
  EXPECT_EQ(FormatString("%d-%s-%.2f", 42, "ab", 1.5), "42-ab-1.50");
  EXPECT_EQ(FormatString("%s", ""), "");
  // Around the stack buffer's size and far beyond it: nothing is truncated.
  for (const size_t size : {1022, 1023, 1024, 1025, 5000}) {
    // With its terminator, a text of 1023 characters just fills the 1024-byte stack buffer; 1024
    // is the first size that takes the heap path.
    const std::string text(size, 'x');
    const std::string formatted = FormatString("%s", text.c_str());
    EXPECT_EQ(formatted.size(), size);
    EXPECT_EQ(formatted, text);
  }
  const std::string long_text(3000, 'y');
  // The number after the long string shows that the second formatting pass reads the arguments
  // from the start again.
  EXPECT_EQ(FormatString("<%s|%d>", long_text.c_str(), 7), "<" + long_text + "|7>");
}

TEST(SplitString, Items) {
  struct Case {
    std::string str;
    std::string delims;
    std::vector<std::string> items;
  };
  // An empty delimiter set cuts nothing, and a string made of delimiters alone is one run between
  // two empty items.
  const std::vector<Case> cases = {
      {"a,,b", ",", {"a", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"abc", "", {"abc"}},
      {"a;b,c", ";,", {"a", "b", "c"}},
      // The delimiter set is unordered; runs mixing delimiters are one cut.
      {"a ,;b", ";, ", {"a", "b"}},
      {",,,", ",", {"", ""}},
      {"x.y.z", ".", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    // The rows share this one line, so the message has to name the input that failed.
    EXPECT_EQ(SplitString(c.str, c.delims), c.items) << "\"" << c.str << "\" at \"" << c.delims
                                                     << "\"";
  }
}

TEST(StringStartsWith, Prefixes) {
  EXPECT_TRUE(StringStartsWith("abc", "a"));
  EXPECT_TRUE(StringStartsWith("abc", "abc"));
  EXPECT_FALSE(StringStartsWith("abc", "abcd"));
  EXPECT_FALSE(StringStartsWith("abc", "b"));
  // An empty prefix counts as no match, unlike std::string::starts_with, which would return true.
  EXPECT_FALSE(StringStartsWith("abc", ""));
  EXPECT_FALSE(StringStartsWith("", ""));
  EXPECT_FALSE(StringStartsWith("", "a"));
}

TEST(StringTrim, RemovesBlanksTabsAndLineEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Form feed and vertical tab are whitespace to std::isspace but not to StringTrim. In the last
  // row the outer blanks go and the form feeds stay.
  const std::vector<Case> cases = {
      {" \t \t", ""},
      {"", ""},
      {"\r\n a b \r\n", "a b"},
      {"abc", "abc"},
      {"abc\f", "abc\f"},
      {"\vabc", "\vabc"},
      {" \fx\f ", "\fx\f"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    StringTrim(&s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(StringToLower, OnlyAsciiLettersChange) {
  // The characters @ and [ lie just outside A to Z and must stay, as must the two bytes of a UTF-8
  // letter beyond ASCII.
  std::string s = "AbC-Z_az09@[\xC3\x84";
  StringToLower(&s);
  EXPECT_EQ(s, "abc-z_az09@[\xC3\x84");
}

TEST(StringReplace, Occurrences) {
  EXPECT_EQ(StringReplace("a-b-c", "-", "+"), "a+b+c");
  EXPECT_EQ(StringReplace("abc", "", "x"), "abc");
  EXPECT_EQ(StringReplace("abc", "d", "x"), "abc");
  // Matching runs from the left without overlap: the first two letters become "b" and the third is
  // left over.
  EXPECT_EQ(StringReplace("aaa", "aa", "b"), "ba");
  // The inserted text is not searched again.
  EXPECT_EQ(StringReplace("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(StringReplace("abab", "ab", ""), "");
}

TEST(CSVToVector, Strings) {
  // The split gives " a ", " b", "c " and an empty last item; trimming and dropping empties leaves
  // three.
  EXPECT_THAT(CSVToVector<std::string>(" a , b;;c ,"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(CSVToVector<std::string>(" , ; "), IsEmpty());
  EXPECT_THAT(CSVToVector<std::string>(""), IsEmpty());
}

TEST(CSVToVector, Integers) {
  EXPECT_THAT(CSVToVector<int>("1, 2;3"), ElementsAre(1, 2, 3));
  // Signs are accepted, and parsing stops at the first letter behind a number.
  EXPECT_THAT(CSVToVector<int>("-4,+5, 12abc"), ElementsAre(-4, 5, 12));
  // One item that does not start with a number empties the whole result, including the 1 already
  // parsed.
  EXPECT_THAT(CSVToVector<int>("1,x,3"), IsEmpty());
  EXPECT_THAT(CSVToVector<int>(" ,, ; ;"), IsEmpty());
  EXPECT_THAT(CSVToVector<int>("2147483647,-2147483648"),
              ElementsAre(std::numeric_limits<int>::max(), std::numeric_limits<int>::min()));
  // One above the largest int. A number out of range is reported by an exception, not by an empty
  // result.
  EXPECT_THROW(CSVToVector<int>("1,2147483648"), std::out_of_range);
}

TEST(CSVToVector, Doubles) {
  EXPECT_THAT(CSVToVector<double>("0.5;1e-3"), ElementsAre(0.5, 0.001));
  EXPECT_THAT(CSVToVector<double>(" -2 , 3.25x"), ElementsAre(-2.0, 3.25));
  EXPECT_THAT(CSVToVector<double>("1;abc"), IsEmpty());
  // This exponent lies beyond the range of long double too, so the parse itself throws before any
  // narrowing to double.
  EXPECT_THROW(CSVToVector<double>("1e999999"), std::out_of_range);
}

TEST(PrintHeading, OneInfoRecordEach) {
  // Created before the headings are logged so that it can record them.
  testutil::LogCapture sink;
  PrintHeading1("Feature extraction");
  PrintHeading2("Short");
  // One hundred characters: the heading is kept whole while its underline stops at 78.
  PrintHeading2(std::string(100, 'h'));
  const std::string equals(78, '=');
  EXPECT_THAT(sink.Messages(),
              ElementsAre("\n" + equals + "\nFeature extraction\n" + equals, "\nShort\n-----",
                          "\n" + std::string(100, 'h') + "\n" + std::string(78, '-')));
  EXPECT_THAT(sink.Severities(),
              ElementsAre(google::GLOG_INFO, google::GLOG_INFO, google::GLOG_INFO));
}

}  // namespace
}  // namespace sfmkit
