/*
 * Keeps one expander row per linked folder in step with its records. `link_widgets` builds the row
 * and binds its handlers to the link's id; `fill` then has to run before the row shows any state,
 * and runs again at each redraw. `fill` compares most texts and icons with what is on screen and
 * writes only differences, so a redraw disturbs little. The state icon works through a key stored
 * in `LinkWidgets`, which must always describe what the icon box holds.
 */
#include "ui/drive/link_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "model/activity.hpp"
#include "model/drive.hpp"
#include "ui/drive.hpp"
#include "ui/kit.hpp"
#include "util/glib.hpp"

namespace quelt::ui::drive {
namespace {

using model::drive::Tone;
using Handler = std::function<void()>;

// The handler is moved to the heap and passed as the signal's user data. GLib calls
// `release_closure` when the connection ends, for example when the widget is destroyed, so the
// handler lives as long as the signal can fire.
void on_signal(GtkWidget* widget, const char* signal, Handler handler) {
  g_signal_connect_data(widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          // The handler may redraw the page and drop this widget: run a copy.
                          Handler run = util::GUserData<Handler>::of(data);
                          if (run) run();
                        }),
                        util::GUserData<Handler>::make(std::move(handler)),
                        util::GUserData<Handler>::release_closure, GConnectFlags(0));
}

// Copies both the callback and the id, since the `LinkHandlers` passed in may be gone by the time
// of a click. A callback left empty is skipped, as calling an empty std::function throws.
Handler bound(const std::function<void(const std::string&)>& handler, const std::string& id) {
  return [handler, id] {
    if (handler) handler(id);
  };
}

// The subtitle is left empty for `fill`, and made selectable so that a path can be copied where
// the platform supports it.
GtkWidget* detail_row(const char* title) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  compat::action_row_set_subtitle_selectable(row, true);
  return row;
}

// Whether a row's subtitle already shows `text`: the getter gives the text as shown (markup read)
// or as set (escaped), and either equals `text` only when the row shows it.
bool shows(const char* subtitle, const std::string& text) {
  return subtitle != nullptr && text == subtitle;
}

// Compares the plain text but sets the escaped one, because the row reads its subtitle as markup.
// A text with "&" may compare unequal to its escaped form, which only means setting it again.
void set_subtitle(GtkWidget* row, const std::string& text) {
  if (!shows(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), text))
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), glib_escape(text).c_str());
}

// The tone of a link's state icon when no spinner shows.
std::optional<std::string_view> icon_tone(Tone tone, const ffi::drive::DriveLinkInfo& link) {
  switch (tone) {
    case Tone::Plain: {
      // A plain link is accented only while it is neither paused nor offline; in those two states
      // the icon stays untinted.
      const bool offline = std::holds_alternative<ffi::drive::DriveLinkState::Offline>(link.state.value);
      if (link.paused || offline) return std::nullopt;
      return "accent";
    }
    case Tone::Busy:
      return "accent";
    case Tone::Warning:
      return "warning";
    case Tone::Error:
      return "error";
  }
  return std::nullopt;
}

std::optional<std::string> owned(std::optional<std::string_view> tone) {
  if (!tone) return std::nullopt;
  return std::string(*tone);
}

// Replaces the icon only when its key changes: an unchanged state never builds a widget.
void show_icon(LinkWidgets& w, bool busy, std::string_view icon, std::optional<std::string_view> tone) {
  // An icon "x" with tone "warning" gives "x:warning", and without a tone "x:". A busy link gives
  // just "spinner", whatever its icon or tone, which works because `fill` passes the same accent
  // for each spinner.
  std::string key = busy ? "spinner" : fmt::format("{}:{}", icon, tone.value_or(""));
  // Returning before anything is built also lets a running spinner keep its animation instead of
  // starting over.
  if (key == w.icon_key) return;
  GtkWidget* shown = nullptr;
  if (busy) {
    shown = compat::spinner_new();
    gtk_widget_set_size_request(shown, 16, 16);
  } else {
    shown = gtk_image_new_from_icon_name(std::string(icon).c_str());
  }
  // Each removal makes the next child the first one, so asking again until there is none empties
  // the box.
  while (GtkWidget* child = gtk_widget_get_first_child(w.icon_box))
    gtk_box_remove(GTK_BOX(w.icon_box), child);
  gtk_box_append(GTK_BOX(w.icon_box), tinted(shown, owned(tone)));
  w.icon_key = std::move(key);
}

}  // namespace

// The id is kept for the page to tell whether its rows still match the links. The handlers get the
// id and not the record, so they cannot act on an outdated copy of the link.
LinkWidgets link_widgets(const std::string& id, const LinkHandlers& handlers) {
  LinkWidgets w;
  w.id = id;
  w.expander = adw_expander_row_new();

  w.icon_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(w.icon_box, GTK_ALIGN_CENTER);
  adw_expander_row_add_prefix(ADW_EXPANDER_ROW(w.expander), w.icon_box);

  w.bar = gtk_progress_bar_new();
  gtk_widget_add_css_class(w.bar, "quelt-thin-bar");
  gtk_widget_set_valign(w.bar, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(w.bar, 100, -1);
  // Hidden until `fill` finds progress to show.
  gtk_widget_set_visible(w.bar, false);
  compat::expander_row_add_suffix(w.expander, w.bar);

  w.pause_button = gtk_button_new();
  gtk_widget_add_css_class(w.pause_button, "flat");
  gtk_widget_add_css_class(w.pause_button, "circular");
  gtk_widget_set_valign(w.pause_button, GTK_ALIGN_CENTER);
  on_signal(w.pause_button, "clicked", bound(handlers.toggle_pause, id));
  compat::expander_row_add_suffix(w.expander, w.pause_button);

  w.local_row = detail_row("Sur cet ordinateur");
  GtkWidget* open = gtk_image_new_from_icon_name("folder-open-symbolic");
  adw_action_row_add_suffix(ADW_ACTION_ROW(w.local_row), open);
  // An AdwActionRow is not activatable by default; without this a click would never emit
  // "activated".
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(w.local_row), true);
  gtk_widget_set_tooltip_text(w.local_row, "Ouvrir le dossier");
  on_signal(w.local_row, "activated", bound(handlers.open_local, id));
  adw_expander_row_add_row(ADW_EXPANDER_ROW(w.expander), w.local_row);

  w.remote_row = detail_row("Dans le Drive");
  adw_expander_row_add_row(ADW_EXPANDER_ROW(w.expander), w.remote_row);

  // The button rows are shared objects kept in `LinkWidgets`, as `fill` still needs this one to
  // show or hide it.
  w.sync_row = compat::ButtonRow::create("Synchroniser maintenant");
  w.sync_row->set_start_icon("view-refresh-symbolic");
  w.sync_row->activated.connect(bound(handlers.sync_now, id));
  adw_expander_row_add_row(ADW_EXPANDER_ROW(w.expander), w.sync_row->widget());

  w.unlink_row = compat::ButtonRow::create("Délier ce dossier…", compat::ButtonLook::Destructive);
  w.unlink_row->activated.connect(bound(handlers.unlink, id));
  adw_expander_row_add_row(ADW_EXPANDER_ROW(w.expander), w.unlink_row->widget());
  return w;
}

void fill(LinkWidgets& w, const ffi::drive::DriveLinkInfo& link, const ffi::drive::DriveActivity& activity,
          model::time::Instant now, std::optional<std::string_view> home) {
  // The row and its state text are worked out for the same `now`, so times in them are measured
  // from one moment.
  const model::drive::LinkRow row = model::drive::link_row(link, now);
  const auto [state, tone] = model::drive::state_text(link, now);
  const auto progress = model::activity::link_progress(link, activity);

  // The title is compared in escaped form, since the getter returns the string as it was set.
  const std::string title = glib_escape(row.title);
  if (title != adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w.expander)))
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.expander), title.c_str());
  // Progress text, when there is some, takes the place of the state text.
  const std::string& subtitle = progress ? progress->text : state;
  if (!shows(adw_expander_row_get_subtitle(ADW_EXPANDER_ROW(w.expander)), subtitle))
    adw_expander_row_set_subtitle(ADW_EXPANDER_ROW(w.expander), glib_escape(subtitle).c_str());

  // The bar is shown before its value is set, but nothing is painted until control returns to the
  // main loop, so the old value is not seen.
  gtk_widget_set_visible(w.bar, progress.has_value());
  if (progress) {
    if (progress->pulse) {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w.bar));
    } else {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), std::clamp(progress->fraction, 0.0, 1.0));
    }
  }

  // A paused link keeps its state icon while its bar still moves; a running round always spins.
  const bool busy = tone == Tone::Busy || (progress.has_value() && !link.paused);
  // With a plain tone and progress, a running link gives busy and an accented spinner. The same
  // link paused gives not busy, and `icon_tone` returns none, so its own icon shows untinted.
  show_icon(w, busy, row.icon, busy ? std::optional<std::string_view>("accent") : icon_tone(tone, link));

  const auto [pause_icon, pause_tooltip] = model::drive::pause_toggle(link.paused);
  const char* icon_now = gtk_button_get_icon_name(GTK_BUTTON(w.pause_button));
  // A new button has no icon name, so the null check comes first and the first fill sets one.
  if (icon_now == nullptr || pause_icon != icon_now)
    gtk_button_set_icon_name(GTK_BUTTON(w.pause_button), std::string(pause_icon).c_str());
  // Setting a tooltip on a shown widget asks the display where the pointer is: only on change.
  const char* tooltip_now = gtk_widget_get_tooltip_text(w.pause_button);
  if (tooltip_now == nullptr || pause_tooltip != tooltip_now)
    gtk_widget_set_tooltip_text(w.pause_button, std::string(pause_tooltip).c_str());

  set_subtitle(w.local_row, model::drive::short_path(link.local_root, home));
  set_subtitle(w.remote_row, model::drive::remote_place(link));
  // A paused link offers no immediate sync; the row comes back on the first fill after it resumes.
  gtk_widget_set_visible(w.sync_row->widget(), !link.paused);
}

}  // namespace quelt::ui::drive
