// An object that lives until the process ends: built in place, never destroyed, so
// nothing depends on the order of destructors at exit and no thread still using it
// then finds it gone. Meant for function-local statics:
//
//   static NoDestructor<Registry> registry;
//   registry->add(...);
#pragma once

#include <new>
#include <utility>

namespace corvix {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // T's destructor is never called.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace corvix
