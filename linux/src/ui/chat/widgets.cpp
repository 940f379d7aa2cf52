#include "ui/chat/widgets.hpp"

#include <adwaita.h>
#include <fmt/format.h>

#include "ui/kit.hpp"

namespace quelt::ui::chat {
namespace {

GtkWidget* ellipsized(const std::string& text, std::initializer_list<const char*> classes) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  for (const char* css : classes) gtk_widget_add_css_class(label, css);
  return label;
}

}  // namespace

GtkWidget* icon_widget(model::chat::ChannelIcon icon) {
  GtkWidget* widget = nullptr;
  switch (icon) {
    case model::chat::ChannelIcon::Plain:
      widget = gtk_label_new("#");
      gtk_widget_add_css_class(widget, "heading");
      break;
    case model::chat::ChannelIcon::Secret:
      widget = gtk_image_new_from_icon_name("changes-prevent-symbolic");
      break;
    case model::chat::ChannelIcon::External:
      widget = gtk_image_new_from_icon_name("web-browser-symbolic");
      break;
  }
  gtk_widget_add_css_class(widget, "dim-label");
  gtk_widget_set_size_request(widget, 16, -1);
  gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  return widget;
}

GtkWidget* channel_widget(const model::chat::ChannelRow& row, const std::string& name) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_top(box, 3);
  gtk_widget_set_margin_bottom(box, 3);
  gtk_box_append(GTK_BOX(box), icon_widget(row.icon));

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
  gtk_widget_set_hexpand(column, true);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* title = ellipsized(row.name, {});
  if (row.unread) gtk_widget_add_css_class(title, "heading");
  gtk_box_append(GTK_BOX(column), title);
  if (!row.preview.empty())
    gtk_box_append(GTK_BOX(column), ellipsized(row.preview, {"dim-label", "caption"}));
  gtk_box_append(GTK_BOX(box), column);

  // Only rows with mentions carry a badge: a hidden one per row would cost every redraw.
  if (row.mentions) {
    GtkWidget* mentions = badge();
    gtk_widget_set_tooltip_text(mentions, "Mentions non lues");
    gtk_label_set_text(GTK_LABEL(mentions), row.mentions->c_str());
    gtk_widget_set_visible(mentions, true);
    gtk_box_append(GTK_BOX(box), mentions);
  }

  GtkWidget* list_row = gtk_list_box_row_new();
  gtk_widget_set_name(list_row, name.c_str());
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(list_row), box);
  return list_row;
}

GtkWidget* group_header(const std::string& label, const std::optional<std::string>& presence) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(box, 10);
  gtk_widget_set_margin_bottom(box, 2);
  gtk_box_append(GTK_BOX(box), adw_avatar_new(20, label.c_str(), true));
  GtkWidget* heading = ellipsized(model::chat::header_label(label), {"caption-heading", "dim-label"});
  gtk_widget_set_hexpand(heading, true);
  gtk_box_append(GTK_BOX(box), heading);
  if (presence) {
    GtkWidget* dot = gtk_label_new("●");
    gtk_widget_add_css_class(dot, "success");
    gtk_widget_add_css_class(dot, "caption");
    gtk_box_append(GTK_BOX(box), dot);
    GtkWidget* text = gtk_label_new(presence->c_str());
    gtk_widget_add_css_class(text, "caption");
    gtk_widget_add_css_class(text, "dim-label");
    gtk_box_append(GTK_BOX(box), text);
  }
  return passive_row(box);
}

GtkWidget* passive_row(GtkWidget* child) {
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), child);
  return row;
}

GtkWidget* section_row(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_add_css_class(label, "caption");
  gtk_widget_add_css_class(label, "dim-label");
  gtk_widget_set_margin_top(label, 6);
  return passive_row(label);
}

GtkWidget* note_row(const std::string& note) {
  GtkWidget* label = text(note, {"dim-label"});
  gtk_widget_set_margin_top(label, 12);
  gtk_widget_set_margin_start(label, 6);
  gtk_widget_set_margin_end(label, 6);
  return passive_row(label);
}

GtkWidget* found_widget(const model::chat::FoundRow& row, const std::string& heading) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_margin_top(box, 4);
  gtk_widget_set_margin_bottom(box, 4);
  gtk_box_append(GTK_BOX(box), ellipsized(heading, {"caption-heading"}));
  gtk_box_append(GTK_BOX(box), ellipsized(row.text, {"caption", "dim-label"}));
  GtkWidget* list_row = gtk_list_box_row_new();
  gtk_widget_set_name(list_row, fmt::format("found:{}:{}", row.organisation_id, row.channel_id).c_str());
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(list_row), box);
  return list_row;
}

}  // namespace quelt::ui::chat
