#include "pairing_page.h"

#include "process.h"

namespace pointwell::pairing_page {

std::string page_url(uint16_t ws_port) { return "http://127.0.0.1:" + std::to_string(unsigned(ws_port) + 1) + "/"; }

Status open_in_browser(uint16_t ws_port) {
#ifdef __APPLE__
  const std::string opener = "/usr/bin/open";
#else
  const std::string opener = "xdg-open";
#endif
  auto run = run_capture({opener, page_url(ws_port)}, {.timeout = std::chrono::seconds(30), .capture = false});
  if (!run.ok()) return std::move(run).error().context("opening the browser");
  if (!run->success()) {
    std::string how = run->signal ? "signal: " + std::to_string(run->signal)
                                  : "exit status: " + std::to_string(run->status);
    return Error("opening the browser failed with " + how);
  }
  return {};
}

}  // namespace pointwell::pairing_page
