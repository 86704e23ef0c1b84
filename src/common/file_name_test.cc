/*
 * Runs a table of names through the replacement; "..." must come back unchanged because the
 * special treatment covers just the exact names "." and "..".
 */
#include "src/common/file_name.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(SanitizeFileNameTest, ReplacesTheCharactersFileSystemsRefuse) {
  struct Case {
    std::string_view name;
    std::string_view sanitized;
  };
  for (const Case& c : std::vector<Case>{
           {"Flight 2: north/south?", "Flight_2__north_south_"},
           {"a\"b*c<d>e\\f|g", "a_b_c_d_e_f_g"},
           {"chunk-01.v2", "chunk-01.v2"},
           {"Zürich\tété", "Zürich\tété"},  // control and non-ASCII characters stay
           {".", "_"},
           {"..", "__"},
           {"...", "..."},
           {"", ""},
       }) {
    // The original name is streamed, so a failing row shows which input it was.
    EXPECT_EQ(sanitize_file_name(c.name), c.sanitized) << c.name;
  }
}

}  // namespace
}  // namespace corvane::common
