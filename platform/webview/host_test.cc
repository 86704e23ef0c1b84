/*
 * Pins down how an address is cut to a web origin and where origins may appear in a content
 * security policy. One test feeds whole addresses to WebOrigin, one hands ready-made origins to
 * ContentSecurityPolicy, and the last checks that the built-in tile address yields an origin at
 * all.
 */
#include "platform/webview/host.h"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

TEST(HostTest, WebOriginsOfAddresses) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // An accepted address keeps its scheme, host and written port, and loses path and query. An
  // empty origin stands for a refused address.
  const Case cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org"},
      {"http://127.0.0.1:8080/tiles/{z}/{x}/{y}.png", "http://127.0.0.1:8080"},
      {"https://tiles.example.com?key=1", "https://tiles.example.com"},
      {"https://tiles.example.com", "https://tiles.example.com"},
      // Nothing that could add a source or a directive to the policy.
      {"https://a.example.com; script-src *", ""},
      {"https://*.example.com/{z}/{x}/{y}.png", ""},
      {"https://user@example.com/", ""},
      {"https://example.com:/", ""},
      {"https://example.com:80a/", ""},
      {"https:///{z}.png", ""},
      {"data:image/png;base64,AA==", ""},
      {"file:///tiles/{z}/{x}/{y}.png", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WebOrigin(c.url), c.origin) << c.url;
}

TEST(HostTest, ThePolicyAdmitsTheMapTilesForImagesAndConnectionsOnly) {
  const std::string csp = ContentSecurityPolicy("http://h", "ws://h", "http://h", "https://t.example");
  EXPECT_NE(csp.find("img-src 'self' data: blob: https://t.example;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' data: blob: ws://h https://t.example;"), std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("script-src 'self' 'wasm-unsafe-eval' blob:;"),
            csp.find("script-src")) << csp;
  EXPECT_NE(csp.find("media-src 'self' data: blob:;"), std::string::npos) << csp;
  // With an empty tile origin nothing follows the third argument in the image list. That argument
  // is listed here, where it differs from the first.
  const std::string without = ContentSecurityPolicy("corvane://app", "", "corvane://asset", "");
  EXPECT_NE(without.find("img-src 'self' data: blob: corvane://asset;"), std::string::npos)
      << without;
}

TEST(HostTest, TheBuiltMapTilesAddressHasAnOrigin) {
  EXPECT_NE(WebOrigin(kMapTilesUrl), "") << kMapTilesUrl;
}

}  // namespace
}  // namespace platform::webview
