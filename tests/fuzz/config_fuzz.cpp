// The configuration file's reader. Any text parses or fails with a message;
// a configuration that parses writes out as text that parses to the same
// configuration, and writing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "pairing/config.h"

using namespace pointwell;

namespace {

bool same(const Config& a, const Config& b) {
  return a.server_id == b.server_id && a.name == b.name && a.port == b.port && a.trusted == b.trusted &&
         a.portal_restore_token == b.portal_restore_token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Config::parse(text);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().render().empty());
    return 0;
  }
  std::string written = parsed->to_json();
  auto again = Config::parse(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(*parsed, *again));
  FUZZ_CHECK(again->to_json() == written);
  return 0;
}
