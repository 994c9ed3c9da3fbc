// base64: any text either decodes or fails with "invalid base64" (exactly
// when a character outside the alphabet, white space and "=" occurs);
// decoded bytes encode to text that decodes to the same bytes; the input's
// bytes themselves encode to padded text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"

using namespace pointwell;

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool skipped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '='; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t symbols = 0;
  bool valid = true;
  for (char c : text) {
    if (in_alphabet(c)) ++symbols;
    else if (!skipped(c)) valid = false;
  }
  auto decoded = decode_base64(text);
  FUZZ_CHECK(decoded.ok() == valid);
  if (decoded.ok()) {
    FUZZ_CHECK(decoded->size() == symbols * 6 / 8);
    std::string again = encode_base64(*decoded);
    FUZZ_CHECK(again.size() % 4 == 0);
    auto back = decode_base64(again);
    FUZZ_CHECK(back.ok() && *back == *decoded);
  } else {
    FUZZ_CHECK(decoded.error().render() == "invalid base64");
  }

  std::span<const uint8_t> bytes(data, size);
  std::string encoded = encode_base64(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  for (char c : encoded) FUZZ_CHECK(in_alphabet(c) || c == '=');
  auto round = decode_base64(encoded);
  FUZZ_CHECK(round.ok() && round->size() == size && std::equal(round->begin(), round->end(), data));
  return 0;
}
