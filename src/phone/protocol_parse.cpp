// Reading client messages: nlohmann/json's SAX reader checks the syntax and
// feeds a flat tape of values; the schema layer below walks the tape.
//
// Two passes keep the rules simple: the tag may come after the fields, so the
// whole object is read first, then the tag is found, then the variant's fields
// are decoded in document order. Syntax errors therefore win over schema
// errors. Only the levels the schema ever looks at are kept on the tape
// (object, `steps`, a step, `mods`, a modifier name); anything nested deeper
// is checked by the reader and dropped without being stored.
#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "phone/protocol.h"

namespace pointwell {
namespace {

// Arrays and objects may nest this deep, no deeper.
constexpr size_t kMaxDepth = 128;
// The deepest level the schema reads: message, steps, step, mods, a mod name.
constexpr size_t kKeptDepth = 5;

enum class NodeType : uint8_t { Null, Bool, Int, Uint, Float, String, Key, Object, Array };

struct Node {
  NodeType type;
  bool boolean = false;
  size_t end = 0;   // offset just past the value's (or key's) last byte
  size_t next = 0;  // containers: index of the first node after their contents
  union {
    int64_t i;
    uint64_t u;
    double d;
    struct {
      size_t off, len;
    } s;
  };
};

// Strings live in one arena so that reading a message allocates little.
struct Tape {
  std::vector<Node> nodes;
  std::string arena;

  void clear() {
    // A huge message should not pin its memory on this thread for ever.
    if (nodes.capacity() > 4096) std::vector<Node>().swap(nodes);
    if (arena.capacity() > 65536) std::string().swap(arena);
    nodes.clear();
    arena.clear();
  }
  std::string_view str(size_t i) const { return {arena.data() + nodes[i].s.off, nodes[i].s.len}; }
  bool is_container(size_t i) const { return nodes[i].type == NodeType::Object || nodes[i].type == NodeType::Array; }
  // Index of the node after value `i` and everything inside it.
  size_t after(size_t i) const { return is_container(i) ? nodes[i].next : i + 1; }
};

// An input iterator over the message that publishes how far the reader has
// got, so that every SAX event can be given a position.
class TrackingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIter(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIter& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIter& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** mark_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Where an error points, as " at line {line} column {column}": `end` is the
// number of bytes read, so the column is that of the last byte read.
std::string position_suffix(std::string_view text, size_t end) {
  end = std::min(end, text.size());
  std::string_view before = text.substr(0, end);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last_lf = before.rfind('\n');
  size_t column = last_lf == std::string_view::npos ? end : end - last_lf - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Text from the input quoted in an error, cut to at most `kErrorTextMax`
// bytes (on a character boundary, "…" marking the cut): errors go back to
// the phone, and a message of 64 KiB must not come back whole in its own
// error.
constexpr size_t kErrorTextMax = 200;
std::string bounded(std::string msg) {
  if (msg.size() <= kErrorTextMax) return msg;
  size_t cut = kErrorTextMax;
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xc0) == 0x80) --cut;
  msg.resize(cut);
  return msg + "\u2026";
}

// The reader's message without its "[json.exception...] parse error at line
// L, column C: " preamble (we give the position our own way).
std::string reader_message(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

// SAX handler that records the kept levels of the document on a `Tape`.
class TapeBuilder {
 public:
  using json = nlohmann::json;

  TapeBuilder(Tape& tape, std::string_view text, const char* const& mark) : tape_(tape), text_(text), mark_(mark) {}

  bool null() {
    scalar(NodeType::Null, offset());
    return !full_;
  }
  bool boolean(bool v) {
    if (scalar(NodeType::Bool, offset())) tape_.nodes.back().boolean = v;
    return !full_;
  }
  bool number_integer(json::number_integer_t v) {
    if (scalar(NodeType::Int, number_end())) tape_.nodes.back().i = v;
    return !full_;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (scalar(NodeType::Uint, number_end())) tape_.nodes.back().u = v;
    return !full_;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (scalar(NodeType::Float, number_end())) tape_.nodes.back().d = v;
    return !full_;
  }
  bool string(json::string_t& v) {
    text_node(NodeType::String, v);
    return !full_;
  }
  bool key(json::string_t& v) {
    text_node(NodeType::Key, v);
    return !full_;
  }
  bool binary(json::binary_t&) { return true; }  // the JSON reader never produces one

  bool start_object(size_t) { return open(NodeType::Object); }
  bool start_array(size_t) { return open(NodeType::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    set_error(reader_message(ex), position);
    return false;
  }

  const std::optional<pointwell::Error>& error() const { return error_; }

 private:
  size_t offset() const { return static_cast<size_t>(mark_ - text_.data()); }
  // The reader looks one byte past a number before it hands it over; in a
  // well-formed document that byte is never part of the number.
  size_t number_end() const {
    size_t end = offset();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return end;
  }
  bool keeping() const { return depth_ < kKeptDepth; }
  // Whether the tape may take one more node. A message of a few kilobytes
  // could otherwise make the tape many times its own size.
  bool room() {
    if (tape_.nodes.size() < kMaxValues) return true;
    if (!full_) set_error("too many values (at most " + std::to_string(kMaxValues) + ")", offset());
    full_ = true;
    return false;
  }

  bool scalar(NodeType type, size_t end) {
    if (!keeping() || !room()) return false;
    Node& n = tape_.nodes.emplace_back();
    n.type = type;
    n.end = end;
    n.u = 0;
    return true;
  }
  void text_node(NodeType type, const std::string& v) {
    if (!keeping() || !room()) return;
    Node& n = tape_.nodes.emplace_back();
    n.type = type;
    n.end = offset();
    n.s = {tape_.arena.size(), v.size()};
    tape_.arena.append(v);
  }
  bool open(NodeType type) {
    if (depth_ == kMaxDepth) {
      set_error("recursion limit exceeded", offset());
      return false;
    }
    if (keeping()) {
      if (!room()) return false;
      open_[depth_] = tape_.nodes.size();
      Node& n = tape_.nodes.emplace_back();
      n.type = type;
      n.u = 0;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (keeping()) {
      Node& n = tape_.nodes[open_[depth_]];
      n.end = offset();
      n.next = tape_.nodes.size();
    }
    return true;
  }
  void set_error(std::string msg, size_t position) {
    if (!error_) error_.emplace(bounded(msg) + position_suffix(text_, position));
  }

  Tape& tape_;
  std::string_view text_;
  const char* const& mark_;
  size_t depth_ = 0;
  bool full_ = false;
  std::array<size_t, kKeptDepth> open_{};
  std::optional<pointwell::Error> error_;
};

// ---------------------------------------------------------------------------
// Schema layer.

// In the order of the `ClientMsg` and `MacroStep` alternatives, `Btn` and `Dir` values.
constexpr std::array<std::string_view, 17> kClientTags = {
    "hello",    "pair_request",   "screen_watch", "click",     "button",    "move_abs",
    "key_text", "key_combo",      "media",        "power",     "ping",      "clip_get",
    "clip_set", "clip_set_image", "clip_watch",   "apps_list", "macro_run",
};
constexpr std::array<std::string_view, 7> kStepKinds = {"shortcut", "text", "delay", "url", "app", "media", "shell"};
constexpr std::array<std::string_view, 3> kBtnNames = {"l", "m", "r"};
constexpr std::array<std::string_view, 2> kDirNames = {"down", "up"};

// "`a`, `b`, `c`": the list quoted by "unknown variant".
template <size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

const std::string& one_of_tags() {
  static const std::string s = "one of " + quoted_list(kClientTags);
  return s;
}
const std::string& one_of_kinds() {
  static const std::string s = "one of " + quoted_list(kStepKinds);
  return s;
}
const std::string& one_of_btns() {
  static const std::string s = "one of " + quoted_list(kBtnNames);
  return s;
}
const std::string& one_of_dirs() {
  static const std::string s = "one of " + quoted_list(kDirNames);
  return s;
}

std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A field of the variant being decoded, bound to where its value goes.
// `required` applies to plain fields; an `std::optional` field is always
// optional, and a plain field that is not required keeps its preset default.
template <class T>
struct Field {
  std::string_view name;
  T* out;
  bool required;
};
template <class T>
Field<T> req(std::string_view name, T& out) {
  return {name, &out, true};
}
template <class T>
Field<T> opt(std::string_view name, T& out) {
  return {name, &out, false};
}

// Decodes the tape. Each step returns false after recording the error, so
// the common path builds no error values at all.
class Decoder {
 public:
  Decoder(const Tape& tape, std::string_view text) : t_(tape), text_(text) {}

  Result<ClientMsg> message() {
    ClientMsg out;
    if (!client_msg(out)) return std::move(*error_);
    return out;
  }

 private:
  bool client_msg(ClientMsg& out) {
    if (t_.nodes[0].type != NodeType::Object) return invalid_type(0, "an object");
    size_t tag = 0;
    if (!find_tag(0, "t", kClientTags, one_of_tags(), tag)) return false;
    switch (tag) {
      case 0: {
        auto& m = out.emplace<client::Hello>();
        return fields(0, "t", req("proto", m.proto), req("device_id", m.device_id), req("device_name", m.device_name),
                      opt("token", m.token));
      }
      case 1: {
        auto& m = out.emplace<client::PairRequest>();
        return fields(0, "t", req("pin", m.pin), req("device_id", m.device_id), req("device_name", m.device_name));
      }
      case 2: {
        auto& m = out.emplace<client::ScreenWatch>();
        return fields(0, "t", req("on", m.on), opt("max_width", m.max_width), opt("fps", m.fps), opt("tiles", m.tiles));
      }
      case 3: {
        auto& m = out.emplace<client::Click>();
        return fields(0, "t", req("btn", m.btn), opt("id", m.id));
      }
      case 4: {
        auto& m = out.emplace<client::Button>();
        return fields(0, "t", req("btn", m.btn), req("dir", m.dir), opt("id", m.id));
      }
      case 5: {
        auto& m = out.emplace<client::MoveAbs>();
        return fields(0, "t", req("x", m.x), req("y", m.y), opt("id", m.id));
      }
      case 6: {
        auto& m = out.emplace<client::KeyText>();
        if (!fields(0, "t", req("text", m.text), opt("id", m.id))) return false;
        // Typing is slow (a character may need a keyboard mapping of its
        // own): a message must not hold the keyboard for minutes.
        const size_t chars = count_chars(m.text);
        if (chars > kMaxKeyTextChars)
          return fail(0, "invalid length: " + std::to_string(chars) + " characters of text, expected at most " +
                             std::to_string(kMaxKeyTextChars));
        return true;
      }
      case 7: {
        auto& m = out.emplace<client::KeyCombo>();
        return fields(0, "t", req("mods", m.mods), req("key", m.key), opt("id", m.id));
      }
      case 8: {
        auto& m = out.emplace<client::Media>();
        return fields(0, "t", req("act", m.act), opt("value", m.value), opt("id", m.id));
      }
      case 9: {
        auto& m = out.emplace<client::Power>();
        return fields(0, "t", req("act", m.act), opt("id", m.id));
      }
      case 10: return fields(0, "t", req("id", out.emplace<client::Ping>().id));
      case 11: return fields(0, "t", req("id", out.emplace<client::ClipGet>().id));
      case 12: {
        auto& m = out.emplace<client::ClipSet>();
        return fields(0, "t", req("text", m.text), req("id", m.id));
      }
      case 13: {
        auto& m = out.emplace<client::ClipSetImage>();
        return fields(0, "t", req("png_base64", m.png_base64), req("id", m.id));
      }
      case 14: {
        auto& m = out.emplace<client::ClipWatch>();
        return fields(0, "t", req("on", m.on), req("id", m.id));
      }
      case 15: return fields(0, "t", req("id", out.emplace<client::AppsList>().id));
      default: {
        auto& m = out.emplace<client::MacroRun>();
        return fields(0, "t", req("id", m.id), opt("name", m.name), req("steps", m.steps));
      }
    }
  }

  bool macro_step(size_t obj, MacroStep& out) {
    if (t_.nodes[obj].type != NodeType::Object) return invalid_type(obj, "an object");
    size_t kind = 0;
    if (!find_tag(obj, "k", kStepKinds, one_of_kinds(), kind)) return false;
    switch (kind) {
      case 0: {
        auto& m = out.emplace<step::Shortcut>();
        return fields(obj, "k", req("key", m.key), opt("mods", m.mods));
      }
      case 1: return fields(obj, "k", req("text", out.emplace<step::Text>().text));
      case 2: return fields(obj, "k", req("ms", out.emplace<step::Delay>().ms));
      case 3: return fields(obj, "k", req("url", out.emplace<step::Url>().url));
      case 4: return fields(obj, "k", req("app", out.emplace<step::App>().app));
      case 5: {
        auto& m = out.emplace<step::Media>();
        return fields(obj, "k", req("act", m.act), opt("value", m.value));
      }
      default: return fields(obj, "k", req("cmd", out.emplace<step::Shell>().cmd));
    }
  }

  // Calls `fn(key, value)` for each member of object `obj` until it fails.
  template <class Fn>
  bool each_member(size_t obj, Fn&& fn) const {
    for (size_t k = obj + 1; k < t_.nodes[obj].next; k = t_.after(k + 1)) {
      if (!fn(k, k + 1)) return false;
    }
    return true;
  }

  // Finds the tag member of `obj`; `index` is its value's place in `names`.
  template <size_t N>
  bool find_tag(size_t obj, std::string_view tag, const std::array<std::string_view, N>& names,
                const std::string& expected, size_t& index) {
    bool found = false;
    bool ok = each_member(obj, [&](size_t k, size_t v) {
      if (t_.str(k) != tag) return true;
      if (found) return duplicate(k, tag);
      found = true;
      return name_of(v, names, expected, index);
    });
    if (ok && !found) return missing(obj, tag);
    return ok;
  }

  // Decodes the members of `obj` named by `fs` in document order, skipping the
  // tag and any other member, then checks that the required ones were there.
  template <class... T>
  bool fields(size_t obj, std::string_view tag, Field<T>... fs) {
    std::array<bool, sizeof...(T)> seen{};
    bool ok = each_member(obj, [&](size_t k, size_t v) {
      std::string_view key = t_.str(k);
      if (key == tag) return true;
      bool good = true;
      size_t i = 0;
      (void)((key == fs.name ? (good = take(k, v, seen[i], fs), true) : (++i, false)) || ...);
      return good;
    });
    size_t i = 0;
    ((ok = ok && (seen[i] || !fs.required || missing(obj, fs.name)), ++i), ...);
    return ok;
  }

  template <class T>
  bool take(size_t k, size_t v, bool& seen, const Field<T>& f) {
    if (seen) return duplicate(k, f.name);
    seen = true;
    return decode(v, *f.out);
  }

  template <class T>
  bool decode(size_t v, std::optional<T>& out) {
    if (t_.nodes[v].type == NodeType::Null) {
      out.reset();
      return true;
    }
    return decode(v, out.emplace());
  }

  bool decode(size_t v, std::string& out) {
    if (t_.nodes[v].type != NodeType::String) return invalid_type(v, "a string");
    out = t_.str(v);
    return true;
  }

  bool decode(size_t v, bool& out) {
    if (t_.nodes[v].type != NodeType::Bool) return invalid_type(v, "a boolean");
    out = t_.nodes[v].boolean;
    return true;
  }

  bool decode(size_t v, double& out) {
    const Node& n = t_.nodes[v];
    switch (n.type) {
      case NodeType::Float: out = n.d; return true;
      case NodeType::Uint: out = static_cast<double>(n.u); return true;
      case NodeType::Int: out = static_cast<double>(n.i); return true;
      default: return invalid_type(v, "a number");
    }
  }

  // Integers: the reader gives non-negative ones as Uint and negative ones as Int.
  template <class Int>
  bool decode_integer(size_t v, Int& out, const char* expected) {
    const Node& n = t_.nodes[v];
    if (n.type != NodeType::Uint && n.type != NodeType::Int) return invalid_type(v, expected);
    bool fits = n.type == NodeType::Uint ? std::in_range<Int>(n.u) : std::in_range<Int>(n.i);
    if (!fits) return fail(v, "invalid value: " + describe(v) + ", expected " + expected);
    out = n.type == NodeType::Uint ? static_cast<Int>(n.u) : static_cast<Int>(n.i);
    return true;
  }
  bool decode(size_t v, uint32_t& out) { return decode_integer(v, out, "u32"); }
  bool decode(size_t v, uint64_t& out) { return decode_integer(v, out, "u64"); }
  bool decode(size_t v, int64_t& out) { return decode_integer(v, out, "i64"); }

  bool decode(size_t v, Btn& out) {
    size_t i = 0;
    if (!name_of(v, kBtnNames, one_of_btns(), i)) return false;
    out = static_cast<Btn>(i);
    return true;
  }
  bool decode(size_t v, Dir& out) {
    size_t i = 0;
    if (!name_of(v, kDirNames, one_of_dirs(), i)) return false;
    out = static_cast<Dir>(i);
    return true;
  }
  // A string that must be one of `names`; `index` is its place there.
  template <size_t N>
  bool name_of(size_t v, const std::array<std::string_view, N>& names, const std::string& expected, size_t& index) {
    if (t_.nodes[v].type != NodeType::String) return invalid_type(v, expected);
    auto it = std::find(names.begin(), names.end(), t_.str(v));
    if (it == names.end()) return unknown_variant(v, expected);
    index = static_cast<size_t>(it - names.begin());
    return true;
  }

  bool decode(size_t v, std::vector<std::string>& out) {
    if (t_.nodes[v].type != NodeType::Array) return invalid_type(v, "a list of strings");
    out.clear();
    for (size_t e = v + 1; e < t_.nodes[v].next; e = t_.after(e)) {
      if (t_.nodes[e].type != NodeType::String) return invalid_type(e, "a string");
      out.emplace_back(t_.str(e));
    }
    return true;
  }

  bool decode(size_t v, std::vector<MacroStep>& out) {
    if (t_.nodes[v].type != NodeType::Array) return invalid_type(v, "a list of macro steps");
    size_t count = 0;
    for (size_t e = v + 1; e < t_.nodes[v].next; e = t_.after(e)) ++count;
    if (count > kMaxMacroSteps)
      return fail(
          v, "invalid length: " + std::to_string(count) + " steps, expected at most " + std::to_string(kMaxMacroSteps));
    out.clear();
    for (size_t e = v + 1; e < t_.nodes[v].next; e = t_.after(e)) {
      if (!macro_step(e, out.emplace_back())) return false;
    }
    return true;
  }

  // What a value is, in "invalid type" messages.
  std::string describe(size_t v) const {
    const Node& n = t_.nodes[v];
    switch (n.type) {
      case NodeType::Null: return "null";
      case NodeType::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
      case NodeType::Int: return "integer `" + std::to_string(n.i) + "`";
      case NodeType::Uint: return "integer `" + std::to_string(n.u) + "`";
      case NodeType::Float: return "floating point `" + float_text(n.d) + "`";
      case NodeType::String:
      case NodeType::Key: return "string \"" + bounded(std::string(t_.str(v))) + "\"";
      case NodeType::Object: return "object";
      case NodeType::Array: return "array";
    }
    return "value";
  }

  // Records an error at the end of `node`; returns false for the caller to pass on.
  bool fail(size_t node, const std::string& msg) {
    if (!error_) error_.emplace(msg + position_suffix(text_, t_.nodes[node].end));
    return false;
  }
  bool invalid_type(size_t v, const std::string& expected) {
    return fail(v, "invalid type: " + describe(v) + ", expected " + expected);
  }
  bool unknown_variant(size_t v, const std::string& expected) {
    return fail(v, "unknown variant `" + bounded(std::string(t_.str(v))) + "`, expected " + expected);
  }
  bool duplicate(size_t k, std::string_view name) { return fail(k, "duplicate field `" + std::string(name) + "`"); }
  bool missing(size_t obj, std::string_view name) { return fail(obj, "missing field `" + std::string(name) + "`"); }

  const Tape& t_;
  std::string_view text_;
  std::optional<pointwell::Error> error_;
};

}  // namespace

Result<ClientMsg> parse_client_msg(std::string_view text) {
  // The reader would skip a byte order mark; only whitespace may precede the object.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return pointwell::Error(
        "syntax error while parsing value - unexpected byte order mark; expected '[', '{', or a literal" +
        position_suffix(text, 1));
  }

  thread_local Tape tape;
  tape.clear();
  // Afterwards too: a picture's tape is not kept until this thread's next message.
  struct Release {
    Tape& t;
    ~Release() { t.clear(); }
  } release{tape};
  const char* mark = text.data();
  TapeBuilder builder(tape, text, mark);
  bool ok = nlohmann::json::sax_parse(TrackingIter(text.data(), &mark), TrackingIter(text.data() + text.size(), &mark),
                                      &builder);
  if (builder.error()) return *builder.error();
  // Every refusal comes with an error; this only guards against a reader that stops without one.
  if (!ok) return pointwell::Error("syntax error" + position_suffix(text, static_cast<size_t>(mark - text.data())));
  return Decoder(tape, text).message();
}

std::optional<std::string_view> peek_message_kind(std::string_view text) {
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // A string without escapes, as it stands between its quotes.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t start = ++i;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') return std::nullopt;
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    return text.substr(start, i++ - start);
  };
  // Skips one value of any kind; only brackets and strings matter here.
  auto skip_value = [&]() -> bool {
    size_t depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (i >= text.size()) return false;
        ++i;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;
        --depth;
        ++i;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++i;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return false;
  };
  ws();
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  while (true) {
    ws();
    auto key = plain_string();
    if (!key) return std::nullopt;
    ws();
    if (i >= text.size() || text[i++] != ':') return std::nullopt;
    ws();
    if (*key == "t") return plain_string();
    if (!skip_value()) return std::nullopt;
    ws();
    if (i >= text.size() || text[i++] != ',') return std::nullopt;
  }
}

std::vector<PointerRecord> split_pointer(std::span<const uint8_t> bytes) {
  std::vector<PointerRecord> out;
  out.reserve(bytes.size() / 5);
  for_each_pointer_record(bytes, [&](const PointerRecord& r) { out.push_back(r); });
  return out;
}

}  // namespace pointwell
