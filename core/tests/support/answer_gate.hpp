// Holds the fake service's answers while closed: a route calls pass(), which waits until the test
// opens the gate (30 s at the most), so a test can act while a request is in flight.
//
//   auto gate = std::make_shared<test::AnswerGate>();
//   gate->close();
//   service.route("GET", match, [gate](const RecordedRequest&) { gate->pass(); return answer; });
//   ASSERT_TRUE(gate->someone_waits());
//   ... gate->open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quelt::test {

class AnswerGate {
 public:
  void close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = false;
    }
    m_cv.notify_all();
  }
  // Called by the route: waits while the gate is closed.
  void pass() {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return !m_closed; });
    --m_waiting;
  }
  // Whether a request waits at the gate now, or comes within 20 s.
  bool someone_waits() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_waiting > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_closed = false;
  int m_waiting = 0;
};

}  // namespace quelt::test
