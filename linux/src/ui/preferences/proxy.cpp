// The "Réseau" group: the proxy choice, the manual proxy's fields and its error line.
#include <string>
#include <utility>

#include "model/network.hpp"
#include "ui/compat/rows.hpp"
#include "ui/ctx.hpp"
#include "ui/preferences/groups.hpp"
#include "ui/task.hpp"

namespace quelt::ui::preferences {
namespace {

// Both send_choice and send_manual show this toast, and only after the core has accepted the
// proxy.
constexpr const char* kSaved = "Proxy enregistré : il s'applique dès maintenant.";

// The state shared by the group's handlers. They hold it weakly and lock it at each signal, so a
// signal that comes after its end does nothing. The widget pointers are plain and hold no
// reference.
struct ProxyGroup {
  std::shared_ptr<Ctx> ctx;
  GtkWidget* choice;
  GtkWidget* address;
  GtkWidget* user;
  GtkWidget* password;
  std::shared_ptr<compat::ButtonRow> apply;
  GtkWidget* error;

  // No problem clears the text and hides the label, so that it takes no room in the group.
  void show_problem(const std::optional<std::string>& problem) const {
    gtk_label_set_text(GTK_LABEL(error), problem ? problem->c_str() : "");
    gtk_widget_set_visible(error, problem.has_value());
  }
  // The error line is not among these widgets: on_selected hides it separately when the choice
  // leaves manual.
  void show_fields(bool manual) const {
    for (GtkWidget* field : {address, user, password, apply->widget()}) gtk_widget_set_visible(field, manual);
  }
};

std::string text_of(GtkWidget* editable) {
  return gtk_editable_get_text(GTK_EDITABLE(editable));
}

// Takes the context rather than the group, because nothing here touches the group's widgets after
// the answer. Both parameters are values: a reference could dangle while the coroutine is
// suspended.
Task<void> send_choice(std::shared_ptr<Ctx> ctx, ffi::ProxyChoice choice) {
  auto sending =
      call(ctx->core(), &ffi::QueltDesktop::set_proxy, std::move(choice), std::optional<std::string>());
  auto sent = co_await sending;
  if (!sent) {
    ctx->error(sent.error());
    co_return;
  }
  ctx->toast(kSaved);
}

Task<void> send_manual(std::shared_ptr<ProxyGroup> group, model::network::ManualProxy manual) {
  // The choice and the password are moved out here, so `manual` must not be read below this line.
  auto sending = call(group->ctx->core(), &ffi::QueltDesktop::set_proxy, std::move(manual.choice),
                      std::move(manual.password));
  auto sent = co_await sending;
  if (!sent) {
    group->ctx->error(sent.error());
    co_return;
  }
  // Reached only on success: after a refusal the typed password stays in its field and can be
  // applied again.
  gtk_editable_set_text(GTK_EDITABLE(group->password), "");
  if (group->ctx->network_settings().proxy_password_saved)
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(group->password),
                                  std::string(model::network::kPasswordSavedTitle).c_str());
  group->ctx->toast(kSaved);
}

// Runs at each edit and only updates the error line. Nothing is sent before the apply button is
// pressed.
void on_address_changed(GtkEditable* address, gpointer data) {
  if (auto group = compat::lock<ProxyGroup>(data))
    group->show_problem(model::network::typing_problem(gtk_editable_get_text(address)));
}

void on_selected(AdwComboRow* row, GParamSpec*, gpointer data) {
  auto group = compat::lock<ProxyGroup>(data);
  if (!group) return;
  const auto index = static_cast<std::uint32_t>(adw_combo_row_get_selected(row));
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row),
                              std::string(model::network::proxy_subtitle(index)).c_str());
  const bool manual = index == model::network::kManualIndex;
  group->show_fields(manual);
  // An address problem has no meaning once the fields are hidden. Coming back to manual does not
  // show the line again by itself; the next edit or press of the button does, if there is still a
  // problem.
  if (!manual) gtk_widget_set_visible(group->error, false);
  // A choice that can be sent without more input goes out at once. When there is none, the sending
  // is left to apply_manual.
  if (auto choice = model::network::immediate_choice(index))
    spawn(send_choice(group->ctx, std::move(*choice)));
}

// Checks the three fields together before anything is sent: either a complete ManualProxy goes to
// send_manual, or the problem goes to the error line and the core is not called.
void apply_manual(const std::shared_ptr<ProxyGroup>& group) {
  auto manual =
      model::network::manual_proxy(text_of(group->address), text_of(group->user), text_of(group->password));
  if (!manual) {
    group->show_problem(manual.error());
    return;
  }
  spawn(send_manual(group, std::move(*manual)));
}

GtkWidget* entry_row(const char* title) {
  GtkWidget* row = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  return row;
}

}  // namespace

// All widgets get their first values from `settings` before a handler is connected. With the
// handlers connected earlier, merely building the group could send a proxy choice.
GtkWidget* proxy_group(const std::shared_ptr<Ctx>& ctx, const ffi::NetworkSettings& settings) {
  namespace net = model::network;
  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), "Réseau");
  adw_preferences_group_set_description(
      ADW_PREFERENCES_GROUP(group),
      "Le proxy par lequel passent toutes les connexions de Quelt Desktop : Drive, Discussions, QueltAI et "
      "connexion. Appliqué tout de suite.");

  const std::uint32_t index = net::proxy_index(settings.proxy);
  GtkWidget* choice = adw_combo_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(choice), "Proxy");
  // GTK reads C strings up to their null and the array up to its final nullptr, so each title must
  // be null-terminated. The order here must agree with proxy_index and kManualIndex, as the
  // selected position is used as the index.
  const char* titles[] = {net::kProxyOptions[0].title.data(), net::kProxyOptions[1].title.data(),
                          net::kProxyOptions[2].title.data(), nullptr};
  GtkStringList* list = gtk_string_list_new(titles);
  adw_combo_row_set_model(ADW_COMBO_ROW(choice), G_LIST_MODEL(list));
  // The combo row holds its own reference to the model; this releases the one from its creation.
  g_object_unref(list);
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), index);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(choice), std::string(net::proxy_subtitle(index)).c_str());

  // Null for a choice other than manual, and the address and user fields then start empty.
  const auto* manual = std::get_if<ffi::ProxyChoice::Manual>(&settings.proxy.value);
  GtkWidget* address = entry_row("Adresse du proxy (http://, https:// ou socks5://)");
  GtkWidget* user = entry_row("Identifiant (facultatif)");
  if (manual) {
    gtk_editable_set_text(GTK_EDITABLE(address), manual->url.c_str());
    if (manual->username) gtk_editable_set_text(GTK_EDITABLE(user), manual->username->c_str());
  }
  GtkWidget* password = adw_password_entry_row_new();
  // A saved password is never put in the field: only the title tells that there is one.
  adw_preferences_row_set_title(
      ADW_PREFERENCES_ROW(password),
      std::string(settings.proxy_password_saved ? net::kPasswordSavedTitle : net::kPasswordTitle).c_str());
  auto apply = compat::ButtonRow::create("Appliquer le proxy", compat::ButtonLook::Suggested);

  GtkWidget* error = gtk_label_new("");
  gtk_widget_add_css_class(error, "caption");
  gtk_widget_add_css_class(error, "error");
  gtk_label_set_xalign(GTK_LABEL(error), 0);
  gtk_label_set_wrap(GTK_LABEL(error), true);
  gtk_widget_set_margin_top(error, 6);
  gtk_widget_set_visible(error, false);

  // This is the order on screen. The error label is not a preferences row, so libadwaita places it
  // below the list of rows.
  for (GtkWidget* row : {choice, address, user, password, apply->widget(), error})
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);

  auto state = std::make_shared<ProxyGroup>(ProxyGroup{ctx, choice, address, user, password, apply, error});
  // Set by hand, because the selection above was made before on_selected was connected.
  state->show_fields(index == net::kManualIndex);
  compat::connect_weak(address, "changed", state, &on_address_changed);
  compat::connect_weak(choice, "notify::selected", state, &on_selected);
  // Weak, because the state owns `apply`: a shared pointer held by the button's own signal would
  // make a cycle, and neither would be freed.
  apply->activated.connect([weak = std::weak_ptr<ProxyGroup>(state)] {
    if (auto group = weak.lock()) apply_manual(group);
  });
  // The connections above do not keep the state alive. Without this, it would end when the
  // function returns and the handlers would do nothing.
  keep_with(group, "quelt-proxy", std::move(state));
  return group;
}

}  // namespace quelt::ui::preferences
