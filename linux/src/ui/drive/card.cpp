/*
 * Builds the card's widget tree once and from then on only refills it. The constructor nests a
 * head row, a progress bar and a foot row in one box inside a preferences group. `show` then
 * writes each summary into those same widgets. The card holds the group itself, while its other
 * pointers lead to widgets below the group and stay good while the group keeps them. Without a
 * summary `show` hides the group and leaves the last texts in place.
 */
#include "ui/drive/card.hpp"

#include <algorithm>

#include "ui/kit.hpp"

namespace quelt::ui::drive {
namespace {

GtkWidget* label(std::initializer_list<const char*> classes) {
  GtkWidget* l = gtk_label_new(nullptr);
  for (const char* css : classes) gtk_widget_add_css_class(l, css);
  return l;
}

// Labels show card texts as written: the card's texts hold file names.
void set_text(GtkWidget* l, const std::string& text) {
  // The label parses no markup here, so a name such as "a&b" needs no escaping. Comparing first
  // leaves an unchanged label alone.
  if (text != gtk_label_get_text(GTK_LABEL(l))) gtk_label_set_text(GTK_LABEL(l), text.c_str());
}

}  // namespace

Card::Card() {
  m_title = label({"title-4"});
  gtk_label_set_xalign(GTK_LABEL(m_title), 0);
  gtk_widget_set_hexpand(m_title, true);
  gtk_label_set_wrap(GTK_LABEL(m_title), true);
  m_rates = label({"numeric", "quelt-rates"});
  m_limits = icon_button("preferences-system-symbolic", "Limiter le débit");
  gtk_widget_add_css_class(m_limits, "circular");
  gtk_widget_set_valign(m_limits, GTK_ALIGN_CENTER);
  // GTK looks the action up by name through the button's ancestors, so no click handler is needed;
  // the button stays insensitive while no such action is found.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(m_limits), "app.transfer-limits");
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(head), m_title);
  gtk_box_append(GTK_BOX(head), m_rates);
  gtk_box_append(GTK_BOX(head), m_limits);

  m_bar = gtk_progress_bar_new();
  gtk_widget_add_css_class(m_bar, "quelt-summary-bar");

  m_detail = label({"dim-label", "numeric"});
  gtk_label_set_xalign(GTK_LABEL(m_detail), 0);
  gtk_label_set_wrap(GTK_LABEL(m_detail), true);
  gtk_widget_set_hexpand(m_detail, true);
  m_limit = label({"dim-label", "caption", "numeric"});
  gtk_label_set_xalign(GTK_LABEL(m_limit), 1);
  gtk_widget_set_valign(m_limit, GTK_ALIGN_END);
  GtkWidget* foot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(foot), m_detail);
  gtk_box_append(GTK_BOX(foot), m_limit);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_add_css_class(box, "card");
  gtk_widget_add_css_class(box, "quelt-activity-card");
  gtk_box_append(GTK_BOX(box), head);
  gtk_box_append(GTK_BOX(box), m_bar);
  gtk_box_append(GTK_BOX(box), foot);

  m_group = compat::hold(adw_preferences_group_new());
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_group.get()), box);
  gtk_widget_set_visible(m_group.get(), false);
}

void Card::show(const std::optional<model::activity::Summary>& summary,
                const std::optional<std::string>& limit) {
  gtk_widget_set_visible(m_group.get(), summary.has_value());
  if (!summary) return;
  set_text(m_title, summary->title);
  // Absent rates also clear the label, so old numbers do not linger in the hidden widget.
  set_text(m_rates, summary->rates.value_or(""));
  gtk_widget_set_visible(m_rates, summary->rates.has_value());
  // Each pulse moves the block one step, so it advances only as often as `show` is called. Setting
  // a fraction ends the pulsing, and a fraction of 1.2 is drawn as 1.0.
  if (summary->pulse) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_bar));
  } else {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar), std::clamp(summary->fraction, 0.0, 1.0));
  }
  set_text(m_detail, summary->detail);
  gtk_widget_set_visible(m_detail, !summary->detail.empty());
  set_text(m_limit, limit.value_or(""));
  gtk_widget_set_visible(m_limit, limit.has_value());
}

}  // namespace quelt::ui::drive
