// The pairing page's request reader. Each input is one connection's bytes,
// delivered three ways: in one read, a byte at a time and in pieces of
// seven bytes. Whichever way it arrives, the reader stops at the same point
// and the answer is the same (status, body and which phones stay paired);
// the answer is a well-formed HTTP response; a request cut short never gets
// the page (which shows the PIN).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "base/logging.h"
#include "fuzz_check.h"
#include "pairing/config.h"
#include "pairing/pairing.h"
#include "pairing/pairing_page.h"
#include "pairing/trust.h"

using namespace pointwell;

namespace {

const std::filesystem::path& config_dir() {
  // Never destroyed: the exit handler that removes the folder reads it.
  static const auto* dir = [] {
    // Unpairing saves the file every time: scripts/fuzz-run gives a scratch
    // folder on tmpfs where there is one, removed whatever the run's end.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pointwell-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    auto* p = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(config_dir(), ignored);
    });
    return p;
  }();
  return *dir;
}

std::unique_ptr<Trust> fresh_trust() {
  Config c;
  c.server_id = "6f1c1c5e-2b7a-4d8e-9a51-0c9f6d4b3a21";
  c.name = "Studio <Mac>";
  c.port = 1978;
  c.trusted = {{"abc/def", "Ana", std::string(64, 'a'), 1},
               {"id-2", "%zz", std::string(64, 'b'), 2},
               {"id-3", "Bob Smith", std::string(64, 'c'), 3}};
  c.path = config_dir() / "config.json";
  return std::make_unique<Trust>(std::move(c));
}

struct Outcome {
  std::string received;
  pairing_page::Response response;
  std::vector<std::string> trusted;
};

// Reads `input` the way a connection does, `piece` bytes per read (0: all at once).
Outcome deliver(std::string_view input, size_t piece) {
  auto trust = fresh_trust();
  pairing_page::RequestReader reader;
  size_t at = 0;
  while (reader.wants_more() && at < input.size()) {
    size_t n = std::min({piece ? piece : input.size(), input.size() - at, reader.space_left()});
    std::copy_n(input.data() + at, n, reader.space());
    reader.received(n);
    at += n;
  }
  Outcome out{std::string(reader.text()), reader.answer(*trust), {}};
  for (const auto& d : trust->config.trusted) out.trusted.push_back(d.device_id);
  return out;
}

bool is_page(const pairing_page::Response& r) { return r.body.rfind("<!doctype html>", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The page logs refused requests; the fuzzer's output is for its findings.
  logging::redirect_for_testing(std::make_shared<spdlog::sinks::null_sink_mt>(),
                                {.fallback = spdlog::level::off, .targets = {}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = deliver(input, 0);
  FUZZ_CHECK(input.starts_with(whole.received));
  const auto& r = whole.response;
  std::string http = pairing_page::http_text(r);
  FUZZ_CHECK(http.starts_with("HTTP/1.1 " + r.status + "\r\n"));
  FUZZ_CHECK(http.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n") != std::string::npos);
  FUZZ_CHECK(http.ends_with("\r\n\r\n" + r.body));
  if (pairing_page::incomplete_answer(whole.received, whole.received.size() == 4096)) FUZZ_CHECK(!is_page(r));

  for (size_t piece : {size_t(1), size_t(7)}) {
    Outcome split = deliver(input, piece);
    FUZZ_CHECK(split.response.status == r.status);
    FUZZ_CHECK(is_page(split.response) == is_page(r));
    if (!is_page(r)) FUZZ_CHECK(split.response.body == r.body);
    FUZZ_CHECK(split.trusted == whole.trusted);
  }
  return 0;
}
