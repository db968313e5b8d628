// A row's slot for one object of a type this module cannot see (a head-office request record,
// the push link's message record): made by the first get<T>() or handed over by set, freed with
// the row. The type is fixed by the first object; asking for another type is a programming error.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace kestrune {

class TOwnedSlot {
 public:
  TOwnedSlot() = default;
  TOwnedSlot(const TOwnedSlot&) = delete;
  TOwnedSlot& operator=(const TOwnedSlot&) = delete;

  /// The held object, made empty (default-constructed) on the first call.
  template <typename T>
  T* get() {
    std::lock_guard lock(FLock);
    if (!FObject) Hold(std::make_unique<T>());
    return Checked<T>();
  }
  /// Takes the object over, freeing the one held before.
  template <typename T>
  void set(std::unique_ptr<T> object) {
    std::lock_guard lock(FLock);
    Hold(std::move(object));
  }
  /// The held object of type T, or null when the slot is empty.
  template <typename T>
  T* find() {
    std::lock_guard lock(FLock);
    return FObject ? Checked<T>() : nullptr;
  }

 private:
  template <typename T>
  void Hold(std::unique_ptr<T> object) {
    FType = &typeid(T);
    FObject = std::unique_ptr<void, void (*)(void*)>(object.release(),
                                                     [](void* p) { delete static_cast<T*>(p); });
  }
  template <typename T>
  T* Checked() {
    if (*FType != typeid(T)) {
      throw std::logic_error(std::string("Slot holds a ") + FType->name() + ", not a " +
                             typeid(T).name());
    }
    return static_cast<T*>(FObject.get());
  }

  std::mutex FLock;
  const std::type_info* FType = nullptr;
  std::unique_ptr<void, void (*)(void*)> FObject{nullptr, [](void*) {}};
};

}  // namespace kestrune
