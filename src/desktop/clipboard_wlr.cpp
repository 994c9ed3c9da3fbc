// Scaffold: replaced by the data-control clipboard backend.
#include "desktop/clipboard.h"

namespace pointwell::clipboard {
std::shared_ptr<Pasteboard> make_wlr_pasteboard() { return nullptr; }
}  // namespace pointwell::clipboard
