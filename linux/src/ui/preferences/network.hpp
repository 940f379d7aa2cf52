// The preferences' "Synchronisation et réseau" page: the Drive's sync mode and folder, the upload and
// download limits, the proxy, and where the session is kept when no keychain takes it. Built once from
// one snapshot of the network settings; every change goes to the core at once (the limits after half
// a second without change) and the page is not rebuilt.
//
//   dialog->add_page(ui::preferences::network_page(ctx), "network", "Synchronisation et réseau",
//                    "network-transmit-receive-symbolic");
//
// Main thread only. The page's handlers hold its state weakly; a task they start holds it until its
// core call answers, and a pending limit timer keeps both limit rows until it fires.
#pragma once

#include <adwaita.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/compat/widget.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::preferences {

class LimitsApplier;

// One rate-limit row: the action row, its switch and its spin button (megabytes per second).
struct LimitRow {
  compat::WidgetRef row;
  compat::WidgetRef toggle;
  compat::WidgetRef spin;
  // Counts the spin's changes; a pending timer sends only when it still holds its own count.
  std::shared_ptr<std::uint32_t> generation = std::make_shared<std::uint32_t>(0);

  // The switch applies at once; a spin change applies 500 ms later unless another follows.
  void connect(const std::shared_ptr<LimitsApplier>& applier) const;
};

// A row showing `limit` (bytes per second; none: not limited).
LimitRow limit_row(const std::string& title, std::optional<std::uint64_t> limit);

// Sends both rows' limits, upload first, as a task of its own each time it runs.
class LimitsApplier {
 public:
  LimitsApplier(std::shared_ptr<Ctx> ctx, LimitRow upload, LimitRow download)
      : m_ctx(std::move(ctx)), m_upload(std::move(upload)), m_download(std::move(download)) {}

  void apply() const;

 private:
  std::shared_ptr<Ctx> m_ctx;
  LimitRow m_upload;
  LimitRow m_download;
};

// The page (an AdwPreferencesPage), its groups in order: "Drive" when the context holds a
// sync-everything state, "Synchronisation", "Réseau", and "Session" when the session sits in memory
// or in the session file.
GtkWidget* network_page(const std::shared_ptr<Ctx>& ctx);

}  // namespace quelt::ui::preferences
