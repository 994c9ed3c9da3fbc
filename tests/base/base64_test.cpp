#include "base/base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pointwell {
namespace {

TEST(Base64, LenientDecodingAndRoundTrip) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs bG8=", "hello"},
      {"a\tG\nV\rs\fbG8", "hello"},  // white space and padding are skipped anywhere
      {"=aGVsbG8", "hello"},
      {"", ""},
      {"aGVsbG8%", std::nullopt},  // not in the alphabet
      {"aGV-bG8=", std::nullopt},  // the URL-safe alphabet is not accepted
      {"YQ", "a"},                 // missing padding is fine
      {"YR", "a"},                 // leftover bits are dropped
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.in);
    if (!c.out) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().render(), "invalid base64");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.out) << c.in;
    }
  }
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + n);
    auto text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(*decode_base64(text), bytes);
  }
}

}  // namespace
}  // namespace pointwell
