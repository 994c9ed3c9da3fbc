// Scaffold: replaced by the wlroots input backend.
#include "input/event_injector.h"

namespace pointwell::input {
Result<PlatformBackend> build_wlr_backend() { return Error("the wlroots input backend is not built yet"); }
}  // namespace pointwell::input
