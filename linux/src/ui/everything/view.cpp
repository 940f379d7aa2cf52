// The view's widgets and handlers.
#include "ui/everything/view.hpp"

#include <utility>

#include "ui/compat/row_titles.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::everything {
namespace {

using compat::connect_weak;
using compat::hold;
using compat::lock;

// An action row whose prefix is the check button, which the whole row activates.
GtkWidget* check_row(const char* title, GtkWidget* check) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), check);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), check);
  return row;
}

}  // namespace

// Construction is split in steps because connect_handlers() calls shared_from_this(), which needs
// a shared_ptr to own the view already, and because it connects to widgets that the two build
// steps create.
std::shared_ptr<EverythingView> EverythingView::create(std::shared_ptr<Ctx> ctx, OnChange on_change) {
  auto view = std::make_shared<EverythingView>(Private{}, std::move(ctx), std::move(on_change));
  view->build_choice();
  view->build_groups();
  view->connect_handlers();
  return view;
}

// An empty callback is wrapped as well, so m_on_change itself is not null and changed() only has
// to test the function inside it.
EverythingView::EverythingView(Private, std::shared_ptr<Ctx> ctx, OnChange on_change)
    : m_ctx(std::move(ctx)), m_on_change(std::make_shared<OnChange>(std::move(on_change))) {}

void EverythingView::build_choice() {
  // The view holds the page; the other widgets made here are plain pointers kept alive by being
  // inside it.
  m_choice = hold(adw_status_page_new());
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(m_choice.get()), "folder-remote-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(m_choice.get()), "Synchroniser le Drive");
  adw_status_page_set_description(
      ADW_STATUS_PAGE(m_choice.get()),
      "Les fichiers de vos organisations sur cet ordinateur, à jour des deux côtés, "
      "même hors ligne.");

  m_all_check = gtk_check_button_new();
  // Active from the start, so pressing "Continuer" without touching the choice starts the full
  // sync, provided a folder is known.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(m_all_check), true);
  m_all_row = check_row("Tout synchroniser", m_all_check);

  m_base_row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(m_base_row), "Dossier");
  gtk_widget_add_css_class(m_base_row, "property");
  m_change = button("Changer…", {"flat"});
  adw_action_row_add_suffix(ADW_ACTION_ROW(m_base_row), m_change);
  // The folder only matters for "Tout synchroniser".
  g_object_bind_property(m_all_check, "active", m_base_row, "sensitive", G_BINDING_SYNC_CREATE);

  m_chosen_check = gtk_check_button_new();
  // Grouping makes the two buttons exclusive, which is why run_decide() reads only m_all_check.
  gtk_check_button_set_group(GTK_CHECK_BUTTON(m_chosen_check), GTK_CHECK_BUTTON(m_all_check));
  GtkWidget* chosen_row = check_row("Choisir mes dossiers", m_chosen_check);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(chosen_row),
                              "Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.");

  GtkWidget* group = adw_preferences_group_new();
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), m_all_row);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), m_base_row);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), chosen_row);
  // The page shown at sign-in: each of its rows would lay its texts out dozens of times there.
  compat::size_titles_by_width(group);

  m_continue = button("Continuer", {"suggested-action", "pill"});
  gtk_widget_set_halign(m_continue, GTK_ALIGN_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_box_append(GTK_BOX(box), group);
  gtk_box_append(GTK_BOX(box), m_continue);
  GtkWidget* clamp = adw_clamp_new();
  // The content takes the available width up to 560 and stays centred in anything wider.
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 560);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  adw_status_page_set_child(ADW_STATUS_PAGE(m_choice.get()), clamp);
  compat::size_status_texts_by_width(m_choice.get());
  compat::size_by_width(box);
}

void EverythingView::build_groups() {
  // Held separately from the choice page, since this group and the card are not its children.
  m_orgs_group = hold(adw_preferences_group_new());
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(m_orgs_group.get()), "Tout synchroniser");
  m_open = icon_button("folder-open-symbolic", "Ouvrir le dossier");
  adw_preferences_group_set_header_suffix(ADW_PREFERENCES_GROUP(m_orgs_group.get()), m_open);
  // Stays hidden until render() receives a state in mode All.
  gtk_widget_set_visible(m_orgs_group.get(), false);

  m_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_add_css_class(m_card, "card");
  gtk_widget_add_css_class(m_card, "quelt-activity-card");
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  // The labels start empty; render_card() writes them before the card can be seen.
  m_card_title = gtk_label_new(nullptr);
  gtk_widget_add_css_class(m_card_title, "heading");
  gtk_label_set_xalign(GTK_LABEL(m_card_title), 0);
  gtk_label_set_wrap(GTK_LABEL(m_card_title), true);
  // The title takes the spare width, which pushes the spinner to the far end of the line.
  gtk_widget_set_hexpand(m_card_title, true);
  m_card_spinner = compat::spinner_new();
  gtk_box_append(GTK_BOX(head), m_card_title);
  gtk_box_append(GTK_BOX(head), m_card_spinner);
  m_card_text = gtk_label_new(nullptr);
  gtk_widget_add_css_class(m_card_text, "dim-label");
  gtk_label_set_xalign(GTK_LABEL(m_card_text), 0);
  gtk_label_set_wrap(GTK_LABEL(m_card_text), true);
  m_other_folder = button("Choisir un autre dossier…", {"pill"});
  gtk_widget_set_halign(m_other_folder, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(m_card), head);
  gtk_box_append(GTK_BOX(m_card), m_card_text);
  gtk_box_append(GTK_BOX(m_card), m_other_folder);

  // The group owns the card, and it is the group that render_card() shows or hides, never the card
  // alone.
  m_card_group = hold(adw_preferences_group_new());
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_card_group.get()), m_card);
  gtk_widget_set_visible(m_card_group.get(), false);

  // Created without a title: render() sets one before it reveals the banner.
  m_gone_banner = compat::Banner::create("");
  m_gone_banner->set_button_label("Compris");
  m_gone_banner->set_revealed(false);
}

void EverythingView::connect_handlers() {
  // The handlers below look the view up again at each click and do nothing once it is gone, so the
  // widgets do not keep it alive.
  auto self = shared_from_this();
  // With false the picked folder is only remembered and drawn on the choice page; the sync waits
  // for "Continuer".
  connect_weak(m_change, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto view = lock<EverythingView>(data)) view->pick_folder(false);
  });
  connect_weak(m_continue, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto view = lock<EverythingView>(data)) view->decide();
  });
  // With true the sync starts in the picked folder right away, as this button sits on the card,
  // where no "Continuer" follows.
  connect_weak(m_other_folder, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto view = lock<EverythingView>(data)) view->pick_folder(true);
  });
  connect_weak(m_open, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto view = lock<EverythingView>(data)) view->open_base();
  });
  // The banner's signal takes a callable rather than a GTK callback with a data pointer, so the
  // weak pointer is captured by hand.
  std::weak_ptr<EverythingView> weak = self;
  m_gone_banner->button_clicked.connect([weak] {
    if (auto view = weak.lock()) view->told();
  });
}

void EverythingView::pick_folder(bool start) {
  // The task receives a shared pointer, so the view outlives the folder dialog and the core call
  // even if its page is dropped meanwhile.
  spawn(run_pick(shared_from_this(), start));
}

void EverythingView::decide() {
  // Which choice applies is read when the task runs, from the check buttons, so nothing about it
  // is stored in the view.
  spawn(run_decide(shared_from_this()));
}

void EverythingView::switched(const std::string& org_id, bool included) {
  // Set while render_orgs() puts the switches in place: only changes made outside a redraw go to
  // the core.
  if (m_updating) return;
  spawn(run_include(shared_from_this(), org_id, included));
}

void EverythingView::told() {
  // Hidden at once: what the core answers changes nothing the user sees.
  m_gone_banner->set_revealed(false);
  // Only the context is passed, because the task touches no widget and need not keep the view
  // alive.
  spawn(run_told(m_ctx));
}

void EverythingView::open_base() const {
  // Before the first render() there is no base folder to open. The folder used is the one in the
  // last state, not m_chosen, which may be a pick that was never started.
  if (!m_info) return;
  open_folder(m_ctx->window(), std::filesystem::path(m_info->base));
}

// The tasks call this only after the core accepted a request. It leaves m_info and the widgets
// alone: they follow when render() is given a new state.
void EverythingView::changed() const {
  if (*m_on_change) (*m_on_change)();
}

}  // namespace quelt::ui::everything
