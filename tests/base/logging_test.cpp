#include "base/logging.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace pointwell {
namespace {

using spdlog::level::level_enum;

TEST(Logging, OutsideTextIsEscapedForOneLine) {
  struct Case {
    std::string text;
    const char* logged;
  };
  const Case cases[] = {
      {"Ana's phone", "Ana's phone"},                    // nothing to escape
      {"a\nERROR forged", R"(a\nERROR forged)"},         // a line of its own
      {"a\r\tb", R"(a\r\tb)"},                           // carriage return, tab
      {"\x1b[31mred\x07", R"(\u{1b}[31mred\u{7})"},      // terminal escape, bell
      {std::string("x\0y\x7f", 4), R"(x\u{0}y\u{7f})"},  // NUL and DEL
      {"\xc2\x9b"
       "2J",
       R"(\u{9b}2J)"},                                           // C1 CSI, as UTF-8
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},  // other text is kept
      {R"(a\nb)", R"(a\\nb)"},                                   // a backslash is doubled
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.text), c.logged) << c.text;
}

TEST(Logging, FilterDirectives) {
  struct Case {
    const char* text;
    bool parses;
    level_enum fallback = spdlog::level::info;
  };
  const Case cases[] = {
      {"debug", true, spdlog::level::debug},
      {" WARN ", true, spdlog::level::warn},
      {"pointwell_server::server=debug", true, spdlog::level::info},
      {"pointwell_server=trace,error", true, spdlog::level::err},
      {"off", true, spdlog::level::off},
      {"", false},                // nothing at all
      {"loud", false},            // not a level
      {"a=", false},              // target without a level
      {"=debug", false},          // level without a target
      {"info,a=verbose", false},  // one bad directive spoils the list
  };
  for (const auto& c : cases) {
    auto f = logging::parse_filter(c.text);
    EXPECT_EQ(f.has_value(), c.parses) << c.text;
    if (f && c.parses) {
      EXPECT_EQ(f->fallback, c.fallback) << c.text;
    }
  }
}

TEST(Logging, TargetDirectivesCoverModulesBelowThemAndLongestWins) {
  auto f = logging::parse_filter("warn,pointwell_server=info,pointwell_server::server=debug");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("pointwell_server::server"), spdlog::level::debug);
  EXPECT_EQ(f->level_for("pointwell_server::server::dispatch"), spdlog::level::debug);
  // A prefix only counts at a module boundary.
  EXPECT_EQ(f->level_for("pointwell_server::serverish"), spdlog::level::info);
  EXPECT_EQ(f->level_for("pointwell_server"), spdlog::level::info);
  EXPECT_EQ(f->level_for("other"), spdlog::level::warn);
}

TEST(Logging, LinesCarryLevelTargetMessageAndFields) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  logging::redirect_for_testing(sink, *logging::parse_filter("info,pointwell_server::chatty=debug"));
  auto quiet = logging::get("pointwell_server::quiet");
  auto chatty = logging::get("pointwell_server::chatty");
  quiet->debug("hidden");
  chatty->debug("shown peer={}", "10.0.0.2:5000");
  quiet->warn("careful");
  std::string text = out->str();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("pointwell_server::chatty: shown peer=10.0.0.2:5000"), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG pointwell_server::chatty"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN pointwell_server::quiet: careful"), std::string::npos) << text;
  logging::redirect_for_testing(nullptr);
}

}  // namespace
}  // namespace pointwell
