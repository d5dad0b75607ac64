#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "base/fatal.h"

namespace kestrin::shell {

// The full name of a type as the program spells it, "kestrin::State".
std::string type_name(const std::type_info& type);

// Managed state: one value per record type for the life of the process. Values are never
// replaced or removed, so a reference handed out stays valid until the registry goes.
class ManagedState {
 public:
  // False, and the value is dropped, when a value of this type is already registered.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const std::type_index key(typeid(T));
    if (values_.contains(key)) return false;
    values_.emplace(key, Holder(value.release(), [](void* p) { delete static_cast<T*>(p); }));
    return true;
  }

  // The registered value; before registration the fatal error
  // "state() called before manage() for <type>".
  template <class T>
  T& state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) fatal("state() called before manage() for " + type_name(typeid(T)));
    return *static_cast<T*>(it->second.get());
  }

  template <class T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  using Holder = std::unique_ptr<void, void (*)(void*)>;
  mutable std::mutex mutex_;
  std::map<std::type_index, Holder> values_;
};

}  // namespace kestrin::shell
