// The wire protocol between the phone and the server.
//
// The phone sends WebSocket text messages, each one JSON object (`ClientMsg`),
// and binary messages, each a run of 5-byte pointer records. The server sends
// JSON text messages (`ServerMsg`). This module turns text into `ClientMsg`,
// bytes into `PointerRecord`s and `ServerMsg` into text; it knows nothing of
// sessions. The session loop parses what its reader hands it and writes what
// it puts on its outbound queue; the macro runner consumes `MacroStep`s
// (desktop/macro_step.h), and `AppInfo` comes from the focus tracker
// (desktop/app_info.h).
//
// Every message is a plain record; each union is a `std::variant` whose
// alternatives are in wire order, so `std::visit` and `std::get_if` are the way
// to dispatch. All types compare with `==`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "desktop/app_info.h"
#include "desktop/macro_step.h"
#include "input/button.h"

namespace pointwell {

// ---------------------------------------------------------------------------
// Client messages, tagged by member "t". `id` is the phone's request number,
// echoed in the answer; where it is optional, a message without it is
// fire-and-forget.

namespace client {

// "hello": the first message of every session. `token` is absent for a phone
// that has never paired.
struct Hello {
  uint32_t proto = 0;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> token;
  bool operator==(const Hello&) const = default;
};
// "pair_request": the PIN as typed on the phone.
struct PairRequest {
  std::string pin;
  std::string device_id;
  std::string device_name;
  bool operator==(const PairRequest&) const = default;
};
// "screen_watch": start or stop screen streaming; absent settings take the
// server's defaults.
struct ScreenWatch {
  bool on = false;
  std::optional<uint32_t> max_width;
  std::optional<uint32_t> fps;
  std::optional<bool> tiles;
  bool operator==(const ScreenWatch&) const = default;
};
// "click": press and release a button.
struct Click {
  Btn btn = Btn::Left;
  std::optional<uint64_t> id;
  bool operator==(const Click&) const = default;
};
// "button": press or release a button.
struct Button {
  Btn btn = Btn::Left;
  Dir dir = Dir::Down;
  std::optional<uint64_t> id;
  bool operator==(const Button&) const = default;
};
// "move_abs": move to a fraction of the main display (not clamped here).
struct MoveAbs {
  double x = 0;
  double y = 0;
  std::optional<uint64_t> id;
  bool operator==(const MoveAbs&) const = default;
};
// "key_text": type text.
struct KeyText {
  std::string text;
  std::optional<uint64_t> id;
  bool operator==(const KeyText&) const = default;
};
// "key_combo": press `key` while holding `mods`.
struct KeyCombo {
  std::vector<std::string> mods;
  std::string key;
  std::optional<uint64_t> id;
  bool operator==(const KeyCombo&) const = default;
};
// "media": a media or volume action; `value` is its argument where it takes one.
struct Media {
  std::string act;
  std::optional<int64_t> value;
  std::optional<uint64_t> id;
  bool operator==(const Media&) const = default;
};
// "power": a power action.
struct Power {
  std::string act;
  std::optional<uint64_t> id;
  bool operator==(const Power&) const = default;
};
// "ping": answered with `pong`.
struct Ping {
  uint64_t id = 0;
  bool operator==(const Ping&) const = default;
};
// "clip_get": answered with `clipboard`.
struct ClipGet {
  uint64_t id = 0;
  bool operator==(const ClipGet&) const = default;
};
// "clip_set": put text on the computer's clipboard.
struct ClipSet {
  std::string text;
  uint64_t id = 0;
  bool operator==(const ClipSet&) const = default;
};
// "clip_set_image": put a PNG (standard base64, not decoded here) on the clipboard.
struct ClipSetImage {
  std::string png_base64;
  uint64_t id = 0;
  bool operator==(const ClipSetImage&) const = default;
};
// "clip_watch": subscribe to or leave clipboard changes.
struct ClipWatch {
  bool on = false;
  uint64_t id = 0;
  bool operator==(const ClipWatch&) const = default;
};
// "apps_list": answered with `apps`.
struct AppsList {
  uint64_t id = 0;
  bool operator==(const AppsList&) const = default;
};
// "macro_run": run `steps` in order; `name` is empty when not given.
struct MacroRun {
  uint64_t id = 0;
  std::string name;
  std::vector<MacroStep> steps;
  bool operator==(const MacroRun&) const = default;
};

}  // namespace client

using ClientMsg = std::variant<client::Hello, client::PairRequest, client::ScreenWatch, client::Click, client::Button,
                               client::MoveAbs, client::KeyText, client::KeyCombo, client::Media, client::Power,
                               client::Ping, client::ClipGet, client::ClipSet, client::ClipSetImage, client::ClipWatch,
                               client::AppsList, client::MacroRun>;

// Parses the text of one WebSocket text message.
//
// Accepts exactly one JSON object, with JSON whitespace around it. Members may
// come in any order; members that are not fields of the variant are skipped
// whatever they hold; `null` means "not given" for optional fields and is an
// error for the others; nesting deeper than 128 arrays or objects is refused.
// Any byte string either parses or gives an error; nothing is trusted. The
// whole text is checked as JSON before any field is looked at, so a syntax
// error wins over a schema error. Safe to call from several threads at once.
//
// The error's message is the reader's text followed by
// " at line {line} column {column}", for example
// "missing field `id` at line 1 column 12". Lines count from 1, each line
// feed starting the next; the column counts the bytes of that line up to and
// including the byte the error points at (an error at a line feed itself is
// reported as column 0 of the next line):
//   - syntax errors: the byte where reading failed (the last byte when the
//     input ends early); "recursion limit exceeded": the opening bracket;
//   - "missing field": the closing brace of the object lacking it;
//   - "duplicate field": the closing quote of the second name;
//   - "unknown variant", "invalid type", "invalid value": the last byte of
//     the offending value.
//
// Besides the syntax, a message is refused when it holds more than
// `kMaxValues` values at the levels the schema reads, a macro of more than
// `kMaxMacroSteps` steps, or a `key_text` of more than `kMaxKeyTextChars`
// characters.
Result<ClientMsg> parse_client_msg(std::string_view text);

// How large a message may be: `kMessageMax` for every kind except
// `clip_set_image`, which carries a picture.
inline constexpr size_t kMessageMax = size_t(64) << 10;
inline constexpr size_t kImageMessageMax = size_t(16) << 20;
inline constexpr size_t kMaxMacroSteps = 1000;
inline constexpr size_t kMaxKeyTextChars = 4096;
inline constexpr size_t kMaxValues = size_t(1) << 16;

// The tag ("t") of a message, found without reading the rest of it: for
// telling a large message's kind before it is parsed. Nothing when the text
// is not an object, its tag is not a plain string, or the scan meets
// something it does not expect; the full parse is the judge of the rest.
std::optional<std::string_view> peek_message_kind(std::string_view text);

// ---------------------------------------------------------------------------
// Binary pointer records: 5 bytes each, kind then dx and dy as little-endian
// signed 16-bit integers.

enum class PointerKind : uint8_t { MoveRel = 1, Scroll = 2 };

// One record, its deltas widened to 32 bits.
struct PointerRecord {
  PointerKind kind = PointerKind::MoveRel;
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const PointerRecord&) const = default;
};

// Calls `fn(PointerRecord)` for each record of a binary message, in order.
// Records of an unknown kind are skipped; a tail shorter than a record is
// ignored. Never fails.
template <class Fn>
void for_each_pointer_record(std::span<const uint8_t> bytes, Fn&& fn) {
  const uint8_t* p = bytes.data();
  for (size_t n = bytes.size() / 5; n > 0; --n, p += 5) {
    uint8_t kind = p[0];
    if (kind != 1 && kind != 2) continue;
    auto dx = static_cast<int16_t>(static_cast<uint16_t>(p[1] | (p[2] << 8)));
    auto dy = static_cast<int16_t>(static_cast<uint16_t>(p[3] | (p[4] << 8)));
    fn(PointerRecord{static_cast<PointerKind>(kind), dx, dy});
  }
}

// The records of a binary message as a list; see `for_each_pointer_record`.
std::vector<PointerRecord> split_pointer(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------
// Server messages, tagged by member "t". Written with the tag first and the
// fields in declaration order. `std::optional` fields are either left out or
// written as `null` when empty, as noted on each.

namespace server_msg {

// "screen_status": whether the screen can be streamed, and the frame size.
struct ScreenStatus {
  bool available = false;
  std::optional<std::string> reason;  // left out when absent
  std::optional<uint32_t> width;      // left out when absent
  std::optional<uint32_t> height;     // left out when absent
  bool operator==(const ScreenStatus&) const = default;
};
// "welcome": the answer to `hello` once the phone is admitted.
struct Welcome {
  std::string server_id;
  std::string server_name;
  std::string os;
  std::string desktop;  // left out when empty
  std::string ver;
  std::optional<std::string> focused_app;     // null when absent
  std::optional<std::string> focused_bundle;  // left out when absent
  std::optional<int64_t> volume;              // null when absent
  std::vector<std::string> caps;
  std::optional<std::string> mac;            // null when absent
  std::optional<std::string> input_warning;  // left out when absent
  bool operator==(const Welcome&) const = default;
};
// "approval_pending": the approval dialog is up on the computer.
struct ApprovalPending {
  std::string server_name;
  bool operator==(const ApprovalPending&) const = default;
};
// "pair_required": the phone must pair with the PIN.
struct PairRequired {
  std::string server_id;
  bool operator==(const PairRequired&) const = default;
};
// "pair_ok": the phone is trusted; `token` is what it presents from now on.
struct PairOk {
  std::string token;
  bool operator==(const PairOk&) const = default;
};
// "pair_fail": "wrong_pin", "locked_out" or "denied", with the attempts left.
struct PairFail {
  std::string reason;
  uint8_t attempts_left = 0;
  bool operator==(const PairFail&) const = default;
};
// "ack": request `id` completed.
struct Ack {
  uint64_t id = 0;
  bool operator==(const Ack&) const = default;
};
// "nack": request `id` failed.
struct Nack {
  uint64_t id = 0;
  std::string code;
  std::string msg;
  bool operator==(const Nack&) const = default;
};
// "pong": the answer to `ping`.
struct Pong {
  uint64_t id = 0;
  bool operator==(const Pong&) const = default;
};
// "focus": the application now in front.
struct Focus {
  std::string app;
  std::optional<std::string> bundle;  // left out when absent
  bool operator==(const Focus&) const = default;
};
// "volume": the output volume after a volume action.
struct Volume {
  int64_t value = 0;
  bool operator==(const Volume&) const = default;
};
// "error": a failure not tied to a request, such as a malformed message.
struct Error {
  std::string code;
  std::string msg;
  bool operator==(const Error&) const = default;
};
// "apps": the running applications, in the producer's order.
struct Apps {
  std::vector<AppInfo> apps;
  bool operator==(const Apps&) const = default;
};
// "clipboard": the clipboard's text and/or image.
struct Clipboard {
  std::optional<std::string> text;        // left out when absent
  std::optional<std::string> png_base64;  // left out when absent
  bool concealed = false;
  bool operator==(const Clipboard&) const = default;
};
// "macro_progress": where run `id` has got to.
struct MacroProgress {
  uint64_t id = 0;
  uint64_t step = 0;
  uint64_t total = 0;
  std::string state;
  bool operator==(const MacroProgress&) const = default;
};

}  // namespace server_msg

using ServerMsg = std::variant<server_msg::ScreenStatus, server_msg::Welcome, server_msg::ApprovalPending,
                               server_msg::PairRequired, server_msg::PairOk, server_msg::PairFail, server_msg::Ack,
                               server_msg::Nack, server_msg::Pong, server_msg::Focus, server_msg::Volume,
                               server_msg::Error, server_msg::Apps, server_msg::Clipboard, server_msg::MacroProgress>;

// Writes a server message as compact JSON. Never fails: strings that are not
// valid UTF-8 (text taken from the system may not be) have each bad sequence
// replaced by U+FFFD, so the result is always a valid text message.
std::string write_server_msg(const ServerMsg& msg);

// Appends the same text to `out` (for callers that reuse a buffer).
void append_server_msg(std::string& out, const ServerMsg& msg);

// About the bytes a server message holds while it waits to be sent: its
// text fields (a clipboard's picture, an application list) and a little for
// the rest. Cheap, for weighing queued messages; not the length of its JSON.
size_t server_msg_bytes(const ServerMsg& msg);

// Writes an `AppInfo` as `{"name":...,"bundle":...}` (bundle left out when absent).
std::string write_app_info(const AppInfo& app);

}  // namespace pointwell
