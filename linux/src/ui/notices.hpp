// The session-storage and offline banners that every page shows under its header bar. One shared
// instance lives in the interface context; `ui::page` attaches each page's banners.
#pragma once

#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui {

class Notices {
 public:
  // Adds one page's banners under its header bar. The banners themselves come with the sign-in page;
  // until then a page gets none.
  void attach(compat::ToolbarView& view);
};

}  // namespace quelt::ui
