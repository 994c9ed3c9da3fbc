// The X11 clipboard against a private Xvfb display, checked with xclip and
// with small selection owners written here for what xclip cannot do (several
// targets, silence, an abandoned transfer).
#if defined(POINTWELL_HAVE_X11)

// gtest first: Xlib's macros (Bool, None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None

#include <poll.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#include "desktop/clipboard.h"
#include "support/test_util.h"
#include "support/xvfb.h"

namespace pointwell::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::TempDir;
using testing::Xvfb;

// A selection owner for CLIPBOARD on a thread of its own.
class FakeOwner {
 public:
  enum class Mode { Serve, Silent, AbandonIncr };

  // `targets`: target name -> data (served as UTF8_STRING for text targets,
  // as the target itself otherwise).
  FakeOwner(const std::string& display, Mode mode, std::map<std::string, std::string> targets)
      : mode_(mode), targets_(std::move(targets)) {
    d_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  int requests() const { return requests_; }

 private:
  void loop() {
    while (!stop_) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    ++requests_;
    if (mode_ == Mode::Silent) return;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    char* name = XGetAtomName(d_, req.target);
    std::string target = name ? name : "";
    if (name) XFree(name);
    if (target == "TARGETS") {
      std::vector<Atom> list{XInternAtom(d_, "TARGETS", False)};
      for (auto& [t, _] : targets_) list.push_back(XInternAtom(d_, t.c_str(), False));
      XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
      reply.property = req.property;
    } else if (auto it = targets_.find(target); it != targets_.end()) {
      if (mode_ == Mode::AbandonIncr) {
        long size = long(it->second.size());
        XChangeProperty(d_, req.requestor, req.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
      } else {
        XChangeProperty(d_, req.requestor, req.property, XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
      }
      reply.property = req.property;
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Mode mode_;
  std::map<std::string, std::string> targets_;
  Display* d_;
  Window win_;
  Atom clipboard_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    pb_ = make_x11_pasteboard(x_.name());
    ASSERT_TRUE(pb_);
  }

  // Waits until the change count moves past `from`.
  bool changed_since(uint64_t from) {
    for (int i = 0; i < 200; ++i) {
      if (pb_->change_count() != from) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // xclip owning the clipboard with a file's content, in the foreground.
  Child xclip_owns(const std::filesystem::path& file, const std::string& target = "UTF8_STRING") {
    uint64_t before = pb_->change_count();
    Child c({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()}, x_.name());
    EXPECT_TRUE(changed_since(before));
    return c;
  }

  Xvfb x_;
  std::shared_ptr<Pasteboard> pb_;
};

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST_F(X11Clipboard, OurTextReachesOtherPrograms) {
  uint64_t before = pb_->change_count();
  const std::string text = "héllo ✓ wörld\nsecond line";
  ASSERT_TRUE(pb_->set_text(text));
  EXPECT_TRUE(changed_since(before));  // our own write is a change too
  EXPECT_EQ(x_.run({"xclip", "-o", "-selection", "clipboard"}), text);
  EXPECT_EQ(x_.run({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain;charset=utf-8"}), text);
  std::string targets = x_.run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  // And reading it back goes through the display as for anyone else.
  EXPECT_EQ(pb_->contents().text, text);
}

TEST_F(X11Clipboard, LargeImagesGoOutInPieces) {
  // 30 MB, far over one X request: the INCR protocol carries it.
  std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(30 << 20, 1);
  ASSERT_TRUE(pb_->set_png(std::vector<uint8_t>(png.begin(), png.end())));
  std::string out = x_.run({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
  EXPECT_EQ(out.size(), png.size());
  EXPECT_TRUE(out == png);
  std::string targets = x_.run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
}

TEST_F(X11Clipboard, ReadsWhatOtherProgramsCopy) {
  TempDir t;
  // Large enough that xclip sends it in pieces.
  std::string text;
  while (text.size() < (1 << 20)) text += "ünïcode line " + std::to_string(text.size()) + "\n";
  testing::write_text(t / "text", text);
  {
    auto owner = xclip_owns(t / "text");
    auto c = pb_->contents();
    EXPECT_FALSE(c.concealed);
    ASSERT_TRUE(c.text);
    EXPECT_EQ(c.text->size(), text.size());
    EXPECT_TRUE(*c.text == text);
    EXPECT_TRUE(c.images.empty());
    // Let the owner's leaving be seen before the next one comes, or it could
    // be taken for the next one's arrival.
    uint64_t before = pb_->change_count();
    owner.stop();
    EXPECT_TRUE(changed_since(before));
  }
  std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(300000, 2);
  testing::write_text(t / "png", png);
  auto owner = xclip_owns(t / "png", "image/png");
  auto c = pb_->contents();
  EXPECT_FALSE(c.text);
  ASSERT_EQ(c.images.size(), 1u);
  EXPECT_TRUE(std::string(c.images[0].begin(), c.images[0].end()) == png);
}

TEST_F(X11Clipboard, AnOwnerGoingAwayIsAChange) {
  TempDir t;
  testing::write_text(t / "text", "short-lived");
  auto owner = xclip_owns(t / "text");
  uint64_t before = pb_->change_count();
  owner.stop();
  EXPECT_TRUE(changed_since(before));
  auto c = pb_->contents();
  EXPECT_FALSE(c.text);
}

// The watcher sleeps in `wait_for_change`: it must end at another
// program's copy, and take its time limit while nothing changes.
TEST_F(X11Clipboard, AWaitForAChangeEndsAtAnotherProgramsCopy) {
  using namespace std::chrono_literals;
  const uint64_t before = pb_->change_count();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pb_->wait_for_change(before, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  EXPECT_EQ(pb_->change_count(), before);

  TempDir t;
  testing::write_text(t / "text", "copied elsewhere");
  t0 = std::chrono::steady_clock::now();
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (t / "text").string()}, x_.name());
  EXPECT_TRUE(pb_->wait_for_change(before, 20s));
  EXPECT_NE(pb_->change_count(), before);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(pb_->contents().text, "copied elsewhere");
}

TEST_F(X11Clipboard, PasswordManagerSecretsAreConcealed) {
  struct Case {
    const char* hint;
    bool concealed;
  } cases[] = {{"secret", true}, {"public", false}};
  for (const auto& c : cases) {
    FakeOwner owner(x_.name(), FakeOwner::Mode::Serve,
                    {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", c.hint}});
    auto got = pb_->contents();
    EXPECT_EQ(got.concealed, c.concealed) << c.hint;
    EXPECT_EQ(got.text.has_value(), !c.concealed) << c.hint;
  }
}

TEST_F(X11Clipboard, OwnersThatDoNotAnswerCostATimeLimitNotAHang) {
  for (auto mode : {FakeOwner::Mode::Silent, FakeOwner::Mode::AbandonIncr}) {
    FakeOwner owner(x_.name(), mode, {{"UTF8_STRING", std::string(1 << 20, 'x')}});
    auto start = Clock::now();
    auto got = pb_->contents();
    auto took = Clock::now() - start;
    EXPECT_FALSE(got.text);
    EXPECT_GT(owner.requests(), 0);
    EXPECT_LT(took, std::chrono::seconds(6));  // limits of 1 s and 2 s, not a hang
  }
  // Afterwards the clipboard works as before.
  ASSERT_TRUE(pb_->set_text("after"));
  EXPECT_EQ(pb_->contents().text, "after");
}

TEST_F(X11Clipboard, EveryQuickCopyIsServedAndRead) {
  // One program copies again and again; the other reads each copy at once.
  // (Requests that arrive while the owner is busy must not wait for the
  // next event to be noticed.)
  auto source = make_x11_pasteboard(x_.name());
  ASSERT_TRUE(source);
  for (int i = 0; i < 500; ++i) {
    const std::string text = "copy " + std::to_string(i);
    const uint64_t before = pb_->change_count();
    ASSERT_TRUE(source->set_text(text));
    ASSERT_TRUE(changed_since(before));
    ASSERT_EQ(pb_->contents().text, text) << "copy " << i;
  }
}

TEST_F(X11Clipboard, ReadThroughTheBridge) {
  // The whole path: xclip's image on the clipboard, bounded for the phone.
  TempDir t;
  std::string png = x_.run({"convert", "-size", "3000x2000", "xc:orange", "png:-"});
  if (png.empty()) GTEST_SKIP() << "ImageMagick is not available";
  testing::write_text(t / "big.png", png);
  auto owner = xclip_owns(t / "big.png", "image/png");
  Clip clip = read(*pb_);
  ASSERT_TRUE(clip.png);
  std::string identify =
      x_.run({"identify", "-format", "%wx%h", "png:-"}, std::string(clip.png->begin(), clip.png->end()));
  EXPECT_EQ(identify, "1400x933");
}

}  // namespace
}  // namespace pointwell::clipboard

#endif
