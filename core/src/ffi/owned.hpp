// Sole ownership of one heap object, for the facade's face where <memory> would more than double
// what every desktop file including the face has to compile. Inside the core it becomes a
// std::unique_ptr at once (release()).
//
//   auto listener = ffi::make_owned<Forward>(events);   // Owned<Forward>, converts to Owned<QueltListener>
#pragma once

#include <type_traits>
#include <utility>

namespace quelt::ffi {

template <class T>
class Owned {
 public:
  Owned() = default;

  template <class U>
    requires std::is_convertible_v<U*, T*>
  Owned(Owned<U>&& other) noexcept : m_object(other.release()) {}  // NOLINT: implicit, like unique_ptr
  Owned(Owned&& other) noexcept : m_object(other.release()) {}
  Owned& operator=(Owned other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  Owned(const Owned&) = delete;
  ~Owned() { delete m_object; }

  // Takes `object`, made with new.
  static Owned adopt(T* object) {
    Owned owned;
    owned.m_object = object;
    return owned;
  }

  T* release() { return std::exchange(m_object, nullptr); }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

template <class T, class... Args>
Owned<T> make_owned(Args&&... args) {
  return Owned<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace quelt::ffi
