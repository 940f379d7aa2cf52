// The notifications page: the account's feed, newest first, with its "Toutes" / "Non lues" filter,
// the unread count in the title, older pages on demand, marking everything read and opening a
// notification (which the shell handles through `on_open`). Main thread only; signal handlers hold
// the page weakly, its running reads strongly.
//
//   auto page = ui::notifications::NotificationsPage::create(ctx);
//   page->set_on_count([sidebar](std::int64_t n) { sidebar->set_badge(model::notifications::badge(n)); });
//   page->set_on_open([shell](const ffi::NotificationInfo& info) { shell->open(info); });
//   page->refresh();
#pragma once

#include <adwaita.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ffi/records.hpp"
#include "ui/cell.hpp"
#include "ui/compat/banner.hpp"
#include "ui/kit.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::notifications {

struct State {
  std::vector<ffi::NotificationInfo> items;  // every notification loaded, in display order
  std::int64_t count = 0;                    // the unread count last set
  bool has_more = false;                     // older notifications can be loaded
  bool offline = false;                      // what is shown came from this computer's copy
  bool unread_only = false;                  // the "Non lues" filter is on
};

class NotificationsPage : public std::enable_shared_from_this<NotificationsPage> {
  struct Private {};

 public:
  using OnOpen = std::function<void(const ffi::NotificationInfo&)>;
  using OnCount = std::function<void(std::int64_t)>;

  static std::shared_ptr<NotificationsPage> create(std::shared_ptr<Ctx> ctx);
  NotificationsPage(Private, std::shared_ptr<Ctx> ctx);
  NotificationsPage(const NotificationsPage&) = delete;
  NotificationsPage& operator=(const NotificationsPage&) = delete;

  GtkWidget* widget() const { return m_frame.view.widget(); }

  void set_on_open(OnOpen on_open) { m_on_open.set(std::make_shared<OnOpen>(std::move(on_open))); }
  void set_on_count(OnCount on_count) { m_on_count.set(std::make_shared<OnCount>(std::move(on_count))); }

  // Re-reads the unread count and the first page (nothing while signed out).
  void refresh();
  // Shows `page` in place of the held list, with `count` unread.
  void render(const ffi::NotificationPage& page, std::int64_t count);
  // Reads the next older page; one at a time.
  void load_more();
  void mark_all_read();
  // `info` as it was when its row was activated.
  void open(const ffi::NotificationInfo& info);
  void set_count(std::int64_t count);
  void draw();

  State state() const { return m_state.get(); }

  // The widgets, for the shell's tour and the tests.
  AdwWindowTitle* title() const { return m_title; }
  GtkWidget* read_all() const { return m_read_all; }
  GtkWidget* show_all() const { return m_show_all; }
  GtkWidget* show_unread() const { return m_show_unread; }
  const std::shared_ptr<compat::Banner>& banner() const { return m_banner; }
  GtkWidget* list() const { return m_list; }
  GtkWidget* more() const { return m_more; }
  GtkStack* stack() const { return m_stack; }
  AdwStatusPage* empty() const { return m_empty; }

 private:
  void build();
  static Task<void> run_refresh(std::shared_ptr<NotificationsPage> self);
  static Task<void> run_load_more(std::shared_ptr<NotificationsPage> self);
  static Task<void> run_mark_all_read(std::shared_ptr<NotificationsPage> self);

  std::shared_ptr<Ctx> m_ctx;
  PageFrame m_frame;
  AdwWindowTitle* m_title = nullptr;
  GtkWidget* m_read_all = nullptr;
  GtkWidget* m_show_all = nullptr;
  GtkWidget* m_show_unread = nullptr;
  std::shared_ptr<compat::Banner> m_banner;
  GtkWidget* m_list = nullptr;
  GtkWidget* m_more = nullptr;
  GtkStack* m_stack = nullptr;
  AdwStatusPage* m_empty = nullptr;

  Cell<State> m_state;
  Cell<std::shared_ptr<OnOpen>> m_on_open;
  Cell<std::shared_ptr<OnCount>> m_on_count;
  Cell<bool> m_loading{false};
};

}  // namespace quelt::ui::notifications
