// A clock the test moves by hand: sleeps on it end only when `advance` carries its time past their
// deadline, so waits of minutes take none. Tests see who sleeps, and for how long, before moving it.
//
//   auto clock = std::make_shared<ManualClock>();
//   options.badge_clock = clock;
//   ASSERT_TRUE(clock->sleeping_for(300s));   // the keeper waits 300 s now
//   clock->advance(300s);                     // and that wait is over
#pragma once

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "support/eventually.hpp"

namespace quelt::test {

class ManualClock final : public rt::Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }

  asio::awaitable<void> sleep(Duration duration) const override {
    // Captures nothing: the frame holds the clock for as long as it sleeps.
    return sleep_on(this, duration);
  }

  // Moves the time on and wakes the sleepers whose deadline it passed.
  void advance(Duration by) {
    std::vector<rt::Notify> woken;
    {
      std::lock_guard lock(m_mutex);
      m_now += by;
      for (const Sleeper& s : m_sleepers)
        if (s.deadline <= m_now) woken.push_back(s.wake);
    }
    for (const rt::Notify& wake : woken) wake.notify_one();
  }

  // What each current sleeper has left to wait, shortest first.
  std::vector<Duration> sleeping() const {
    std::lock_guard lock(m_mutex);
    std::vector<Duration> left;
    for (const Sleeper& s : m_sleepers) left.push_back(s.deadline - m_now);
    std::sort(left.begin(), left.end());
    return left;
  }

  // Waits (in real time) until somebody sleeps for exactly `left` from now.
  bool sleeping_for(Duration left, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually(
        [&] {
          const auto all = sleeping();
          return std::find(all.begin(), all.end(), left) != all.end();
        },
        limit);
  }

 private:
  struct Sleeper {
    Instant deadline;
    rt::Notify wake;
  };

  static asio::awaitable<void> sleep_on(const ManualClock* clock, Duration duration) {
    rt::Notify wake;
    std::list<Sleeper>::iterator entry;
    {
      std::lock_guard lock(clock->m_mutex);
      const Instant deadline = clock->m_now + duration;
      if (deadline <= clock->m_now) co_return;
      entry = clock->m_sleepers.insert(clock->m_sleepers.end(), Sleeper{deadline, wake});
    }
    // Leaves the list however the sleep ends, a cancellation included.
    struct Leave {
      const ManualClock* clock;
      std::list<Sleeper>::iterator entry;
      ~Leave() {
        std::lock_guard lock(clock->m_mutex);
        clock->m_sleepers.erase(entry);
      }
    } leave{clock, entry};
    for (;;) {
      auto woke = wake.notified();
      co_await std::move(woke);
      std::lock_guard lock(clock->m_mutex);
      if (entry->deadline <= clock->m_now) co_return;
    }
  }

  mutable std::mutex m_mutex;
  Instant m_now{};
  mutable std::list<Sleeper> m_sleepers;  // under m_mutex
};

}  // namespace quelt::test
