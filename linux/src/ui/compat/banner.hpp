// Banner: a revealer around a banner box of a wrapping plain label and an optional button. The title
// is shown as written, never read as markup (titles come from data).
#pragma once

#include <memory>
#include <string>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

class Banner : public std::enable_shared_from_this<Banner> {
 public:
  static std::shared_ptr<Banner> create(const std::string& title);

  GtkWidget* widget() const { return m_revealer.get(); }
  void set_title(const std::string& title);
  std::string title() const;
  // An empty label hides the button.
  void set_button_label(const std::string& label);
  std::string button_label() const;
  void set_revealed(bool revealed);
  bool revealed() const;
  GtkWidget* button() const { return m_button; }

  Signal<> button_clicked;

 private:
  Banner();
  WidgetRef m_revealer;
  GtkWidget* m_label;
  GtkWidget* m_button;
};

}  // namespace quelt::ui::compat
