// A copyable holder of any callable with the given signature, like std::function, for the facade's
// face: <functional> would triple what every desktop file including the face has to compile.
//
//   ffi::Function<void(int)> report = [](int n) { ... };
//   if (report) report(3);
//
// Calling an empty Function is a fault. The held callable is copied with the Function, so it must
// be copyable; it is kept on the heap.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace quelt::ffi {

template <class Signature>
class Function;

template <class R, class... Args>
class Function<R(Args...)> {
 public:
  Function() = default;
  Function(std::nullptr_t) {}  // NOLINT: implicit, as for std::function

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Function> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Function(F&& f)  // NOLINT: implicit, as for std::function
      : m_target(new Holder<std::decay_t<F>>(std::forward<F>(f))) {}

  Function(const Function& other) : m_target(other.m_target ? other.m_target->clone() : nullptr) {}
  Function(Function&& other) noexcept : m_target(std::exchange(other.m_target, nullptr)) {}
  Function& operator=(Function other) noexcept {
    std::swap(m_target, other.m_target);
    return *this;
  }
  ~Function() { delete m_target; }

  explicit operator bool() const { return m_target != nullptr; }

  R operator()(Args... args) const { return m_target->call(std::forward<Args>(args)...); }

 private:
  struct Target {
    virtual ~Target() = default;
    virtual R call(Args&&... args) = 0;
    virtual Target* clone() const = 0;
  };

  template <class F>
  struct Holder final : Target {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return static_cast<R>(f(std::forward<Args>(args)...)); }
    Target* clone() const override { return new Holder(f); }
    F f;
  };

  Target* m_target = nullptr;
};

}  // namespace quelt::ffi
