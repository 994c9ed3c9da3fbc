/*
 * Loads, checks and saves the JSON configuration, and manages the list of trusted phones in it.
 * Loading picks a path, reads the file with limits on size and nesting, and parses it field by
 * field into a `Config`; if there is no file it makes one with a new identity and saves it.
 * Trusting or forgetting a phone edits the list in memory first and then rewrites the whole file.
 * Nothing here locks, so the caller must keep other threads off the same `Config` during a call.
 * The last part works out a display name for a new configuration.
 */
#include "pairing/config.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

namespace pointwell {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The logger is fetched on first use, not during static initialisation, and later calls reuse it.
logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::config");
  return logger;
}

// Names a JSON value's type, with its value for scalars, for use in error texts. Arrays and
// objects are named by kind alone, which keeps messages short.
std::string describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case ojson::value_t::number_float: return "floating point `" + v.dump() + "`";
    case ojson::value_t::string: return "string " + v.dump();
    case ojson::value_t::array: return "sequence";
    default: return "map";
  }
}

// A port written as "80" in quotes gives: invalid type: string "80", expected u16.
Error invalid_type(const ojson& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Looks up a required member of `obj`.
Result<const ojson*> required(const ojson& obj, const char* key) {
  // The pointer returned refers into `obj` and is valid only while `obj` lives unchanged.
  auto it = obj.find(key);
  if (it == obj.end()) return Error(std::string("missing field `") + key + "`");
  return &*it;
}

Result<std::string> required_string(const ojson& obj, const char* key) {
  auto v = required(obj, key);
  PW_TRY(v);
  if (!(*v)->is_string()) return invalid_type(**v, "a string");
  return (*v)->get<std::string>();
}

// Tells a wrong kind of value from a number out of range. For a port, 1978 is returned, 70000 and
// -1 are an "invalid value", and 1.5 or a string is an "invalid type". The parser stores
// non-negative integers as unsigned, so a negative one fails the first test but passes the second.
Result<uint64_t> required_unsigned(const ojson& obj, const char* key, uint64_t max, std::string_view type) {
  auto v = required(obj, key);
  PW_TRY(v);
  const ojson& j = **v;
  if (j.is_number_unsigned()) {
    uint64_t n = j.get<uint64_t>();
    if (n <= max) return n;
  } else if (!j.is_number_integer()) {
    return invalid_type(j, type);
  }
  return Error("invalid value: " + describe(j) + ", expected " + std::string(type));
}

// All four members are required and the first bad one decides the error. The hash is checked only
// for being a string, so a malformed one loads but matches no token.
Result<TrustedDevice> parse_device(const ojson& j) {
  if (!j.is_object()) return invalid_type(j, "struct TrustedDevice");
  TrustedDevice d;
  auto id = required_string(j, "device_id");
  PW_TRY(id);
  auto name = required_string(j, "name");
  PW_TRY(name);
  auto hash = required_string(j, "token_hash");
  PW_TRY(hash);
  auto added = required_unsigned(j, "added_unix", UINT64_MAX, "u64");
  PW_TRY(added);
  return TrustedDevice{std::move(*id), std::move(*name), std::move(*hash), *added};
}

// A configuration is a few kilobytes; anything near this is not one.
constexpr size_t kMaxFileSize = 16u << 20;
// The file nests three levels; deeper text is refused before it is parsed.
constexpr size_t kMaxDepth = 64;

// Reads a regular file of at most `kMaxFileSize` bytes. A directory, a FIFO
// or a device is refused without waiting on it.
Result<std::string> read_file(const fs::path& path) {
  // `O_NONBLOCK` lets the open return at once on a FIFO without a writer, `O_NOCTTY` keeps a
  // terminal from becoming the controlling one, and `O_CLOEXEC` keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno_error(errno);
  // Closes the descriptor on each return below. The error value is built from `errno` before this
  // destructor runs, so `close` cannot disturb it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  // Opening a directory for reading succeeds, so it has to be refused here, after the open.
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return Error("larger than 16 MiB");
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since `fstat` gave its size.
    if (text.size() > kMaxFileSize) return Error("larger than 16 MiB");
  }
  return text;
}

// Whether arrays and objects in `text` nest deeper than `kMaxDepth` (strings
// skipped). Checked before parsing, which would otherwise follow any depth.
bool nests_too_deep(std::string_view text) {
  // Only depth is counted. Whether brackets match is left to the parser, so "[}" passes here and
  // fails there. 64 open brackets are accepted, and the 65th returns true.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The `depth > 0` test above keeps a stray closing bracket from wrapping the unsigned
      // counter round to a huge value.
      --depth;
    }
  }
  return false;
}

// The file a configuration path stands for: a symbolic link (dotfiles kept
// elsewhere) is followed to its target, so that saving replaces the target
// and keeps the link. Fails on a loop of links.
Result<fs::path> link_target(const fs::path& path) {
  // A path that does not exist is not a link and is returned as it is, so a first save works, also
  // through a link whose target is missing. Up to 39 links in a row are followed; at 40 the chain
  // is taken for a loop.
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return system_error(ec).context("following the link " + target.string());
    // A relative link counts from the directory that holds the link, not from the working
    // directory.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return errno_error(ELOOP).context("following the link " + path.string());
}

// The `error_code` overload does not throw; a lookup that fails counts as no file.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Unknown keys are ignored, and they are lost at the next save because `to_json` writes just the
// known ones. `path` must be set by the caller before saving.
Result<Config> Config::parse(std::string_view text) {
  if (nests_too_deep(text)) return Error("nested more than " + std::to_string(kMaxDepth) + " levels deep");
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const ojson::exception& e) {
    // A syntax error, or a number too large for any type (out_of_range).
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    // The prefix is cut only when the text starts with it, so a "] " elsewhere in a message stays.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    return Error(what);
  }
  if (!j.is_object()) return invalid_type(j, "struct Config");
  Config c;
  auto id = required_string(j, "server_id");
  PW_TRY(id);
  auto name = required_string(j, "name");
  PW_TRY(name);
  auto port = required_unsigned(j, "port", 65535, "u16");
  PW_TRY(port);
  c.server_id = std::move(*id);
  c.name = std::move(*name);
  c.port = static_cast<uint16_t>(*port);
  // A missing list means no phones. One bad entry rejects the whole file, rather than dropping
  // that phone silently at the next save.
  if (auto it = j.find("trusted"); it != j.end()) {
    if (!it->is_array()) return invalid_type(*it, "a sequence");
    for (const auto& entry : *it) {
      auto d = parse_device(entry);
      PW_TRY(d);
      c.trusted.push_back(std::move(*d));
    }
  }
  // Only a convenience: a token that is not a string is as none.
  if (auto it = j.find("portal_restore_token"); it != j.end() && it->is_string())
    c.portal_restore_token = it->get<std::string>();
  return c;
}

// `ordered_json` keeps keys in the order they are inserted, so the order of these assignments is
// the order in the file.
std::string Config::to_json() const {
  ojson j = ojson::object();
  j["server_id"] = server_id;
  j["name"] = name;
  j["port"] = port;
  ojson list = ojson::array();
  for (const auto& d : trusted) {
    ojson e = ojson::object();
    e["device_id"] = d.device_id;
    e["name"] = d.name;
    e["token_hash"] = d.token_hash;
    e["added_unix"] = d.added_unix;
    list.push_back(std::move(e));
  }
  j["trusted"] = std::move(list);
  if (!portal_restore_token.empty()) j["portal_restore_token"] = portal_restore_token;
  // Bytes that are not UTF-8, for example in a phone's name, become U+FFFD; the default handler
  // would throw here.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Status Config::save() const {
  // A bare file name has no parent, and there is no directory to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return system_error(ec).context("creating " + path.parent_path().string());
  }
  // The temporary file is written beside the real file, so the rename
  // stays on one file system and replaces it at once.
  auto target = link_target(path);
  PW_TRY(target);
  fs::path tmp = *target;
  // "config.json" becomes "config.json.tmp": the old extension is replaced, not added to.
  tmp.replace_extension("json.tmp");
  // Only this user may read it: it may hold the portal's restore token.
  return replace_file(*target, tmp, to_json(), 0600);
}

Result<Config> Config::load_or_create(const std::optional<fs::path>& path) {
  // The user's directory is looked up only when no path is given, so an explicit path works
  // without `HOME`.
  return load_or_create_in(path, path ? fs::path() : user_config_dir());
}

Result<Config> Config::load_or_create_in(const std::optional<fs::path>& explicit_path, const fs::path& config_dir) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    if (config_dir.empty()) return Error("no config directory on this platform");
    path = config_dir / "Pointwell" / "config.json";
    fs::path old_path = config_dir / "Tapdesk" / "config.json";
    // The old location counts only while the new file is absent. Once the migrated copy is saved,
    // this test fails on later starts. The old file itself is left where it is.
    if (!file_exists(path) && file_exists(old_path)) {
      auto text = read_file(old_path);
      if (text.ok()) {
        auto old = parse(*text);
        if (old.ok()) {
          // `parse` leaves the path empty, so it must be set before `save`. If that save fails,
          // loading fails too. An old file that cannot be read or parsed falls through to a new
          // configuration instead.
          old->path = path;
          PW_TRY(old->save());
          log()->info("migrated config from {} devices={}", old_path.string(), old->trusted.size());
          return std::move(old).value();
        }
      }
    }
  }

  if (file_exists(path)) {
    auto text = read_file(path);
    // Returns the error instead of going on to the creation below, which would overwrite the
    // identity and the trusted phones.
    if (!text.ok()) return std::move(text).error().context("reading " + path.string());
    auto c = parse(*text);
    if (!c.ok()) return std::move(c).error().context("parsing " + path.string());
    c->path = path;
    return c;
  }

  Config c;
  c.server_id = uuid_v4();
  c.name = computer_name();
  c.port = 1978;
  c.path = path;
  PW_TRY(c.save());
  return c;
}

// Id and digest must match in the same entry; a valid token sent with another phone's id is
// refused.
bool Config::is_trusted(std::string_view device_id, std::string_view token) const {
  if (trusted.empty()) return false;
  const std::string digest = hash_token(token);
  for (const auto& d : trusted)
    if (d.device_id == device_id && d.token_hash == digest) return true;
  return false;
}

// The token is returned only after a successful save and cannot be recovered later, since only its
// digest is kept. Neither argument may point into `trusted`, which is changed before they are
// copied.
Result<std::string> Config::trust_device(std::string_view device_id, std::string_view name) {
  std::string token = new_token();
  std::erase_if(trusted, [&](const TrustedDevice& d) { return d.device_id == device_id; });
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  trusted.push_back(TrustedDevice{std::string(device_id), std::string(name), hash_token(token),
                                  secs > 0 ? static_cast<uint64_t>(secs) : 0});
  PW_TRY(save());
  return token;
}

// Ids are searched completely before names. If one phone is named "x" and a later one has the id
// "x", the later one is removed.
Result<std::optional<TrustedDevice>> Config::forget_device(std::string_view key) {
  auto it = std::find_if(trusted.begin(), trusted.end(), [&](const auto& d) { return d.device_id == key; });
  if (it == trusted.end())
    it = std::find_if(trusted.begin(), trusted.end(), [&](const auto& d) { return d.name == key; });
  if (it == trusted.end()) return std::optional<TrustedDevice>();
  TrustedDevice removed = std::move(*it);
  trusted.erase(it);
  PW_TRY(save());
  return std::optional<TrustedDevice>(std::move(removed));
}

std::string hash_token(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  // `len` is set by the digest call: 32 bytes for SHA-256, hence 64 characters.
  return to_hex({digest, len});
}

std::string new_token() {
  uint8_t bytes[32];
  random_bytes(bytes);
  return to_hex(bytes);
}

fs::path user_config_dir() {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (home && *home) return fs::path(home) / "Library" / "Application Support";
  return {};
#else
  // A relative `XDG_CONFIG_HOME` is ignored and the search goes on to `HOME`. An empty result
  // makes `load_or_create_in` fail with its "no config directory" error.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (home && *home) return fs::path(home) / ".config";
  return {};
#endif
}

namespace {

// Turns bytes from the system into valid UTF-8, replacing bad sequences.
std::string trim(std::string s) {
  // Takes `unsigned char` because `isspace` is undefined for negative values, which bytes above
  // 127 are where `char` is signed.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Gives nothing when the system has no such name, and `choose_computer_name` then falls back to
// the host name.
std::optional<std::string> pretty_name() {
#ifdef __APPLE__
  auto out = run_capture({"scutil", "--get", "ComputerName"}, {.timeout = std::chrono::seconds(5)});
  if (!out.ok() || !out->success()) return std::nullopt;
  return trim(lossy_utf8(out->out));
#else
  // systemd keeps the name people see in /etc/machine-info.
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string v = line.substr(16);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
      std::string unescaped;
      for (size_t i = 0; i < v.size(); ++i) {
        // Drops the backslash and keeps the character after it; a backslash at the very end is
        // kept.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        unescaped.push_back(v[i]);
      }
      v = unescaped;
    }
    return trim(lossy_utf8(v));
  }
  return std::nullopt;
#endif
}

}  // namespace

std::string choose_computer_name(const std::optional<std::string>& pretty, const std::optional<std::string>& host) {
  if (pretty && !pretty->empty()) return *pretty;
  if (!host) return "My Computer";
  std::string name = *host;
  constexpr std::string_view suffix = ".local";
  // Loops because the suffix can repeat: "mac.local.local" becomes "mac".
  while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

std::string computer_name() {
  std::optional<std::string> host;
  char buf[256] = {};
  // The size passed leaves the last zero byte of `buf` untouched, so the name is terminated even
  // if it was cut off.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = lossy_utf8(buf);
  return choose_computer_name(pretty_name(), host);
}

}  // namespace pointwell
