/*
 * Shows dialogs as cards stacked in an overlay inside a window. The window owns a DialogHost
 * through its object data; presenting a dialog finds that host from any widget of the window and
 * pushes the dialog on the host's list, whose last entry is the topmost. The list holds strong
 * references, so a shown dialog stays alive without its caller, while the dialog refers back to
 * the host weakly. User closes go through close(), which may be refused or redirected, and end in
 * force_close(), which leaves the host and then emits `closed`. Alert and preferences dialogs
 * build their content on this base.
 */
#include "ui/compat/dialog.hpp"
#include "ui/compat/scrolled.hpp"
#include "util/glib.hpp"

#include <adwaita.h>

#include <algorithm>

namespace quelt::ui::compat {

namespace {
// Key of the window's object data holding the host: install() writes it and of() reads it.
constexpr const char* kHostKey = "quelt-dialog-host";
}

std::shared_ptr<DialogHost> DialogHost::install(GtkWindow* window, GtkWidget* content) {
  mend_scrolled_windows();  // each dialog page holds one
  std::shared_ptr<DialogHost> host(new DialogHost());
  host->m_window = window;
  host->m_overlay = hold(gtk_overlay_new());
  gtk_widget_add_css_class(host->m_overlay.get(), "quelt-dialog-host");
  host->m_content = content;
  gtk_overlay_set_child(GTK_OVERLAY(host->m_overlay.get()), content);
  using Owned = util::GUserData<std::shared_ptr<DialogHost>>;
  // The window's data holds a strong reference to the host, so the host lasts until that data is
  // cleared with the window.
  g_object_set_data_full(G_OBJECT(window), kHostKey, Owned::make(host), [](gpointer p) {
    DialogHost& owned = *Owned::of(p);
    owned.m_window = nullptr;
    // Dialogs still shown go with the window, each told once.
    auto dialogs = owned.m_dialogs;
    // Walks a copy, topmost first, because each force_close() erases its dialog from m_dialogs
    // through hide(). The host is released only after the loop, so the dialogs can still lock
    // their weak pointer to it.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) (*it)->force_close();
    Owned::release(p);
  });

  // Escape closes the topmost dialog before any widget of the page sees it.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  connect_weak(keys, "key-pressed", host,
               [](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) -> gboolean {
                 auto self = lock<DialogHost>(data);
                 // Returning false lets the key travel on to the page, as it does when no dialog
                 // is shown.
                 if (!self || keyval != GDK_KEY_Escape) return false;
                 auto top = self->visible_dialog();
                 if (!top) return false;
                 top->close();
                 // The key counts as handled even when the dialog refuses to close, so the page
                 // never reacts to an Escape meant for a dialog.
                 return true;
               });
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  return host;
}

std::shared_ptr<DialogHost> DialogHost::of(GtkWidget* widget) {
  GtkRoot* root = widget ? gtk_widget_get_root(widget) : nullptr;
  GtkWidget* window = root ? GTK_WIDGET(root) : widget;
  // A widget that is not yet inside a window has no window to ask, and gives no host.
  if (!window || !GTK_IS_WINDOW(window)) return nullptr;
  auto* owned = static_cast<std::shared_ptr<DialogHost>*>(g_object_get_data(G_OBJECT(window), kHostKey));
  return owned ? *owned : nullptr;
}

std::shared_ptr<Dialog> DialogHost::visible_dialog() const {
  return m_dialogs.empty() ? nullptr : m_dialogs.back();
}

void DialogHost::show(const std::shared_ptr<Dialog>& dialog) {
  // The list and the overlay grow in the same order, so the last entry is also the one drawn on
  // top.
  m_dialogs.push_back(dialog);
  gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay.get()), dialog->m_backdrop.get());
  // Has to run before the focus grab: it makes the new card focusable and the cards below it not.
  update_blocking();
  GtkWidget* focus = dialog->m_focus ? dialog->m_focus : dialog->m_card.get();
  gtk_widget_grab_focus(focus);
}

void DialogHost::hide(Dialog* dialog) {
  // A dialog that is not in the list is ignored, so hiding twice does nothing.
  auto found = std::find_if(m_dialogs.begin(), m_dialogs.end(), [&](auto& d) { return d.get() == dialog; });
  if (found == m_dialogs.end()) return;
  auto keep = *found;  // until it has left the tree
  // Erased before update_blocking() and visible_dialog(), so that both already see the dialog
  // below as the topmost and hand it input and focus.
  m_dialogs.erase(found);
  gtk_overlay_remove_overlay(GTK_OVERLAY(m_overlay.get()), dialog->m_backdrop.get());
  update_blocking();
  if (auto top = visible_dialog()) {
    gtk_widget_grab_focus(top->m_focus ? top->m_focus : top->m_card.get());
  }
}

// Only the topmost dialog takes pointer and keyboard; everything under it is inert.
void DialogHost::update_blocking() {
  // The page is blocked as soon as one dialog is shown. With two dialogs, i = 0 gives 1 == 2, so
  // the lower card is inert, and i = 1 gives 2 == 2, so the upper one takes input. Run this after
  // every change to m_dialogs, or a card may keep the wrong state.
  bool blocked = !m_dialogs.empty();
  gtk_widget_set_can_target(m_content, !blocked);
  gtk_widget_set_can_focus(m_content, !blocked);
  for (std::size_t i = 0; i < m_dialogs.size(); ++i) {
    bool top = i + 1 == m_dialogs.size();
    gtk_widget_set_can_target(m_dialogs[i]->m_card.get(), top);
    gtk_widget_set_can_focus(m_dialogs[i]->m_card.get(), top);
  }
}

std::shared_ptr<Dialog> Dialog::create(const std::string& title) {
  std::shared_ptr<Dialog> dialog(new Dialog());
  dialog->m_title = title;
  dialog->init();
  return dialog;
}

// Builds the backdrop and card; it must run before anything that uses widget(), such as
// set_child(). It is separate from create() so that the derived dialogs can construct their own
// type and then call it.
void Dialog::init() {
  m_backdrop = hold(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_widget_add_css_class(m_backdrop.get(), "quelt-dialog-backdrop");
  gtk_widget_set_hexpand(m_backdrop.get(), true);
  gtk_widget_set_vexpand(m_backdrop.get(), true);
  m_card = hold(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_widget_add_css_class(m_card.get(), "quelt-dialog");
  gtk_widget_add_css_class(m_card.get(), "background");
  gtk_widget_set_halign(m_card.get(), GTK_ALIGN_CENTER);
  gtk_widget_set_valign(m_card.get(), GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(m_card.get(), true);
  gtk_widget_set_focusable(m_card.get(), true);
  gtk_box_append(GTK_BOX(m_backdrop.get()), m_card.get());
  // Focus moves into the card once it is on screen (a grab before mapping may not hold).
  m_card_map_handler = true;
  // Clicks on the backdrop go nowhere.
  GtkGesture* swallow = gtk_gesture_click_new();
  gtk_widget_add_controller(m_backdrop.get(), GTK_EVENT_CONTROLLER(swallow));
}

// Replaces the card's content; null just empties the card. The box drops its reference to the old
// child, so a caller that wants to reuse that child must hold one of its own.
void Dialog::set_child(GtkWidget* child) {
  if (m_child) gtk_box_remove(GTK_BOX(m_card.get()), m_child);
  m_child = child;
  if (child) {
    gtk_widget_set_vexpand(child, true);
    gtk_box_append(GTK_BOX(m_card.get()), child);
  }
}

void Dialog::set_content_size(int width, int height) { gtk_widget_set_size_request(m_card.get(), width, height); }

bool Dialog::present(GtkWidget* parent) {
  auto host = DialogHost::of(parent);
  if (!host) return false;
  // Already shown: presenting again on the same host succeeds without stacking the dialog twice,
  // and on another host it fails and leaves the dialog where it is.
  if (auto current = m_host.lock()) return current == host;
  // Cleared on each showing, so a dialog closed earlier can be presented again and emit `closed`
  // again.
  m_closed = false;
  m_host = host;
  host->show(shared_from_this());
  // Connected on the first presentation only; later ones reuse the handler, which would otherwise
  // pile up.
  if (m_card_map_handler) {
    m_card_map_handler = false;
    connect_weak(m_card.get(), "map", shared_from_this(), [](GtkWidget*, gpointer data) {
      auto self = lock<Dialog>(data);
      if (!self) return;
      auto host = self->m_host.lock();
      // By the time the card is mapped another dialog may lie over it, and that one must keep the
      // focus.
      if (host && host->visible_dialog() == self) gtk_widget_grab_focus(self->m_focus ? self->m_focus : self->widget());
    });
  }
  return true;
}

// An override comes before `can_close`: a dialog that has one, like an alert, neither consults the
// flag nor emits `close_attempt`. The override has to close the dialog itself.
void Dialog::close() {
  if (!shown()) return;
  if (m_close_override) {
    m_close_override();
    return;
  }
  if (!m_can_close) {
    close_attempt.emit();
    return;
  }
  force_close();
}

void Dialog::force_close() {
  auto self = shared_from_this();  // the host may hold the last reference
  auto host = m_host.lock();
  // Reset before the host is told, so shown() is already false for whatever runs during hide() and
  // in the `closed` handlers, and a close() made there does nothing.
  m_host.reset();
  if (host) host->hide(this);
  // The flag is set before emitting, so a handler that calls force_close() again does not emit
  // `closed` a second time.
  if (m_closed) return;
  m_closed = true;
  closed.emit();
}

std::shared_ptr<AlertDialog> AlertDialog::create(const std::string& heading, const std::string& body) {
  std::shared_ptr<AlertDialog> dialog(new AlertDialog());
  // The card must exist before the CSS class and the content are put on it.
  dialog->init();
  dialog->m_heading = heading;
  gtk_widget_add_css_class(dialog->widget(), "quelt-alert");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_add_css_class(box, "quelt-alert-message");
  GtkWidget* title = gtk_label_new(heading.c_str());
  gtk_widget_add_css_class(title, "title-2");
  gtk_label_set_wrap(GTK_LABEL(title), true);
  gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
  gtk_box_append(GTK_BOX(box), title);
  GtkWidget* text = gtk_label_new(body.c_str());
  gtk_label_set_wrap(GTK_LABEL(text), true);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 40);
  // An empty body would still take the box's 12 px spacing, so its label is hidden instead.
  gtk_widget_set_visible(text, !body.empty());
  gtk_box_append(GTK_BOX(box), text);
  dialog->m_extra_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_visible(dialog->m_extra_box, false);
  gtk_box_append(GTK_BOX(box), dialog->m_extra_box);
  dialog->m_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  // All response buttons get the same width, that of the widest.
  gtk_box_set_homogeneous(GTK_BOX(dialog->m_buttons), true);
  gtk_widget_add_css_class(dialog->m_buttons, "quelt-alert-responses");
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(outer), box);
  gtk_box_append(GTK_BOX(outer), dialog->m_buttons);
  dialog->set_child(outer);
  gtk_widget_set_size_request(dialog->widget(), 300, -1);
  // The override is stored in the dialog itself, so a strong pointer here would keep the dialog
  // alive for ever.
  std::weak_ptr<AlertDialog> weak = dialog;
  dialog->m_close_override = [weak] {
    if (auto self = weak.lock()) self->respond(self->m_close_response);
  };
  return dialog;
}

// Adds a button that answers with `id`. Looks and the default response find buttons by id, so they
// must be set after this call; with a repeated id they find the first button.
void AlertDialog::add_response(const std::string& id, const std::string& label) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_button_set_use_underline(GTK_BUTTON(button), true);
  gtk_widget_set_hexpand(button, true);
  m_responses.push_back(Response{id, button});
  gtk_box_append(GTK_BOX(m_buttons), button);
  auto self = std::static_pointer_cast<AlertDialog>(shared_from_this());
  using Target = std::pair<std::weak_ptr<AlertDialog>, std::string>;
  // Each button's handler owns a weak pointer to the dialog and a copy of the id, freed with the
  // signal closure. The weak pointer avoids a cycle of dialog, button and handler.
  auto clicked = +[](GtkButton*, gpointer p) {
    const Target& target = util::GUserData<Target>::of(p);
    if (auto dialog = target.first.lock()) dialog->respond(target.second);
  };
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(clicked), util::GUserData<Target>::make(self, id),
      util::GUserData<Target>::release_closure, GConnectFlags(0));
}

GtkWidget* AlertDialog::response_button(const std::string& id) const {
  for (const auto& r : m_responses) {
    if (r.id == id) return r.button;
  }
  return nullptr;
}

void AlertDialog::set_response_look(const std::string& id, ResponseLook look) {
  GtkWidget* button = response_button(id);
  if (!button) return;
  // Both classes go first, so a later look replaces an earlier one and Default leaves neither.
  gtk_widget_remove_css_class(button, "destructive-action");
  gtk_widget_remove_css_class(button, "suggested-action");
  if (look == ResponseLook::Destructive) gtk_widget_add_css_class(button, "destructive-action");
  if (look == ResponseLook::Suggested) gtk_widget_add_css_class(button, "suggested-action");
}

void AlertDialog::set_default_response(const std::string& id) {
  // The default response is simply the widget focused when the dialog is presented or comes back
  // to the top; an unknown id changes nothing.
  if (GtkWidget* button = response_button(id)) set_focus_widget(button);
}

// Replaces the extra child; null empties the box and hides it, so that it takes no spacing.
void AlertDialog::set_extra_child(GtkWidget* child) {
  while (GtkWidget* c = gtk_widget_get_first_child(m_extra_box)) gtk_box_remove(GTK_BOX(m_extra_box), c);
  if (child) gtk_box_append(GTK_BOX(m_extra_box), child);
  gtk_widget_set_visible(m_extra_box, child != nullptr);
}

void AlertDialog::choose(GtkWidget* parent, std::function<void(const std::string&)> chosen) {
  if (chosen) {
    // Handlers stay connected to `response` after they have run. When a dialog is shown again with
    // choose(), the first call's handler still fires, but its flag is true and only the new
    // callback gets the id.
    auto once = std::make_shared<bool>(false);
    response.connect([chosen = std::move(chosen), once](const std::string& id) {
      if (*once) return;
      *once = true;
      chosen(id);
    });
  }
  // Lets a dialog that was answered before be answered again.
  m_responded = false;
  present(parent);
}

// Emits `response` first and `closed` after it. The flag is set before emitting, so a handler that
// calls close(), which leads back here through the override, finds the answer already given. A
// forced close, as when the window goes, does not pass here and emits only `closed`.
void AlertDialog::respond(const std::string& id) {
  if (m_responded) return;
  m_responded = true;
  // Handlers may drop the last outside reference, and force_close() still has to run on a live
  // object.
  auto self = shared_from_this();
  response.emit(id);
  force_close();
}

}  // namespace quelt::ui::compat

namespace quelt::ui::compat {

std::shared_ptr<PreferencesDialog> PreferencesDialog::create(const std::string& title) {
  std::shared_ptr<PreferencesDialog> dialog(new PreferencesDialog());
  dialog->init();
  dialog->set_title(title);
  dialog->m_stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(dialog->m_stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  gtk_widget_set_vexpand(dialog->m_stack, true);
  GtkWidget* header = adw_header_bar_new();
  // The switcher reads an AdwViewStack; a plain stack switcher is the 4.8 form for a GtkStack.
  GtkWidget* switcher = gtk_stack_switcher_new();
  gtk_stack_switcher_set_stack(GTK_STACK_SWITCHER(switcher), GTK_STACK(dialog->m_stack));
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), switcher);
  dialog->m_switcher = switcher;
  // Inside the main window the header's own buttons would act on the window: the dialog has its
  // close button instead.
  adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(header), false);
  // With both sets of window buttons off, the button packed below is the header's only close
  // control.
  adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(header), false);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(close, "Fermer");
  gtk_widget_add_css_class(close, "flat");
  gtk_widget_set_valign(close, GTK_ALIGN_CENTER);
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), close);
  // Goes through close(), not force_close(), so `can_close` is honoured as it is for Escape. The
  // callback reads its data back as a Dialog, hence the cast.
  connect_weak(close, "clicked", std::static_pointer_cast<Dialog>(dialog), [](GtkButton*, gpointer data) {
    if (auto self = lock<Dialog>(data)) self->close();
  });
  dialog->m_toasts = adw_toast_overlay_new();
  // The overlay wraps only the stack, so toasts appear over the page and leave the header clear.
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(dialog->m_toasts), dialog->m_stack);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), header);
  gtk_box_append(GTK_BOX(box), dialog->m_toasts);
  dialog->set_child(box);
  dialog->set_content_size(640, 560);
  return dialog;
}

void PreferencesDialog::add_page(GtkWidget* page, const std::string& name, const std::string& title,
                                 const std::string& icon_name) {
  GtkStackPage* stack_page = gtk_stack_add_titled(GTK_STACK(m_stack), page, name.c_str(), title.c_str());
  // With no icon the switcher shows the page's title as text.
  if (!icon_name.empty()) gtk_stack_page_set_icon_name(stack_page, icon_name.c_str());
}

void PreferencesDialog::set_visible_page(const std::string& name) {
  gtk_stack_set_visible_child_name(GTK_STACK(m_stack), name.c_str());
}

std::string PreferencesDialog::visible_page() const {
  const char* name = gtk_stack_get_visible_child_name(GTK_STACK(m_stack));
  // The stack gives null while it has no visible page; that becomes an empty string.
  return name ? name : "";
}

void PreferencesDialog::add_toast(AdwToast* toast) { adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(m_toasts), toast); }

}  // namespace quelt::ui::compat
