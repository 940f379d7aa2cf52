// The activity card at the top of the Drive page: what the drive is doing in one sentence, the
// rates, a button to the transfer limits, a summary bar, the detail line and the limits in force.
// Hidden while there is nothing to say. Main thread only.
#pragma once

#include <adwaita.h>

#include <optional>
#include <string>

#include "model/activity.hpp"
#include "ui/compat/widget.hpp"

namespace quelt::ui::drive {

class Card {
 public:
  // Every widget, the group hidden.
  Card();

  // `limit` is the limits text, none when no limit is set.
  void show(const std::optional<model::activity::Summary>& summary, const std::optional<std::string>& limit);

  GtkWidget* group() const { return m_group.get(); }
  GtkWidget* title() const { return m_title; }
  GtkWidget* rates() const { return m_rates; }
  // "Limiter le débit", whose action opens the preferences at the transfer limits.
  GtkWidget* limits_button() const { return m_limits; }
  GtkWidget* bar() const { return m_bar; }
  GtkWidget* detail() const { return m_detail; }
  GtkWidget* limit() const { return m_limit; }

 private:
  compat::WidgetRef m_group;
  GtkWidget* m_title = nullptr;
  GtkWidget* m_rates = nullptr;
  GtkWidget* m_limits = nullptr;
  GtkWidget* m_bar = nullptr;
  GtkWidget* m_detail = nullptr;
  GtkWidget* m_limit = nullptr;
};

}  // namespace quelt::ui::drive
