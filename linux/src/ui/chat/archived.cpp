// The archived channels: a dialog over the window with a spinner at once, then each organisation's
// archived channels, which open in the web application (they are restored there, not here).
#include <adwaita.h>

#include "model/chat.hpp"
#include "model/chat_page.hpp"
#include "ui/chat/page.hpp"
#include "ui/chat/widgets.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/compat/rows.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::chat {
namespace {

// One organisation's reply, kept only when it has at least one channel, so every entry drawn later
// gives a section with rows in it.
struct Archived {
  ffi::OrganisationInfo organisation;
  std::vector<ffi::ChannelInfo> channels;
};

// The address a row opens rides on the row; the window is the launcher's parent.
void on_row_activated(AdwActionRow* row, gpointer window) {
  // The row owns this string, so it is only borrowed for the call; a row without one does nothing
  // when activated.
  const char* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(row), "quelt-uri"));
  if (uri) open_uri(GTK_WINDOW(window), uri);
}

// The window goes to the signal as a bare pointer with no reference taken, so it has to outlive
// the row.
GtkWidget* archived_row(const ffi::ChannelInfo& channel, const std::string& web_base, GtkWindow* window) {
  GtkWidget* row = adw_action_row_new();
  // Row titles read markup: the name is escaped.
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), model::chat::escape(channel.name).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), "Ouvrir dans Quelt web pour le restaurer");
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), icon_widget(model::chat::channel_row(channel).icon));
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("web-browser-symbolic"));
  // An action row does not react to a click by default, and without this "activated" would not
  // fire.
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
  const std::string uri = model::chat::channel_web_address(web_base, channel.id);
  // The row gets its own copy because `uri` ends with this function; `g_free` releases it when the
  // row goes.
  g_object_set_data_full(G_OBJECT(row), "quelt-uri", g_strdup(uri.c_str()), g_free);
  g_signal_connect(row, "activated", G_CALLBACK(on_row_activated), window);
  return row;
}

}  // namespace

// Builds and presents the dialog before any request is made, then leaves `run_archived` to replace
// the spinner in `box` with the result.
void ChatPage::show_archived() {
  auto dialog = compat::Dialog::create("Canaux archivés");
  dialog->set_content_size(420, 480);

  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("Canaux archivés", ""));
  // Inside the window the header's own buttons would act on the window: the dialog closes itself.
  adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(header), false);
  adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(header), false);
  GtkWidget* close = icon_button("window-close-symbolic", "Fermer");
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), close);
  compat::connect_weak(close, "clicked", dialog, [](GtkButton*, gpointer data) {
    if (auto d = compat::lock<compat::Dialog>(data)) d->close();
  });

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_end(box, 18);
  GtkWidget* spinner = compat::spinner_new();
  gtk_widget_set_size_request(spinner, 32, 32);
  gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(box), spinner);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  // With no horizontal scrolling, the rows have to fit the dialog's width; only the height
  // scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), box);

  compat::ToolbarView view;
  view.add_top_bar(header);
  view.set_content(scrolled);
  dialog->set_child(view.widget());
  dialog->present(GTK_WIDGET(m_ctx->window()));
  m_archived_dialog = dialog;

  // The task gets a copy of the organisations, so it holds nothing inside the state cell while it
  // waits.
  spawn(run_archived(shared_from_this(), m_state.get().organisations, dialog, compat::WidgetRef::share(box)));
}

// The parameters are taken by value because the task outlives its caller's locals. Organisations
// are asked one after another, in order, and nothing is drawn until the last has answered.
Task<void> ChatPage::run_archived(std::shared_ptr<ChatPage> self,
                                  std::vector<ffi::OrganisationInfo> organisations,
                                  std::shared_ptr<compat::Dialog> dialog, compat::WidgetRef box) {
  const auto core = self->m_ctx->core();
  std::vector<Archived> archived;
  std::optional<ffi::QueltError> failure;
  for (const auto& organisation : organisations) {
    auto channels = co_await call(core, &ffi::QueltDesktop::chat_archived_channels, organisation.id);
    if (!channels) {
      // A failure does not stop the loop, and a later one overwrites it. With three organisations
      // where the first fails, the second returns two channels and the third none, one section is
      // drawn and the error is not shown; had the second been empty too, the error would be the
      // note.
      failure = channels.error();
    } else if (!channels->empty()) {
      archived.push_back(Archived{organisation, std::move(*channels)});
    }
  }

  // Emptying the box removes the spinner, whichever outcome follows.
  GtkWidget* content = box.get();
  while (GtkWidget* child = gtk_widget_get_first_child(content)) gtk_box_remove(GTK_BOX(content), child);

  if (archived.empty()) {
    GtkWidget* note = text(failure ? failure->display() : "Aucun canal archivé.", {"dim-label"});
    gtk_widget_set_halign(note, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(note, 24);
    gtk_box_append(GTK_BOX(content), note);
    co_return;
  }
  const std::string web_base = core->web_base();
  GtkWindow* window = self->m_ctx->window();
  for (const auto& [organisation, channels] : archived) {
    GtkWidget* list = boxed_list();
    for (const auto& channel : channels)
      gtk_list_box_append(GTK_LIST_BOX(list), archived_row(channel, web_base, window));
    // The label is worked out against this organisation alone, so the others cannot affect it;
    // `set_title` passes them all.
    const std::vector<ffi::OrganisationInfo> only{organisation};
    const auto label = model::chat::organisation_label(organisation.id, channels, only);
    gtk_box_append(GTK_BOX(content), section(label, list));
  }
  (void)dialog;  // held so the rows land in a dialog that still exists, even closed
}

}  // namespace quelt::ui::chat
