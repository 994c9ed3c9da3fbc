// Costs of the wire protocol's hot paths: parsing the common client messages,
// writing the common server messages, splitting pointer records.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "phone/protocol.h"

namespace pointwell {
namespace {

// The callers finish building the text before this loop, so only the parsing is timed, along with
// the destruction of each result at the end of its iteration.
void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto msg = parse_client_msg(text);
    if (!msg.ok()) state.SkipWithError(msg.error().message().c_str());
    benchmark::DoNotOptimize(msg);
  }
  // Each iteration reads the same text, so iterations times its length gives the total behind the
  // bytes-per-second figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseClickWithId(benchmark::State& state) { parse(state, R"({"t":"click","btn":"l","id":42})"); }
BENCHMARK(BM_ParseClickWithId);

// Both coordinates are exact binary fractions (7/16 and 157/256), so parsing them involves no
// rounding.
void BM_ParseMoveAbs(benchmark::State& state) { parse(state, R"({"t":"move_abs","x":0.4375,"y":0.61328125})"); }
BENCHMARK(BM_ParseMoveAbs);

void BM_ParseMacroRun20Steps(benchmark::State& state) {
  std::string text = R"({"t":"macro_run","id":7,"name":"morning","steps":[)";
  const char* steps[] = {
      R"({"k":"shortcut","key":"space","mods":["cmd"]})",
      R"({"k":"text","text":"Safari"})",
      R"({"k":"delay","ms":250})",
      R"({"k":"url","url":"https://example.com/"})",
      R"({"k":"media","act":"vol_set","value":30})",
  };
  // The comma goes before every step but the first, which keeps the array valid JSON; i % 5 cycles
  // through the table, so each of the five kinds appears four times.
  for (int i = 0; i < 20; ++i) text += std::string(i ? "," : "") + steps[i % 5];
  text += "]}";
  parse(state, text);
}
BENCHMARK(BM_ParseMacroRun20Steps);

// Unlike in parse, the length is known only once the text is written, so the sizes are summed
// inside the loop.
void write(benchmark::State& state, const ServerMsg& msg) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_server_msg(msg);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_WriteWelcome(benchmark::State& state) {
  // The values are positional, so their order has to follow that of Welcome's members.
  server_msg::Welcome w{"3f1c2a9e-4b7d-4c1e-9a0b-6d5e4f3a2b1c",
                        "Studio Mac",
                        "macos",
                        "",
                        "0.1.0",
                        "Finder",
                        "com.apple.finder",
                        56,
                        {"input", "media", "power", "focus", "macros", "apps", "clipboard", "screen", "screen2"},
                        "a4:83:e7:12:34:56",
                        std::nullopt};
  write(state, w);
}
BENCHMARK(BM_WriteWelcome);

void BM_WriteAck(benchmark::State& state) { write(state, server_msg::Ack{1234567}); }
BENCHMARK(BM_WriteAck);

void BM_WriteApps50(benchmark::State& state) {
  server_msg::Apps apps;
  for (int i = 0; i < 50; ++i) {
    std::string name = "Application " + std::to_string(i);
    // Multiples of 7 from 0 to 49 take this branch, so 8 of the 50 entries lack the second value.
    if (i % 7 == 0) apps.apps.push_back({name, std::nullopt});
    else apps.apps.push_back({name, "com.example.app" + std::to_string(i)});
  }
  write(state, apps);
}
BENCHMARK(BM_WriteApps50);

std::vector<uint8_t> pointer_megabyte() {
  std::vector<uint8_t> bytes(1 << 20);
  // Records are 5 bytes: 209,715 of them fill 1,048,575 bytes, and the last byte stays zero as an
  // incomplete record.
  for (size_t i = 0; i + 5 <= bytes.size(); i += 5) {
    // i moves in fives, so it is divisible by 11 once in 11 records: the first gets 2, the next
    // ten get 1.
    bytes[i] = static_cast<uint8_t>(i % 11 == 0 ? 2 : 1);
    bytes[i + 1] = static_cast<uint8_t>(i);
    // Together with the byte before, this holds the low 16 bits of i, low byte first: i = 260
    // gives 4, then 1.
    bytes[i + 2] = static_cast<uint8_t>(i >> 8);
    bytes[i + 3] = static_cast<uint8_t>(i >> 3);
    bytes[i + 4] = 0xFF;
  }
  return bytes;
}

// The callback form, as the session uses it: each record goes straight on.
void BM_SplitPointer1MiBCallback(benchmark::State& state) {
  auto bytes = pointer_megabyte();
  for (auto _ : state) {
    int64_t sum = 0;
    // Adding up every field keeps the compiler from dropping the decoding as unused work.
    for_each_pointer_record(bytes, [&](const PointerRecord& r) { sum += r.dx + r.dy + static_cast<int>(r.kind); });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SplitPointer1MiBCallback);

void BM_SplitPointer1MiBVector(benchmark::State& state) {
  auto bytes = pointer_megabyte();
  for (auto _ : state) {
    // The container is built and freed in each iteration, so its memory handling counts in the
    // time, which the callback form avoids.
    auto records = split_pointer(bytes);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SplitPointer1MiBVector);

}  // namespace
}  // namespace pointwell
