// A stand-in for the interface's main loop in facade tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ffi/crossing.hpp"

namespace quelt::test {

// The interface's main loop: one thread running what the facade hands it, in order.
class MainLoop {
 public:
  MainLoop() : m_thread([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  ffi::MainThread hand_off() {
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
      }
      m_wake.notify_all();
    };
  }
  std::thread::id id() const { return m_thread.get_id(); }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      if (m_queue.empty()) return;
      auto work = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace quelt::test
