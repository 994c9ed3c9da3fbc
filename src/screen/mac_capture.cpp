/*
 * Makes blocking calls out of the kit's completion handlers: each request gets a OneSlot of its
 * own, which the handler fills while the calling thread waits up to the services' limit.
 * MacCapturer::make queries the displays once and keeps the filter and configuration that frame
 * passes to every later screenshot. The permission flow is stored here too, behind its own mutex,
 * and is handed out as a copy.
 */
#include "screen/mac_capture.h"

#include <mutex>

#include "base/logging.h"

namespace pointwell::screen {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::screen");
  return log;
}

}  // namespace

MacCapturer::MacCapturer(MacServices services, std::shared_ptr<void> filter, std::shared_ptr<void> configuration,
                         int64_t width, int64_t height)
    : services_(std::move(services)),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      width_(width),
      height_(height) {}

Result<std::unique_ptr<MacCapturer>> MacCapturer::make(const MacServices& services) {
  // Shared with the handler, so an answer arriving after the limit still finds a live slot.
  auto slot = std::make_shared<OneSlot<Result<ShareableContent>>>();
  services.kit->shareable_content(true, [slot](Result<ShareableContent> answer) {
    // An empty list becomes an error, which makes front() below valid and sends this case through
    // the permission branch as well.
    if (answer.ok() && answer->displays.empty()) answer = Error("this Mac reported no displays it can share");
    slot->put(std::move(answer));
  });
  auto answer = slot->wait(services.limit);
  if (!answer) return Error("ScreenCaptureKit did not answer; the live screen cannot start");
  if (!answer->ok()) {
    // Any refusal to list the displays is taken as the missing permission.
    const std::string text = answer->error().render();
    if (services.watch_permission) services.watch_permission();
    // A thread that cannot start costs only the dialog; the caller gets the same error either way.
    if (services.ask_permission) (void)services.start_thread("screen-permission-ask", services.ask_permission);
    return Error("this computer has not allowed Pointwell Server to see the screen yet (" + text +
                 "). Turn Pointwell Server on under Screen Recording and it starts working by itself");
  }
  ShareableContent content = std::move(answer->value());
  const DisplayInfo first = content.displays.front();
  auto configuration = services.kit->configuration(first.width, first.height);
  logger()->info("screen capture ready (ScreenCaptureKit) width={} height={}", first.width, first.height);
  return std::unique_ptr<MacCapturer>(
      new MacCapturer(services, std::move(content.first_filter), std::move(configuration), first.width, first.height));
}

// Each call has a new slot, so a late image from a call that timed out cannot be taken for this
// one's.
Result<RawFrame> MacCapturer::frame() {
  auto slot = std::make_shared<OneSlot<Result<RawFrame>>>();
  services_.kit->screenshot(filter_, configuration_, [slot](Result<RawFrame> image) { slot->put(std::move(image)); });
  auto image = slot->wait(services_.limit);
  if (!image) return Error("the screen capture did not come back in time");
  if (!image->ok()) return std::move(*image).error().context("capturing the screen");
  return std::move(image->value());
}

// Asks for no filter and leaves the permission flow alone: a refusal is simply returned as the
// error.
Result<std::vector<DisplayInfo>> shareable_displays(const MacServices& services) {
  auto slot = std::make_shared<OneSlot<Result<ShareableContent>>>();
  services.kit->shareable_content(false, [slot](Result<ShareableContent> answer) { slot->put(std::move(answer)); });
  auto answer = slot->wait(services.limit);
  if (!answer)
    return Error("ScreenCaptureKit did not answer within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(services.limit).count()) + "s");
  if (!answer->ok()) return std::move(*answer).error();
  return std::move(answer->value().displays);
}

namespace {

std::mutex flow_mutex;
// Built on first use, so it can be set during start-up regardless of the order in which other
// files' globals are initialized.
PermissionFlow& flow_slot() {
  static PermissionFlow flow;
  return flow;
}

}  // namespace

void set_permission_flow(PermissionFlow flow) {
  std::lock_guard lock(flow_mutex);
  flow_slot() = std::move(flow);
}

// Returns a copy made under the lock, so the callbacks can run without holding it.
PermissionFlow permission_flow() {
  std::lock_guard lock(flow_mutex);
  return flow_slot();
}

}  // namespace pointwell::screen
