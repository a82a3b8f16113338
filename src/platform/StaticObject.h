// Storage for a module-wide object whose life the module entry decides: the object is built by
// construct() when the module is constructed and ended by destroy() when it is unloaded, in the
// order that the module entry fixes, never by the host's load-time initialisers. The holder
// itself is constant-initialised and trivially destructible, so declaring one adds no dynamic
// initialiser and no exit-time destructor to the module.
#ifndef OVTRACE_PLATFORM_STATICOBJECT_H
#define OVTRACE_PLATFORM_STATICOBJECT_H

#include <new>
#include <type_traits>
#include <utility>

namespace KX {
namespace Core {

template <class T>
class StaticObject {
 public:
  constexpr StaticObject() noexcept = default;
  StaticObject(const StaticObject&) = delete;
  StaticObject& operator=(const StaticObject&) = delete;

  // Builds the object; a second call while it lives ends the first one before. If T's constructor
  // throws, the holder stays empty.
  template <class... Args>
  T& construct(Args&&... args) {
    destroy();
    T* object = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    constructed_ = true;
    return *object;
  }

  // The object stays reachable through get() and pointer() while its destructor runs, so that
  // what it ends in turn can still find it.
  void destroy() noexcept {
    if (constructed_ && !destroying_) {
      destroying_ = true;
      std::launder(reinterpret_cast<T*>(storage_))->~T();
      constructed_ = false;
      destroying_ = false;
    }
  }

  bool constructed() const noexcept { return constructed_; }

  // Only while constructed().
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() noexcept { return &get(); }

  // Null while not constructed.
  T* pointer() noexcept { return constructed_ ? &get() : nullptr; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)] = {};
  bool constructed_ = false;
  bool destroying_ = false;
};

static_assert(std::is_trivially_destructible_v<StaticObject<int>>);

}  // namespace Core
}  // namespace KX

#endif
