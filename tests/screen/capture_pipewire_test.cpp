// The PipeWire backend against a real compositor: mutter's screen-cast
// stream of a headless GNOME session (skipped where that cannot run), read
// through the capturer and the pointer reader as the capture loop would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "screen/capture.h"
#include "screen/cursor.h"
#if defined(POINTWELL_HAVE_PIPEWIRE)
#include "support/gnome.h"
#endif

namespace pointwell::screen {
namespace {

#if defined(POINTWELL_HAVE_PIPEWIRE)

using namespace std::chrono_literals;

// Repeats `check` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The gnome-screencast helper recording the session's monitor; its stream's
// node.
struct Screencast {
  testing::PipedChild child;
  uint32_t node = 0;

  explicit Screencast(const char* cursor_mode = "2")
      : child({"/usr/bin/python3", POINTWELL_SOURCE_DIR "/tests/support/gnome-screencast", "--cursor-mode",
               cursor_mode}) {
    auto l = child.line(30s);
    if (l && l->rfind("node ", 0) == 0) node = uint32_t(std::stoul(l->substr(5)));
  }

  bool move(int x, int y) {
    return child.send("move " + std::to_string(x) + " " + std::to_string(y)) && child.line(10s) == "ok";
  }
};

TEST(CapturePipeWire, MutterStreamGivesFramesCursorAndEnd) {
  testing::HeadlessGnome gnome;
  if (gnome.skipped()) GTEST_SKIP() << gnome.failure();
  ASSERT_EQ(gnome.failure(), "");
  gnome.export_env();
  Screencast cast;
  ASSERT_NE(cast.node, 0u) << "no stream from mutter";

  auto stream = open_pipewire_stream({-1, cast.node});
  ASSERT_TRUE(stream.ok()) << stream.error().render();
  auto capturer = make_pipewire_capturer(*stream);
  auto pointer = make_pipewire_pointer_reader(*stream);

  // The first frame: the virtual monitor's size, what changed unknown.
  auto first = capturer->frame();
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 800u);
  EXPECT_EQ(first->stride, 1280u * 4);
  ASSERT_EQ(first->pixels.size(), 1280u * 4 * 800);
  EXPECT_FALSE(first->damage);
  const DisplayRect d = pointer->main_display();
  EXPECT_EQ(std::tie(d.x, d.y, d.width, d.height), std::make_tuple(0.0, 0.0, 1280.0, 800.0));

  // The pointer moved by the remote-desktop session arrives as cursor
  // metadata, in stream pixels; the cursor packets see it on the display.
  for (auto [x, y] : {std::pair{100, 200}, std::pair{1000, 700}}) {
    ASSERT_TRUE(cast.move(x, y));
    EXPECT_TRUE(eventually([&] {
      auto at = pointer->location();
      return at && at->x == x && at->y == y;
    })) << "the pointer never showed at "
        << x << "," << y;
  }
  Poller poller(make_pipewire_pointer_reader(*stream));
  const CursorSample s = poller.sample();
  EXPECT_TRUE(s.visible);
  EXPECT_NEAR(s.x, 1000.0 / 1280 * 65535, 1);
  EXPECT_NEAR(s.y, 700.0 / 800 * 65535, 1);

  // A window opening changes the picture: a later frame differs from the
  // first and says so (unknown, or rectangles where mutter reports damage).
  const std::vector<uint8_t> before = first->pixels;
  capturer->recycle(std::move(first).value());
  testing::PipedChild window({"wev"});
  ASSERT_TRUE(window.started());
  bool changed = eventually([&] {
    auto f = capturer->frame();
    if (!f.ok()) return false;
    const bool differs = f->pixels != before;
    if (differs) {
      EXPECT_TRUE(!f->damage || !f->damage->empty()) << "pixels changed under an empty damage list";
    }
    capturer->recycle(std::move(f).value());
    return differs;
  });
  EXPECT_TRUE(changed) << "the window never showed in the stream";
  window.stop(true);

  // The helper going away ends mutter's session and so the stream.
  cast.child.stop();
  Result<RawFrame> last = Error("");
  EXPECT_TRUE(eventually([&] { return !(last = capturer->frame()).ok(); }))
      << "frames kept coming after the session stopped";
  if (!last.ok()) {
    EXPECT_THAT(last.error().render(),
                ::testing::AnyOf("the screen stream's node went away", "the screen stream ended"));
  }
  EXPECT_FALSE(pointer->location());
}

TEST(CapturePipeWire, NoDaemonToConnectTo) {
  char dir[] = "/tmp/pw-empty-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const char* old = ::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  auto stream = open_pipewire_stream({-1, 42});
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ::rmdir(dir);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().render(), "connecting to PipeWire: Host is down (os error 112)");
}

TEST(CapturePipeWire, StreamsThatFailSayWhy) {
  testing::HeadlessGnome gnome;
  if (gnome.skipped()) GTEST_SKIP() << gnome.failure();
  ASSERT_EQ(gnome.failure(), "");
  gnome.export_env();
  // A stream that works first: the session manager, which tells a stream
  // its node is missing, may come up after mutter. A stream linked while it
  // was still starting can miss its first picture on a busy machine, and a
  // still screen sends no other: a fresh stream is tried then.
  Screencast cast;
  ASSERT_NE(cast.node, 0u) << "no stream from mutter";
  Result<RawFrame> frame = Error("not tried");
  for (int attempt = 0; attempt < 3 && !frame.ok(); ++attempt) {
    auto good = open_pipewire_stream({-1, cast.node});
    ASSERT_TRUE(good.ok()) << good.error().render();
    frame = make_pipewire_capturer(*good)->frame();
  }
  ASSERT_TRUE(frame.ok()) << frame.error().render();

  struct Case {
    std::function<Result<std::shared_ptr<PipeWireStream>>()> open;
    const char* error;
    const char* why;
  } cases[] = {
      {[] {
         return open_pipewire_stream({-1, 987654});
       },
       "the screen stream failed: no node available", "no such node"},
      {[] {
         // A remote whose other end is gone, as when the portal's remote
         // dies: our copy of the fd is used, the caller's is left alone.
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
           return Result<std::shared_ptr<PipeWireStream>>(Error("socketpair"));
         ::close(pair[1]);
         auto opened = open_pipewire_stream({pair[0], 42});
         EXPECT_EQ(::fcntl(pair[0], F_GETFD), FD_CLOEXEC) << "the caller's fd was closed";
         ::close(pair[0]);
         return opened;
       },
       "PipeWire closed the connection", "the remote's peer is gone"},
  };
  for (const auto& c : cases) {
    auto stream = c.open();
    ASSERT_TRUE(stream.ok()) << c.why << ": " << stream.error().render();
    auto f = make_pipewire_capturer(*stream)->frame();
    ASSERT_FALSE(f.ok()) << c.why;
    EXPECT_EQ(f.error().render(), c.error) << c.why;
  }
}

#endif

}  // namespace
}  // namespace pointwell::screen
