// The clipboard of a compositor's remote-desktop session: what the session's
// owner-change signals say is on offer, read through the session, and our
// own text or picture offered through it. Neutral over remote::Session, so
// the rules are tested against a recording session.
#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "base/remote_desktop.h"
#include "desktop/clipboard.h"

namespace pointwell::clipboard {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::clipboard");
  return log;
}

constexpr auto kReadTimeout = std::chrono::seconds(2);

class RemotePasteboard final : public Pasteboard {
 public:
  explicit RemotePasteboard(std::shared_ptr<remote::Session> session) : session_(std::move(session)) {}

  uint64_t change_count() override { return session_->selection_changes(); }

  Contents contents() override {
    Contents c;
    bool ours = false;
    auto types = session_->selection_types(&ours);
    if (ours) {
      // Reading our own offer would only ask us for it.
      std::lock_guard lock(mutex_);
      c.text = own_text_;
      if (own_png_) c.images.push_back(*own_png_);
      return c;
    }
    if (logger()->should_log(spdlog::level::debug)) {
      std::string list;
      for (const auto& t : types) list += (list.empty() ? "" : ", ") + t;
      logger()->debug("clipboard types=[{}]", list);
    }
    return typed::read_offered(types, [&](const std::string& type, size_t max) {
      typed::Read r;
      auto got = session_->read_selection(type, max, kReadTimeout);
      if (got) r.data = std::move(got).value();
      else if (type != typed::kPasswordHint) logger()->info("clipboard {} not read: {}", type, got.error().render());
      return r;
    });
  }

  bool set_text(const std::string& text) override {
    auto data = std::make_shared<const std::string>(text);
    if (!offer({std::begin(typed::kTextTypes), std::end(typed::kTextTypes)}, data)) return false;
    std::lock_guard lock(mutex_);
    own_text_ = text;
    own_png_.reset();
    return true;
  }

  bool set_png(std::vector<uint8_t> png) override {
    auto data = std::make_shared<const std::string>(png.begin(), png.end());
    if (!offer({typed::kPng}, data)) return false;
    std::lock_guard lock(mutex_);
    own_text_.reset();
    own_png_ = std::move(png);
    return true;
  }

 private:
  bool offer(std::vector<std::string> types, std::shared_ptr<const std::string> data) {
    auto done = session_->offer_selection(std::move(types), std::move(data));
    if (!done) logger()->warn("the clipboard refused our content: {}", done.error().render());
    return done.ok();
  }

  std::shared_ptr<remote::Session> session_;
  std::mutex mutex_;
  // What we last put on the clipboard, answered while we own it.
  std::optional<std::string> own_text_;
  std::optional<std::vector<uint8_t>> own_png_;
};

}  // namespace

std::shared_ptr<Pasteboard> make_remote_pasteboard(std::shared_ptr<remote::Session> session) {
  return std::make_shared<RemotePasteboard>(std::move(session));
}

}  // namespace pointwell::clipboard
