// A cancellation token: a flag that its holders read and that any of them may set once, for work
// that looks whether it should stop. Copies are the same token.
//
//   rt::CancelToken token;
//   token.cancel();             // from any thread; idempotent
//   if (token.cancelled()) ...
#pragma once

#include <atomic>
#include <memory>

namespace quelt::rt {

class CancelToken {
 public:
  void cancel() const { m_flag->store(true); }
  bool cancelled() const { return m_flag->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quelt::rt
