/*
 * Assembles the network page by reading the state once and passing it to one builder per group.
 * The limits and proxy groups share a single settings snapshot, so they show the same moment. The
 * Drive and session groups are conditional and depend on the context's state.
 */
#include "ui/preferences/network.hpp"

#include "model/network.hpp"
#include "ui/ctx.hpp"
#include "ui/preferences/groups.hpp"

namespace quelt::ui::preferences {
namespace {

// The screenshot tour's stand-in first, else the core's.
ffi::SessionPersistence session_persistence(const Ctx& ctx) {
  if (auto stand_in = ctx.network.get()) return stand_in->first;
  return ctx.core()->session_persistence();
}

}  // namespace

GtkWidget* network_page(const std::shared_ptr<Ctx>& ctx) {
  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "Synchronisation et réseau");
  adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "network-transmit-receive-symbolic");
  const ffi::NetworkSettings settings = ctx->network_settings();

  // An empty state means there is no mode to show, so the page starts with the limits.
  if (auto everything = ctx->everything.get())
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page),
                             ADW_PREFERENCES_GROUP(drive_group(ctx, *everything)));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(limits_group(ctx, settings)));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(proxy_group(ctx, settings)));

  const bool signed_in = ctx->account.read([](const auto& account) { return account.has_value(); });
  if (signed_in) {
    // Read once, so the test for showing the group and the choice the group displays use the same
    // value.
    const auto persistence = session_persistence(*ctx);
    if (model::network::session_group_shown(signed_in, ctx->core()->session_file_offered(), persistence))
      adw_preferences_page_add(ADW_PREFERENCES_PAGE(page),
                               ADW_PREFERENCES_GROUP(session_group(ctx, persistence)));
  }
  return page;
}

}  // namespace quelt::ui::preferences
