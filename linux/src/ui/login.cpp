/*
 * Builds the sign-in page once, with the widgets for all its states, then shows, hides and
 * relabels them as the state changes. create() must own the page through a shared_ptr before
 * build() connects the buttons, and build() ends by drawing the Connecting state. set_state()
 * stores the new state first and derives everything visible from it: description, error line,
 * keychain card, buttons, spinner and focus. A click does not change the state by itself; it runs
 * an action given to create(), and the page moves on at the next set_state().
 */
#include "ui/login.hpp"

#include <adwaita.h>

#include "ui/brand.hpp"
#include "ui/compat/row_titles.hpp"
#include "ui/compat/widget.hpp"
#include "ui/task.hpp"

namespace quelt::ui::login {
namespace {

// Also the description under a Keychain state, which sets none of its own.
constexpr const char* kIdle = "Vos dossiers liés au Drive, vos discussions et QueltAI, même hors ligne.";

// Wraps at about 44 characters. A label made hidden waits for set_state() or support_copied() to
// show it.
GtkWidget* centred_label(const char* text, int bottom_margin, bool hidden) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), true);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 44);
  if (bottom_margin) gtk_widget_set_margin_bottom(label, bottom_margin);
  gtk_widget_set_visible(label, !hidden);
  return label;
}

// A 440 clamp that shows exactly while its child does, so a hidden child leaves no gap.
GtkWidget* clamped(GtkWidget* child) {
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 440);
  // With the threshold equal to the maximum, the child takes the full width up to 440 and then
  // stops, with no gradual narrowing in between.
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 440);
  adw_clamp_set_child(ADW_CLAMP(clamp), child);
  // The binding follows the child's own flag, which hiding the clamp does not alter, and
  // SYNC_CREATE applies the present value at once. Code that shows or hides the child need not
  // know about the clamp.
  g_object_bind_property(child, "visible", clamp, "visible", G_BINDING_SYNC_CREATE);
  return clamp;
}

GtkWidget* pill(const char* label, bool suggested, bool hidden) {
  GtkWidget* b = gtk_button_new_with_label(label);
  if (suggested) gtk_widget_add_css_class(b, "suggested-action");
  gtk_widget_add_css_class(b, "pill");
  gtk_widget_set_halign(b, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(b, !hidden);
  return b;
}

void caption(GtkWidget* w) {
  gtk_widget_add_css_class(w, "caption");
  gtk_widget_add_css_class(w, "dim-label");
}

// The handler receives the page through `data` and has to lock it and test the result, because the
// page may be gone when the click arrives.
template <class Handler>
void on_click(GtkWidget* button, const std::shared_ptr<LoginPage>& page, Handler handler) {
  compat::connect_weak(button, "clicked", page, handler);
}

}  // namespace

// Builds no widgets: build() calls shared_from_this(), which throws while no shared_ptr owns the
// page.
LoginPage::LoginPage(Actions actions) : m_actions(std::move(actions)) {}

std::shared_ptr<LoginPage> LoginPage::create(Actions actions) {
  // The constructor is private, out of std::make_shared's reach, hence the plain `new`.
  std::shared_ptr<LoginPage> page(new LoginPage(std::move(actions)));
  page->build();
  return page;
}

void LoginPage::build() {
  GtkWidget* header = adw_header_bar_new();
  // No title: an empty title widget, in place of the window title.
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  m_view.add_top_bar(header);

  m_status = adw_status_page_new();
  adw_status_page_set_title(ADW_STATUS_PAGE(m_status), "Quelt Desktop");
  GdkPaintable* mark = GDK_PAINTABLE(brand::brand_mark_new(128));
  adw_status_page_set_paintable(ADW_STATUS_PAGE(m_status), mark);
  // The status page holds its own reference to the mark, so the local one is released.
  g_object_unref(mark);
  gtk_widget_add_css_class(m_status, "quelt-login");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);

  m_error = centred_label("", 6, true);

  // The card has a warning icon beside the message and, below them, the technical details in an
  // expander. It stays hidden until a Keychain state brings details.
  m_card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_add_css_class(m_card, "card");
  gtk_widget_set_margin_bottom(m_card, 6);
  gtk_widget_set_visible(m_card, false);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_top(row, 12);
  gtk_widget_set_margin_start(row, 12);
  gtk_widget_set_margin_end(row, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
  gtk_widget_add_css_class(icon, "quelt-state-icon");
  gtk_widget_add_css_class(icon, "warning");
  gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
  m_card_label = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(m_card_label), true);
  gtk_label_set_xalign(GTK_LABEL(m_card_label), 0);
  gtk_widget_set_hexpand(m_card_label, true);
  gtk_label_set_max_width_chars(GTK_LABEL(m_card_label), 40);
  gtk_box_append(GTK_BOX(row), icon);
  gtk_box_append(GTK_BOX(row), m_card_label);
  m_expander = gtk_expander_new("Détails techniques");
  gtk_widget_add_css_class(m_expander, "caption");
  gtk_widget_set_margin_start(m_expander, 12);
  gtk_widget_set_margin_end(m_expander, 12);
  gtk_widget_set_margin_bottom(m_expander, 12);
  m_details = gtk_label_new("");
  gtk_widget_add_css_class(m_details, "caption");
  gtk_widget_add_css_class(m_details, "dim-label");
  gtk_widget_add_css_class(m_details, "monospace");
  // Selectable, so that the user can copy part of the details.
  gtk_label_set_selectable(GTK_LABEL(m_details), true);
  gtk_label_set_wrap(GTK_LABEL(m_details), true);
  // Technical text may hold long runs without spaces, such as paths; breaking inside a word keeps
  // them from widening the card.
  gtk_label_set_wrap_mode(GTK_LABEL(m_details), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(m_details), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(m_details), 48);
  gtk_widget_set_margin_top(m_details, 6);
  gtk_expander_set_child(GTK_EXPANDER(m_expander), m_details);
  gtk_box_append(GTK_BOX(m_card), row);
  gtk_box_append(GTK_BOX(m_card), m_expander);

  m_lead = centred_label("", 6, true);
  m_repair = pill("Créer le trousseau", true, true);
  m_hint = centred_label("", 12, true);
  caption(m_hint);
  m_support = pill("Contacter le support", false, true);
  m_copied = centred_label("Résumé copié, collez-le dans la discussion.", 0, true);
  caption(m_copied);
  m_sign_in = pill("Se connecter avec Quelt", true, false);
  m_spinner = gtk_spinner_new();
  gtk_widget_set_size_request(m_spinner, 32, 32);
  gtk_widget_set_halign(m_spinner, GTK_ALIGN_CENTER);
  // Started once and left running; set_state() just shows or hides it.
  gtk_spinner_start(GTK_SPINNER(m_spinner));
  gtk_widget_set_visible(m_spinner, false);
  m_cancel = pill("Annuler", false, true);
  m_browser_hint = centred_label("Votre navigateur s'ouvre sur la page de connexion de Quelt.", 0, false);
  caption(m_browser_hint);

  // This is the order from top to bottom. The wide texts and the card go in through their clamps,
  // while the buttons, the spinner and the two short notes go in directly.
  for (GtkWidget* w : {clamped(m_error), clamped(m_card), clamped(m_lead), m_repair, clamped(m_hint),
                       m_support, m_copied, m_sign_in, m_spinner, m_cancel, m_browser_hint})
    gtk_box_append(GTK_BOX(box), w);
  adw_status_page_set_child(ADW_STATUS_PAGE(m_status), box);
  // The first page drawn, and drawn again at each step of a sign-in. Its own box stays as it is:
  // centred, it takes the width its texts ask for at its height.
  compat::size_status_texts_by_width(m_status);
  m_view.set_content(m_status);

  auto self = shared_from_this();
  on_click(m_repair, self, [](GtkButton*, gpointer data) {
    // The local pointer keeps the page alive while the action runs, even if the action drops the
    // last other reference to it. The three handlers that follow rely on the same lock.
    auto page = compat::lock<LoginPage>(data);
    if (page && page->m_actions.fix) {
      auto fix = page->m_actions.fix;
      // m_fix comes from the latest Keychain state, the one state in which this button is visible.
      fix(page->m_fix);
    }
  });
  on_click(m_support, self, [](GtkButton*, gpointer data) {
    auto page = compat::lock<LoginPage>(data);
    if (page && page->m_actions.support) {
      auto support = page->m_actions.support;
      support();
    }
  });
  on_click(m_sign_in, self, [](GtkButton*, gpointer data) {
    auto page = compat::lock<LoginPage>(data);
    if (page && page->m_actions.sign_in) {
      auto sign_in = page->m_actions.sign_in;
      sign_in();
    }
  });
  on_click(m_cancel, self, [](GtkButton*, gpointer data) {
    if (auto page = compat::lock<LoginPage>(data)) page->cancel_clicked();
  });

  // Has to come last, as set_state() touches nearly every widget made above.
  set_state(Connecting{});
}

// One button with two meanings. It shows in the Browser and Prompt states, so the second branch
// serves the browser step, where it stops the sign-in; in the prompt it leads back to the keychain
// page.
void LoginPage::cancel_clicked() {
  if (std::holds_alternative<Prompt>(m_state)) {
    auto again = m_actions.keychain_again;
    if (again) again(false);
  } else {
    auto cancel = m_actions.cancel;
    if (cancel) cancel();
  }
}

void LoginPage::set_state(const LoginState& state) {
  // Stored before anything is read: `keychain` and `idle` below point into m_state, not into the
  // argument, and stay valid until the next assignment.
  m_state = state;
  const auto* keychain = std::get_if<Keychain>(&m_state);
  // Tells the two keychain layouts apart. Details that are present, even as an empty string, put
  // the message on the card; without them it goes to the plain error line.
  const bool with_details = keychain && keychain->card.details.has_value();

  // 1. Description, busy flag and error line.
  const char* description = kIdle;
  bool busy = false;
  std::optional<std::string> error;
  if (std::holds_alternative<Connecting>(m_state)) {
    description = "Connexion…";
    busy = true;
  } else if (const auto* idle = std::get_if<Idle>(&m_state)) {
    error = idle->error;
  } else if (std::holds_alternative<Browser>(m_state)) {
    description =
        "Terminez la connexion dans votre navigateur et choisissez les organisations que Quelt Desktop "
        "pourra "
        "voir.";
    busy = true;
  } else if (keychain && !with_details) {
    error = keychain->card.message;
  } else if (std::holds_alternative<Prompt>(m_state)) {
    description = "Répondez à la demande du système…";
    busy = true;
  }
  adw_status_page_set_description(ADW_STATUS_PAGE(m_status), description);

  // 2 and 3. The card, the repair and the support button.
  if (keychain) {
    m_fix = keychain->fix;
    // Details win over the kind of fix: a card with details and Fix::Create reads "Réessayer", and
    // the click still passes Fix::Create.
    const char* repair = with_details                                    ? "Réessayer"
                         : keychain->fix == model::keychain::Fix::Create ? "Créer le trousseau"
                                                                         : "Déverrouiller";
    gtk_button_set_label(GTK_BUTTON(m_repair), repair);
    gtk_label_set_text(GTK_LABEL(m_lead), keychain->lead.value_or("").c_str());
    gtk_label_set_text(GTK_LABEL(m_hint), keychain->hint.value_or("").c_str());
    if (with_details) {
      const std::string& details = *keychain->card.details;
      gtk_label_set_text(GTK_LABEL(m_card_label), keychain->card.message.c_str());
      // The user's choice stays while the same details are shown again.
      if (details != gtk_label_get_text(GTK_LABEL(m_details)))
        gtk_expander_set_expanded(GTK_EXPANDER(m_expander), false);
      // Replaced after the comparison above, which needs the previous text.
      gtk_label_set_text(GTK_LABEL(m_details), details.c_str());
      // Present but empty details keep the card and its message and hide just the expander.
      gtk_widget_set_visible(m_expander, !details.empty());
      gtk_widget_set_visible(m_card, true);
      gtk_widget_set_visible(m_support, true);
    } else {
      gtk_expander_set_expanded(GTK_EXPANDER(m_expander), false);
      gtk_widget_set_visible(m_card, false);
      gtk_widget_set_visible(m_support, false);
    }
  } else {
    // Leaving the keychain page folds the details, so going from Keychain to Prompt and back shows
    // them closed even when the text is the same.
    gtk_expander_set_expanded(GTK_EXPANDER(m_expander), false);
    gtk_widget_set_visible(m_card, false);
    gtk_widget_set_visible(m_support, false);
  }

  // 4. The copied note, the repair, lead and hint, and which button is the suggested one.
  gtk_widget_set_visible(m_copied, false);
  // Visible for both keychain layouts, with or without the card.
  gtk_widget_set_visible(m_repair, keychain != nullptr);
  gtk_widget_set_visible(m_lead, keychain && keychain->lead.has_value());
  gtk_widget_set_visible(m_hint, keychain && keychain->hint.has_value());
  // The repair button carries the suggested style permanently, so the sign-in button gives its own
  // up while both are shown.
  if (keychain) {
    gtk_widget_remove_css_class(m_sign_in, "suggested-action");
  } else {
    gtk_widget_add_css_class(m_sign_in, "suggested-action");
  }

  // 5. Busy or not.
  gtk_widget_set_visible(m_sign_in, !busy);
  gtk_widget_set_visible(m_browser_hint, !busy);
  gtk_widget_set_visible(m_spinner, busy);
  // Connecting is busy too, but offers nothing to cancel.
  gtk_widget_set_visible(m_cancel,
                         std::holds_alternative<Browser>(m_state) || std::holds_alternative<Prompt>(m_state));
  gtk_label_set_text(GTK_LABEL(m_error), error.value_or("").c_str());
  gtk_widget_set_visible(m_error, error.has_value());
  gtk_widget_queue_resize(m_status);

  // 6. Focus once the page is drawn with its new widgets.
  if (!busy) {
    // Weak, so that a pending focus request does not keep a closed page alive.
    std::weak_ptr<LoginPage> weak = weak_from_this();
    // The choice of button is captured as a bool, because `keychain` points into m_state and a
    // newer state may have replaced it by then.
    later([weak, on_repair = keychain != nullptr] {
      auto page = weak.lock();
      if (!page) return;
      gtk_widget_grab_focus(on_repair ? page->m_repair : page->m_sign_in);
    });
  }
}

// The support button shows just for a keychain card with details. If the state has moved on before
// the copy is reported, the note stays hidden, and the next set_state() hides it in any case.
void LoginPage::support_copied() {
  if (gtk_widget_get_visible(m_support)) gtk_widget_set_visible(m_copied, true);
}

}  // namespace quelt::ui::login
