/*
 * Pins how a Config is parsed, written back, created on first start, migrated and saved, and how
 * trusting or forgetting a device changes memory and file together. Most tests put files in a
 * TempDir, call one Config entry point, and compare the resulting fields, the exact error text or
 * the bytes left on disk. Reading rules and name choices are tables of cases run in a loop. The
 * tests share one sample text, so its layout is itself part of what they check.
 */
#include "pairing/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell {
namespace {

// The length is compared exactly and upper-case digits fail, so "BA78" is refused where "ba78"
// passes for a length of 4.
bool lower_hex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
bool uuid_v4_text(const std::string& s) {
  // This check has to come first: the indexes and substr offsets below reach up to 24, and substr
  // throws when its start lies past the end of the string.
  if (s.size() != 36) return false;
  // Each hyphen follows a group: 8 digits put the first at index 8, then 4 more digits and one
  // step give 13, 18 and 23.
  for (size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  // The five groups join to 8+4+4+4+12 = 32 characters, so a stray hyphen inside a group is still
  // there and fails the hex check.
  std::string hex = s.substr(0, 8) + s.substr(9, 4) + s.substr(14, 4) + s.substr(19, 4) + s.substr(24);
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
  // top two bits must be 10 in binary, which leaves only 8, 9, a and b.
  return lower_hex(hex, 32) && s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Indentation, key order and the missing final line feed all matter, because tests compare this
// text byte for byte with to_json() and with saved files. The escaped quotes and the raw "é" check
// that writing escapes the former and leaves the latter as UTF-8. The token_hash is what
// hash_token("abc") returns.
const std::string kOnePhone = R"({
  "server_id": "0b9c3f3e-6a51-4c1e-9d0a-3f1f5c2e7a11",
  "name": "Studio \"Mac\" / café",
  "port": 1978,
  "trusted": [
    {
      "device_id": "A1B2-phone",
      "name": "Ana's iPhone",
      "token_hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "added_unix": 1700000000
    }
  ]
})";

TEST(Config, TextRoundTripsByteForByte) {
  auto c = Config::parse(kOnePhone);
  ASSERT_TRUE(c.ok()) << c.error().render();
  EXPECT_EQ(c->name, "Studio \"Mac\" / café");
  ASSERT_EQ(c->trusted.size(), 1u);
  EXPECT_EQ(c->trusted[0].added_unix, 1700000000u);
  EXPECT_EQ(c->to_json(), kOnePhone);

  TempDir dir;
  write_text(dir / "config.json", kOnePhone);
  auto loaded = Config::load_or_create(dir / "config.json");
  ASSERT_TRUE(loaded.ok());
  // Loading left the path in the Config, so save() takes no argument and must write the same bytes
  // over the file just read.
  ASSERT_TRUE(loaded->save().ok());
  EXPECT_EQ(read_text(dir / "config.json"), kOnePhone);

  Config empty = *c;
  empty.trusted.clear();
  // An empty list stays on one line as "[]", and as the last key it is followed directly by the
  // closing brace.
  EXPECT_NE(empty.to_json().find("\"trusted\": []\n}"), std::string::npos) << empty.to_json();
  EXPECT_NE(empty.to_json().back(), '\n');
}

TEST(Config, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
    size_t devices = 0;
  };
  // The numbers sit on the borders of their types: port 65535 loads and 65536 does not, and
  // 18446744073709551615 is 2^64-1, the largest value 64 unsigned bits hold.
  const Case cases[] = {
      {R"({"server_id":"s","name":"n","port":1})", nullptr},  // "trusted" may be absent
      {R"({"port":1,"extra":[1,{"x":null}],"name":"n","server_id":"s","trusted":[]})", nullptr},  // unknown keys
      {R"({"server_id":"s","name":"n","port":65535,"trusted":[{"device_id":"d","name":"p","token_hash":"h","added_unix":18446744073709551615}]})",
       nullptr, 1},
      {R"({"server_id":"s","name":"n"})", "missing field `port`"},
      {R"({"name":"n","port":1})", "missing field `server_id`"},
      {R"({"server_id":"s","name":"n","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"server_id":"s","name":"n","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"server_id":"s","name":"n","port":"1978"})", "invalid type: string \"1978\", expected u16"},
      {R"({"server_id":5,"name":"n","port":1})", "invalid type: integer `5`, expected a string"},
      // Every key of a trusted entry is required.
      {R"({"server_id":"s","name":"n","port":1,"trusted":[{"device_id":"d","name":"p","token_hash":"h"}]})",
       "missing field `added_unix`"},
      {R"({"server_id":"s","name":"n","port":1,"trusted":null})", "invalid type: null, expected a sequence"},
      {R"([1,2])", "invalid type: sequence, expected struct Config"},
      // A number too large for a double is refused like any error of the
      // text (it used to escape as an exception and end the process).
      {R"({"server_id":"s","name":"n","port":1,"trusted":[{"added_unix":1e400}]})", "number overflow parsing '1e400'"},
      {R"({"server_id":"s","name":"n","port":-1e999})", "number overflow parsing '-1e999'"},
  };
  for (const auto& c : cases) {
    auto r = Config::parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().render();
      EXPECT_EQ(r->trusted.size(), c.devices);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The whole text is compared, without a path in front: parse() sees only text, while
      // load_or_create puts "parsing <path>: " before the same message.
      EXPECT_EQ(r.error().render(), c.error) << c.text;
    }
  }
  // Columns count from 1. The "n" at column 15 could still begin "null", so the error falls on the
  // "o" at column 16.
  auto syntax = Config::parse("{\"server_id\": nope}");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().render().find("line 1, column 16"), std::string::npos) << syntax.error().render();
}

TEST(Config, ThePortalsRestoreTokenIsKeptWhenThereIsOne) {
  // Files written before it load without it, and are written back as they were.
  auto c = Config::parse(kOnePhone);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->portal_restore_token, "");
  // An empty token is left out of the text altogether; writing it as an empty string would break
  // the byte-for-byte round trip of files without one.
  EXPECT_EQ(c->to_json().find("portal_restore_token"), std::string::npos);

  c->portal_restore_token = "3c5e8f9a-restore";
  auto again = Config::parse(c->to_json());
  ASSERT_TRUE(again.ok()) << again.error().render();
  EXPECT_EQ(again->portal_restore_token, "3c5e8f9a-restore");
  EXPECT_EQ(again->to_json(), c->to_json());

  // The file is this user's alone.
  TempDir dir;
  c->path = dir / "config.json";
  ASSERT_TRUE(c->save().ok());
  // The mask keeps the nine permission bits, which must come to 0600: no access for group or
  // others.
  EXPECT_EQ(std::filesystem::status(c->path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A token of another type is as none, not a file that fails to load.
  auto odd = Config::parse(R"({"server_id":"s","name":"n","port":1,"portal_restore_token":7})");
  ASSERT_TRUE(odd.ok()) << odd.error().render();
  EXPECT_EQ(odd->portal_restore_token, "");
}

TEST(Config, FirstStartCreatesFileAndSecondStartReadsItBack) {
  TempDir dir;
  // With no explicit path, the second argument is the base folder under which
  // "Pointwell/config.json" is created, including the folder itself.
  auto first = Config::load_or_create_in(std::nullopt, dir.path());
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(first->path, dir / "Pointwell/config.json");
  EXPECT_TRUE(uuid_v4_text(first->server_id)) << first->server_id;
  EXPECT_EQ(first->name, computer_name());
  EXPECT_EQ(first->port, 1978);
  EXPECT_NE(read_text(first->path).find("\"trusted\": []"), std::string::npos);

  auto second = Config::load_or_create_in(std::nullopt, dir.path());
  ASSERT_TRUE(second.ok());
  // The equal id proves that the first call saved its file: a second creation would have made
  // another random id.
  EXPECT_EQ(second->server_id, first->server_id);
  EXPECT_EQ(second->name, first->name);

  // An empty base folder is an error, so no file is created relative to the working directory.
  EXPECT_EQ(Config::load_or_create_in(std::nullopt, {}).error().render(), "no config directory on this platform");
}

TEST(Config, MigratesFormerLocationOnceAndOnlyForTheDefaultPath) {
  // The sink refers to this stream without owning it, so the stream has to live for as long as
  // logging is redirected to it.
  auto captured = std::make_shared<std::ostringstream>();
  logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured));

  TempDir dir;
  write_text(dir / "Tapdesk/config.json", kOnePhone);

  // An explicit path never looks at the former location.
  auto explicit_cfg = Config::load_or_create_in(dir / "elsewhere.json", dir.path());
  ASSERT_TRUE(explicit_cfg.ok());
  // The former file holds one phone, so an empty list shows that nothing was taken from it.
  EXPECT_TRUE(explicit_cfg->trusted.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "Pointwell/config.json"));

  auto migrated = Config::load_or_create_in(std::nullopt, dir.path());
  ASSERT_TRUE(migrated.ok()) << migrated.error().render();
  EXPECT_EQ(migrated->path, dir / "Pointwell/config.json");
  // The former file arrives byte for byte and also stays where it was, so migrating is a copy and
  // not a move.
  EXPECT_EQ(read_text(dir / "Pointwell/config.json"), kOnePhone);
  EXPECT_TRUE(std::filesystem::exists(dir / "Tapdesk/config.json"));
  std::string expected_log = "migrated config from " + (dir / "Tapdesk/config.json").string() + " devices=1";
  EXPECT_NE(captured->str().find(expected_log), std::string::npos) << captured->str();

  // A broken former file is ignored: a new configuration is created.
  TempDir other;
  write_text(other / "Tapdesk/config.json", "{broken");
  auto fresh = Config::load_or_create_in(std::nullopt, other.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->trusted.empty());
  logging::redirect_for_testing(nullptr);
}

TEST(Config, UnreadableFileFailsAndIsLeftUntouched) {
  TempDir dir;
  // Well-formed JSON that lacks only the port. Loading must fail here and not fall back to a new
  // configuration, which would overwrite the server id and the paired phones.
  const std::string no_port = R"({"server_id":"s","name":"n","trusted":[]})";
  write_text(dir / "config.json", no_port);
  auto r = Config::load_or_create(dir / "config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "parsing " + (dir / "config.json").string() + ": missing field `port`");
  EXPECT_EQ(read_text(dir / "config.json"), no_port);
}

TEST(Config, OnlyRegularFilesOfSaneSizeAndDepthAreRead) {
  TempDir dir;
  std::filesystem::create_directories(dir / "adir.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  {
    // 16 MiB and one byte, without writing them.
    std::ofstream big(dir / "big.json");
    big.close();
    // Growing the file by resizing gives 16777217 bytes that read as zeros, one more than the
    // limit allows.
    std::filesystem::resize_file(dir / "big.json", (16u << 20) + 1);
  }
  // A second "{" where a key belongs is already a syntax error, so the depth message expected
  // below shows that nesting is judged before syntax. At 200000 bytes the text is far below the
  // size limit.
  write_text(dir / "deep.json", std::string(100000, '{') + std::string(100000, '}'));
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "adir.json", "reading " + (dir / "adir.json").string() + ": Is a directory (os error 21)"},
      // A FIFO would block start-up until someone writes to it.
      {dir / "fifo.json", "reading " + (dir / "fifo.json").string() + ": not a regular file"},
      // A device would be read without end.
      {"/dev/zero", "reading /dev/zero: not a regular file"},
      {dir / "big.json", "reading " + (dir / "big.json").string() + ": larger than 16 MiB"},
      {dir / "deep.json", "parsing " + (dir / "deep.json").string() + ": nested more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    auto r = Config::load_or_create(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().render(), c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "adir.json"));
  EXPECT_EQ(std::filesystem::file_size(dir / "big.json"), (16u << 20) + 1);

  // Brackets inside strings are not nesting.
  auto bracketed = Config::parse(R"({"server_id":"s","name":")" + std::string(100, '[') + R"(","port":1})");
  // Counted as nesting, the 100 brackets in the name would exceed the limit of 64 and the text
  // would be refused.
  ASSERT_TRUE(bracketed.ok()) << bracketed.error().render();
  EXPECT_EQ(bracketed->name, std::string(100, '['));
}

TEST(Config, SavingWritesThroughASymbolicLink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles");
  std::filesystem::create_directories(dir / "conf");
  write_text(dir / "dotfiles/pointwell.json", kOnePhone);
  // A relative target is resolved from the link's own folder, conf, and not from the working
  // directory, so saving has to do the same to find the file.
  std::filesystem::create_symlink("../dotfiles/pointwell.json", dir / "conf/config.json");

  auto c = Config::load_or_create(dir / "conf/config.json");
  ASSERT_TRUE(c.ok()) << c.error().render();
  // trust_device saves by itself; no separate save() is needed before the file is inspected below.
  ASSERT_TRUE(c->trust_device("B-phone", "Bo").ok());

  // The link stays a link; the file it names holds the change, replaced
  // atomically beside itself.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "conf/config.json"));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "conf/config.json"), "../dotfiles/pointwell.json");
  EXPECT_NE(read_text(dir / "dotfiles/pointwell.json").find("\"Bo\""), std::string::npos);
  // Renaming a temporary file over conf/config.json would replace the link with a plain file.
  // Neither folder may keep a leftover.
  EXPECT_FALSE(std::filesystem::exists(dir / "conf/config.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dotfiles/pointwell.json.tmp"));
  auto again = Config::load_or_create(dir / "conf/config.json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->trusted.size(), 2u);

  // A loop of links is an error, and nothing is written.
  std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
  std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
  Config looped = *again;
  looped.path = dir / "loop-a";
  auto saved = looped.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "following the link " + (dir / "loop-a").string());
}

TEST(Config, SaveReplacesLeftoverTemporaryFileAndReportsFailure) {
  TempDir dir;
  auto c = Config::parse(kOnePhone);
  ASSERT_TRUE(c.ok());
  // A Config made by parse() comes from no file, so its path has to be set before save().
  c->path = dir / "config.json";
  ASSERT_TRUE(c->save().ok());
  // A crash between writing and renaming leaves a stray temporary file.
  write_text(dir / "config.json.tmp", "half-written garbage");
  c->name = "Renamed";
  // The stray file must neither stop this save nor leave its text in the result.
  ASSERT_TRUE(c->save().ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
  EXPECT_NE(read_text(dir / "config.json").find("\"name\": \"Renamed\""), std::string::npos);

  // A folder that cannot be made: the error names it and nothing is written.
  write_text(dir / "blocker", "a file where a folder should be");
  Config bad = *c;
  // "blocker" is a regular file, so no folder can be made below it. The error names the folder
  // that was wanted, not the configuration file.
  bad.path = dir / "blocker/sub/config.json";
  auto saved = bad.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "creating " + (dir / "blocker/sub").string());
}

TEST(Config, TrustAndForgetKeepTheInvariants) {
  TempDir dir;
  auto loaded = Config::load_or_create(dir / "config.json");
  ASSERT_TRUE(loaded.ok());
  Config c = *loaded;

  auto t1 = c.trust_device("phone-1", "Ana");
  ASSERT_TRUE(t1.ok());
  // 64 hex digits stand for 32 bytes. The caller gets the token itself, while the entry keeps only
  // its digest.
  EXPECT_TRUE(lower_hex(*t1, 64));
  EXPECT_TRUE(c.is_trusted("phone-1", *t1));
  EXPECT_EQ(c.trusted[0].token_hash, hash_token(*t1));

  // Pairing again replaces the entry; only the newest token works.
  auto t2 = c.trust_device("phone-1", "Ana");
  ASSERT_TRUE(t2.ok());
  EXPECT_NE(*t1, *t2);
  ASSERT_EQ(c.trusted.size(), 1u);
  EXPECT_FALSE(c.is_trusted("phone-1", *t1));
  EXPECT_TRUE(c.is_trusted("phone-1", *t2));
  // A token counts only together with the id it was issued for.
  EXPECT_FALSE(c.is_trusted("phone-2", *t2));
  EXPECT_FALSE(c.is_trusted("phone-1", ""));

  // A second phone of the same name is trusted beside the first: phones
  // are told apart by their ids alone.
  auto t3 = c.trust_device("phone-2", "Ana");
  ASSERT_TRUE(t3.ok());
  ASSERT_EQ(c.trusted.size(), 2u);
  EXPECT_TRUE(c.is_trusted("phone-1", *t2));
  EXPECT_TRUE(c.is_trusted("phone-2", *t3));
  ASSERT_TRUE(c.forget_device("phone-1").ok());
  ASSERT_EQ(c.trusted.size(), 1u);
  EXPECT_EQ(c.trusted[0].device_id, "phone-2");

  ASSERT_TRUE(c.trust_device("Bob", "Carla").ok());
  ASSERT_TRUE(c.trust_device("phone-3", "Bob").ok());
  // Saved after every change.
  auto reread = Config::load_or_create(dir / "config.json");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->trusted, c.trusted);

  // "Bob" is one entry's name and another's id: the id wins.
  auto gone = c.forget_device("Bob");
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(gone->has_value());
  EXPECT_EQ((*gone)->name, "Carla");
  // With the id "Bob" gone, the same word now matches by name and removes phone-3, which leaves
  // only phone-2.
  auto by_name = c.forget_device("Bob");
  ASSERT_TRUE(by_name.ok() && by_name->has_value());
  EXPECT_EQ((*by_name)->device_id, "phone-3");
  ASSERT_EQ(c.trusted.size(), 1u);
  EXPECT_EQ(Config::load_or_create(dir / "config.json")->trusted, c.trusted);

  // Nothing matched: nothing saved, so even an unwritable path is fine.
  c.path = dir / "config.json/inside-a-file";
  auto none = c.forget_device("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A failed save still changes memory, and reports the error.
  auto failed = c.trust_device("phone-9", "Zed");
  EXPECT_FALSE(failed.ok());
  // Memory and file differ after such an error: phone-9 is trusted by this object but is not in
  // the saved file.
  EXPECT_EQ(c.trusted.back().device_id, "phone-9");
}

TEST(Config, TokensAndDigests) {
  // These are the well-known SHA-256 digests of "abc" and of empty input. Stored hashes depend on
  // them, so a change here would make every saved phone's token stop matching.
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto a = new_token(), b = new_token();
  EXPECT_TRUE(lower_hex(a, 64));
  EXPECT_NE(a, b);
}

TEST(Config, ComputerNameFallbacks) {
  struct Case {
    std::optional<std::string> pretty, host;
    std::string expected;
  };
  // The first name wins if it is present and not empty; otherwise the host name is used without
  // its ".local" endings. The fixed name appears only when both are absent, so a host of ".local"
  // gives an empty name and not "My Computer".
  const Case cases[] = {
      {"Ana's MacBook", "ana-mbp.local", "Ana's MacBook"},
      {"", "studio.local", "studio"},            // the name command printed nothing
      {std::nullopt, "studio.local", "studio"},  // the name command failed
      {std::nullopt, "box.local.local", "box"},  // every trailing ".local" goes
      {std::nullopt, ".local", ""},              // even when nothing is left
      {std::nullopt, "local-box", "local-box"},
      {std::nullopt, std::nullopt, "My Computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_computer_name(c.pretty, c.host), c.expected) << c.host.value_or("-");
}

}  // namespace
}  // namespace pointwell
