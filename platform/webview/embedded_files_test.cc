/*
 * Runs request paths through FindPage against a small table whose names overlap on purpose, so
 * that each step of the search order decides at least one row.
 */
#include "platform/webview/embedded_files.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

TEST(FindPageTest, ServingTable) {
  static constexpr unsigned char kBytes[] = {'x'};
  const EmbeddedFile table[] = {
      {"index.html", "text/html", kBytes},
      {"about.html", "text/html", kBytes},
      {"docs/index.html", "text/html", kBytes},
      {"assets/app.js", "text/javascript", kBytes},
      {"a b.txt", "text/plain", kBytes},
      {"about", "application/octet-stream", kBytes},
  };
  struct Case {
    std::string request;
    std::string served;  // empty: nothing
  };
  // "about" exists both with and without ".html", so the exact name must win. A route such as
  // "library/3f2504e0" names no file and gets the entry page, but the malformed "%zz" gets
  // nothing, not even that.
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"index.html", "index.html"},
      {"assets/app.js", "assets/app.js"},
      {"assets/app.js/", "assets/app.js"},
      {"about", "about"},  // the path as it is comes first
      {"about.html", "about.html"},
      {"docs", "docs/index.html"},
      {"docs/", "docs/index.html"},
      {"a%20b.txt", "a b.txt"},
      {"library/3f2504e0", "index.html"},
      {"assets/missing.js", "index.html"},
      {"%zz", ""},
  };
  for (const Case& c : cases) {
    const EmbeddedFile* file = FindPage(table, c.request, "index.html");
    EXPECT_EQ(file ? std::string(file->path) : std::string(), c.served) << c.request;
  }
  // With the first three rows alone the exact "about" is gone, so ".html" is tried next. The
  // one-row span below lacks the entry page, which leaves a miss with null.
  const EmbeddedFile without_about[] = {table[0], table[1], table[2]};
  EXPECT_EQ(FindPage(without_about, "about", "index.html")->path, "about.html");
  EXPECT_EQ(FindPage(std::span(table + 1, 1), "missing", "index.html"), nullptr);
}

}  // namespace
}  // namespace platform::webview
