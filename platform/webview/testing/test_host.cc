// The test build of the host: the test page and its dispatcher, in the
// window ("--window [file]": the page also fetches the file through
// fileUrl) or on the bridge ("--bridge"). The bridge prints
// "URL <address>" once it serves; the page's report is printed as
// "REPORT <json>", after which the host ends (status 0).
#include <cstdio>
#include <string>

#include "platform/webview/asset_protocol.h"
#include "platform/webview/bridge.h"
#include "platform/webview/testing/test_page.h"
#include "platform/webview/window.h"

namespace wv = platform::webview;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  wv::Host* host = nullptr;
  wv::App app;
  app.title = "host test";
  app.width = 640;
  app.height = 480;
  app.files = wv::testing::Files();
  app.invoke = wv::testing::TestDispatcher(&host, [&host](const std::string& report) {
    std::printf("REPORT %s\n", report.c_str());
    std::fflush(stdout);
    host->RequestExit();
  });
  app.setup = [&host](wv::Host& running) -> std::expected<void, std::string> {
    host = &running;
    return {};
  };
  if (mode == "--bridge") {
    wv::Bridge bridge(std::move(app));
    if (!bridge.Listen(0) || !bridge.Setup()) return 1;
    std::printf("URL %s\n", bridge.url().c_str());
    std::fflush(stdout);
    bridge.Serve(true);
    return 0;
  }
  if (mode == "--window") {
    if (argc > 2) app.entry = "index.html?file=" + wv::PercentEncode(argv[2]);
    auto shown = wv::RunWindow(std::move(app));
    if (!shown) {
      std::fprintf(stderr, "%s\n", shown.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: webview_test_host --bridge|--window\n");
  return 2;
}
