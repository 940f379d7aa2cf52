#include "ui/notices.hpp"

namespace quelt::ui {

void Notices::attach(compat::ToolbarView&) {}

}  // namespace quelt::ui
