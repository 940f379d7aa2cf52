// Dialogs drawn inside the main window, as the newer toolkit does: a dialog host (an overlay under
// the window's toasts) shows each presented dialog as a centred card over a backdrop; the page
// behind can be neither clicked nor focused, and Escape closes the topmost dialog.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <adwaita.h>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

class Dialog;

class DialogHost : public std::enable_shared_from_this<DialogHost> {
 public:
  // Makes the host the dialog host of `window` (which owns it) around `content`. The caller places
  // `widget()` inside the window's toast overlay.
  static std::shared_ptr<DialogHost> install(GtkWindow* window, GtkWidget* content);
  // The host of the window holding `widget`, if any.
  static std::shared_ptr<DialogHost> of(GtkWidget* widget);

  GtkWidget* widget() const { return m_overlay.get(); }
  GtkWidget* content() const { return m_content; }
  // The topmost dialog shown, if any.
  std::shared_ptr<Dialog> visible_dialog() const;
  std::size_t count() const { return m_dialogs.size(); }

 private:
  friend class Dialog;
  DialogHost() = default;
  void show(const std::shared_ptr<Dialog>& dialog);
  void hide(Dialog* dialog);
  void update_blocking();

  GtkWindow* m_window = nullptr;
  WidgetRef m_overlay;
  GtkWidget* m_content = nullptr;
  std::vector<std::shared_ptr<Dialog>> m_dialogs;  // bottom to top
};

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  static std::shared_ptr<Dialog> create(const std::string& title = "");

  // The card itself.
  GtkWidget* widget() const { return m_card.get(); }
  void set_child(GtkWidget* child);
  GtkWidget* child() const { return m_child; }
  const std::string& title() const { return m_title; }
  void set_title(const std::string& title) { m_title = title; }
  // The card's size (-1: as its content asks).
  void set_content_size(int width, int height);
  // A refused close leaves the dialog shown and emits `close_attempt`.
  void set_can_close(bool can_close) { m_can_close = can_close; }
  // Given focus when presented.
  void set_focus_widget(GtkWidget* widget) { m_focus = widget; }

  // Shows the dialog on the dialog host of `parent`'s window. False when that window has none.
  bool present(GtkWidget* parent);
  // Closes as the user would (Escape): honours a refused close.
  void close();
  // Closes whatever `can_close` says. `closed` is emitted once.
  void force_close();
  bool shown() const { return !m_host.expired(); }

  Signal<> close_attempt;
  Signal<> closed;

 protected:
  Dialog() = default;
  void init();
  // What Escape and close() do, when set (an alert dialog's close response).
  std::function<void()> m_close_override;

 private:
  friend class DialogHost;
  WidgetRef m_backdrop;  // fills the host, holds the card centred
  WidgetRef m_card;
  GtkWidget* m_child = nullptr;
  GtkWidget* m_focus = nullptr;
  std::string m_title;
  bool m_can_close = true;
  bool m_closed = false;
  bool m_card_map_handler = false;  // the map handler is still to connect
  std::weak_ptr<DialogHost> m_host;
};

enum class ResponseLook { Default, Destructive, Suggested };

// A message with a heading, a body, an optional extra child and a row of responses.
class AlertDialog : public Dialog {
 public:
  static std::shared_ptr<AlertDialog> create(const std::string& heading, const std::string& body);

  void add_response(const std::string& id, const std::string& label);
  void set_response_look(const std::string& id, ResponseLook look);
  void set_default_response(const std::string& id);
  void set_close_response(const std::string& id) { m_close_response = id; }
  void set_extra_child(GtkWidget* child);
  const std::string& heading() const { return m_heading; }
  GtkWidget* response_button(const std::string& id) const;

  // Presents the dialog; `chosen` gets the id of the response the user took (the close response
  // for Escape), once.
  void choose(GtkWidget* parent, std::function<void(const std::string&)> chosen);
  // Chooses a response as the user would.
  void respond(const std::string& id);

  Signal<const std::string&> response;

 private:
  AlertDialog() = default;

  struct Response {
    std::string id;
    GtkWidget* button;
  };
  std::string m_heading;
  GtkWidget* m_extra_box = nullptr;
  GtkWidget* m_buttons = nullptr;
  std::vector<Response> m_responses;
  std::string m_close_response = "close";
  bool m_responded = false;
};

}  // namespace quelt::ui::compat

namespace quelt::ui::compat {

// Named pages of preferences with a switcher in the header, and toasts of its own.
class PreferencesDialog : public Dialog {
 public:
  static std::shared_ptr<PreferencesDialog> create(const std::string& title);

  // Adds a page (an AdwPreferencesPage or any widget) under `name`.
  void add_page(GtkWidget* page, const std::string& name, const std::string& title, const std::string& icon_name);
  void set_visible_page(const std::string& name);
  std::string visible_page() const;
  void add_toast(AdwToast* toast);
  GtkWidget* stack() const { return m_stack; }

 private:
  PreferencesDialog() = default;
  GtkWidget* m_stack = nullptr;
  GtkWidget* m_toasts = nullptr;
  GtkWidget* m_switcher = nullptr;
};

}  // namespace quelt::ui::compat
