// The "Synchronisation" group: the two limit rows and the applier they share.
#include <chrono>
#include <utility>

#include "model/network.hpp"
#include "ui/ctx.hpp"
#include "ui/preferences/groups.hpp"
#include "ui/preferences/network.hpp"
#include "ui/task.hpp"

namespace quelt::ui::preferences {
namespace {

// How long a spin button must stay unchanged before its value is sent. Each change starts a timer
// of this length.
constexpr guint kQuietMs = 500;
constexpr const char* kOn = "Activé";
constexpr const char* kOff = "Désactivé";

// What a row's handlers reach. The widgets are the applier's: used only while it is alive.
struct RowHandle {
  // Weak because the applier holds the rows, and the rows' signal closures hold this handle; a
  // strong pointer would close a cycle and nothing would be freed.
  std::weak_ptr<LimitsApplier> applier;
  GtkWidget* row;
  GtkWidget* spin;
  std::shared_ptr<std::uint32_t> generation;
};

// A timer started by one spin change; it holds the applier, and with it both rows.
struct PendingApply {
  // Strong on purpose, unlike the handle: a value changed just before the page closes is still
  // read from live widgets and sent when the timer fires.
  std::shared_ptr<LimitsApplier> applier;
  std::shared_ptr<std::uint32_t> generation;
  std::uint32_t started_at;
};

// Sends both limits, not just this row's. The generation is left alone, so a spin timer already
// pending also fires and sends the values shown at that moment.
void on_toggled(GtkSwitch* toggle, GParamSpec*, gpointer data) {
  const auto& handle = util::GUserData<RowHandle>::of(data);
  auto applier = handle.applier.lock();
  if (!applier) return;
  const bool on = gtk_switch_get_active(toggle);
  gtk_widget_set_sensitive(handle.spin, on);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(handle.row), on ? kOn : kOff);
  applier->apply();
}

// Sends only if no later change has moved the counter. Changes at 0, 200 and 400 ms take counts 1,
// 2 and 3; the timers at 500 and 700 ms find 3 and do nothing, and the one at 900 ms sends once.
gboolean on_quiet(gpointer data) {
  const auto& pending = util::GUserData<PendingApply>::of(data);
  if (*pending.generation == pending.started_at) pending.applier->apply();
  return G_SOURCE_REMOVE;
}

void on_value_changed(GtkSpinButton*, gpointer data) {
  const auto& handle = util::GUserData<RowHandle>::of(data);
  auto applier = handle.applier.lock();
  if (!applier) return;
  // Incremented before the timer is started, which outdates the timers already running for this
  // row. Only equality is tested, so wrapping past the maximum does no harm.
  const std::uint32_t mine = ++*handle.generation;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kQuietMs, &on_quiet,
      util::GUserData<PendingApply>::make(PendingApply{std::move(applier), handle.generation, mine}),
      &util::GUserData<PendingApply>::release);
}

Task<void> send_limits(std::shared_ptr<Ctx> ctx, std::optional<std::uint64_t> upload,
                       std::optional<std::uint64_t> download) {
  auto sending = call(ctx->core(), &ffi::QueltDesktop::set_transfer_limits, upload, download);
  auto sent = co_await sending;
  if (!sent) ctx->error(sent.error());
}

// Reads the widgets when sending, not when the change happened, so a delayed send carries the
// latest values of both rows.
std::optional<std::uint64_t> limit_shown(const LimitRow& row) {
  return model::network::limit_of(gtk_switch_get_active(GTK_SWITCH(row.toggle.get())),
                                  gtk_spin_button_get_value(GTK_SPIN_BUTTON(row.spin.get())));
}

}  // namespace

LimitRow limit_row(const std::string& title, std::optional<std::uint64_t> limit) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());

  // The range starts at 0.1, so the spin button cannot express zero. Having no limit is expressed
  // by the switch alone.
  GtkWidget* spin = gtk_spin_button_new_with_range(0.1, 1000, 0.1);
  gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), model::network::limit_value(limit));
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  // Matches what on_toggled does later: the number is editable only while the limit is on.
  gtk_widget_set_sensitive(spin, limit.has_value());
  gtk_widget_set_tooltip_text(spin, "Débit maximal en mégaoctets par seconde");

  GtkWidget* unit = gtk_label_new("Mo/s");
  gtk_widget_add_css_class(unit, "dim-label");

  GtkWidget* toggle = gtk_switch_new();
  gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
  gtk_switch_set_active(GTK_SWITCH(toggle), limit.has_value());

  adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), unit);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), toggle);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), toggle);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), limit ? kOn : kOff);
  // The generation counter is left to its default initializer, so each row starts with a counter
  // of its own at zero.
  return LimitRow{compat::hold(row), compat::WidgetRef::share(toggle), compat::WidgetRef::share(spin)};
}

// Call it once the initial values are set, or setting them would send limits. Each signal gets a
// separate handle because each closure frees its own.
void LimitRow::connect(const std::shared_ptr<LimitsApplier>& applier) const {
  auto handle = [&] {
    return util::GUserData<RowHandle>::make(RowHandle{applier, row.get(), spin.get(), generation});
  };
  g_signal_connect_data(toggle.get(), "notify::active", G_CALLBACK(&on_toggled), handle(),
                        &util::GUserData<RowHandle>::release_closure, GConnectFlags(0));
  g_signal_connect_data(spin.get(), "value-changed", G_CALLBACK(&on_value_changed), handle(),
                        &util::GUserData<RowHandle>::release_closure, GConnectFlags(0));
}

// Both rows are read before the task starts, so the coroutine holds two numbers and the context
// but no widgets.
void LimitsApplier::apply() const {
  spawn(send_limits(m_ctx, limit_shown(m_upload), limit_shown(m_download)));
}

GtkWidget* limits_group(const std::shared_ptr<Ctx>& ctx, const ffi::NetworkSettings& settings) {
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), "Synchronisation");
  adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group),
                                        "Le débit maximal des envois et des réceptions du Drive, partagé par "
                                        "tous les transferts. Désactivé, la synchronisation va aussi vite que le "
                                        "réseau le permet.");
  LimitRow upload = limit_row("Limiter l'envoi", settings.upload_limit);
  LimitRow download = limit_row("Limiter la réception", settings.download_limit);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), upload.row.get());
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), download.row.get());
  // The applier gets copies of the rows. They refer to the same widgets and share the same
  // counters, so connecting the local copies below works on what the applier reads.
  auto applier = std::make_shared<LimitsApplier>(ctx, upload, download);
  upload.connect(applier);
  download.connect(applier);
  keep_with(group, "quelt-limits", std::move(applier));
  return group;
}

}  // namespace quelt::ui::preferences
