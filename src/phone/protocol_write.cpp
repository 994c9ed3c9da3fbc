// Writing server messages as compact JSON.
//
// Written by hand rather than through a JSON value: the member order is part
// of the format (tag first, then the fields in table order), and building a
// tree per message would cost more than the message itself.
#include <charconv>
#include <type_traits>

#include "base/text.h"
#include "phone/protocol.h"

namespace pointwell {
namespace {

// Appends `s` as a JSON string: `"` and `\` escaped, U+0008, U+0009, U+000A,
// U+000C and U+000D by their short escapes, other control characters as
// lower-case `\u00xx`; everything else, `/` and non-ASCII included, as itself.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;  // start of the bytes still to be copied as they are
  while (p != end) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      size_t bad = 0;
      if (size_t n = utf8_sequence(p, end, bad)) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      out.append("\xEF\xBF\xBD");  // U+FFFD
      p += bad;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

// Builds one object: `{"t":"tag"` on construction, one `,"name":value` per
// member, `}` on `close()`.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, std::string_view tag) : out_(out) {
    out_.append("{\"t\":\"");
    out_.append(tag);
    out_.push_back('"');
  }
  // An object without a tag member (`AppInfo`).
  explicit ObjectWriter(std::string& out) : out_(out), first_(true) { out_.push_back('{'); }

  void close() { out_.push_back('}'); }

  void member(std::string_view name, std::string_view v) {
    key(name);
    append_string(out_, v);
  }
  void member(std::string_view name, const std::string& v) { member(name, std::string_view(v)); }
  void member(std::string_view name, const char* v) { member(name, std::string_view(v)); }
  void member(std::string_view name, bool v) {
    key(name);
    out_.append(v ? "true" : "false");
  }
  template <class Int>
    requires std::is_integral_v<Int>
  void member(std::string_view name, Int v) {
    key(name);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }
  void member(std::string_view name, const std::vector<std::string>& list) {
    key(name);
    out_.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      append_string(out_, list[i]);
    }
    out_.push_back(']');
  }
  void member(std::string_view name, const std::vector<AppInfo>& apps);

  // Omitted when absent.
  template <class T>
  void omit_absent(std::string_view name, const std::optional<T>& v) {
    if (v) member(name, *v);
  }
  // `null` when absent.
  template <class T>
  void null_absent(std::string_view name, const std::optional<T>& v) {
    if (v) {
      member(name, *v);
    } else {
      key(name);
      out_.append("null");
    }
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }

  std::string& out_;
  bool first_ = false;
};

void append_app_info(std::string& out, const AppInfo& app) {
  ObjectWriter w(out);
  w.member("name", app.name);
  w.omit_absent("bundle", app.bundle);
  w.close();
}

void ObjectWriter::member(std::string_view name, const std::vector<AppInfo>& apps) {
  key(name);
  out_.push_back('[');
  for (size_t i = 0; i < apps.size(); ++i) {
    if (i) out_.push_back(',');
    append_app_info(out_, apps[i]);
  }
  out_.push_back(']');
}

using namespace server_msg;

void write_fields(ObjectWriter& w, const ScreenStatus& m) {
  w.member("available", m.available);
  w.omit_absent("reason", m.reason);
  w.omit_absent("width", m.width);
  w.omit_absent("height", m.height);
}
void write_fields(ObjectWriter& w, const Welcome& m) {
  w.member("server_id", m.server_id);
  w.member("server_name", m.server_name);
  w.member("os", m.os);
  if (!m.desktop.empty()) w.member("desktop", m.desktop);
  w.member("ver", m.ver);
  w.null_absent("focused_app", m.focused_app);
  w.omit_absent("focused_bundle", m.focused_bundle);
  w.null_absent("volume", m.volume);
  w.member("caps", m.caps);
  w.null_absent("mac", m.mac);
  w.omit_absent("input_warning", m.input_warning);
}
void write_fields(ObjectWriter& w, const ApprovalPending& m) { w.member("server_name", m.server_name); }
void write_fields(ObjectWriter& w, const PairRequired& m) { w.member("server_id", m.server_id); }
void write_fields(ObjectWriter& w, const PairOk& m) { w.member("token", m.token); }
void write_fields(ObjectWriter& w, const PairFail& m) {
  w.member("reason", m.reason);
  w.member("attempts_left", static_cast<unsigned>(m.attempts_left));
}
void write_fields(ObjectWriter& w, const Ack& m) { w.member("id", m.id); }
void write_fields(ObjectWriter& w, const Nack& m) {
  w.member("id", m.id);
  w.member("code", m.code);
  w.member("msg", m.msg);
}
void write_fields(ObjectWriter& w, const Pong& m) { w.member("id", m.id); }
void write_fields(ObjectWriter& w, const Focus& m) {
  w.member("app", m.app);
  w.omit_absent("bundle", m.bundle);
}
void write_fields(ObjectWriter& w, const Volume& m) { w.member("value", m.value); }
void write_fields(ObjectWriter& w, const server_msg::Error& m) {
  w.member("code", m.code);
  w.member("msg", m.msg);
}
void write_fields(ObjectWriter& w, const Apps& m) { w.member("apps", m.apps); }
void write_fields(ObjectWriter& w, const Clipboard& m) {
  w.omit_absent("text", m.text);
  w.omit_absent("png_base64", m.png_base64);
  w.member("concealed", m.concealed);
}
void write_fields(ObjectWriter& w, const MacroProgress& m) {
  w.member("id", m.id);
  w.member("step", m.step);
  w.member("total", m.total);
  w.member("state", m.state);
}

// The "t" value of each `ServerMsg` alternative, in order.
constexpr std::string_view kServerTags[] = {
    "screen_status", "welcome", "approval_pending", "pair_required", "pair_ok", "pair_fail", "ack",           "nack",
    "pong",          "focus",   "volume",           "error",         "apps",    "clipboard", "macro_progress"};
static_assert(std::size(kServerTags) == std::variant_size_v<ServerMsg>);

}  // namespace

void append_server_msg(std::string& out, const ServerMsg& msg) {
  ObjectWriter w(out, kServerTags[msg.index()]);
  std::visit([&](const auto& m) { write_fields(w, m); }, msg);
  w.close();
}

std::string write_server_msg(const ServerMsg& msg) {
  std::string out;
  out.reserve(64);
  append_server_msg(out, msg);
  return out;
}

std::string write_app_info(const AppInfo& app) {
  std::string out;
  append_app_info(out, app);
  return out;
}

size_t server_msg_bytes(const ServerMsg& msg) {
  constexpr size_t kSmall = 128;
  if (const auto* clip = std::get_if<server_msg::Clipboard>(&msg))
    return kSmall + (clip->text ? clip->text->size() : 0) + (clip->png_base64 ? clip->png_base64->size() : 0);
  if (const auto* apps = std::get_if<server_msg::Apps>(&msg)) {
    size_t n = kSmall;
    for (const auto& a : apps->apps) n += 32 + a.name.size() + (a.bundle ? a.bundle->size() : 0);
    return n;
  }
  if (const auto* w = std::get_if<server_msg::Welcome>(&msg)) {
    size_t n = 4 * kSmall;
    for (const auto& c : w->caps) n += c.size();
    return n;
  }
  return kSmall;
}

}  // namespace pointwell
