/*
 * Keeps the registered class infos in one vector behind one mutex, built on first use.
 * Registration and lookup both scan that vector under the lock, comparing names with strcasecmp,
 * so a name differing only in case finds the entry already there. RegisteredBOClasses hands back a
 * copy of the vector, so callers can walk it without holding the lock while others register.
 */
#include "bo/class_registry.hpp"

#include <strings.h>

#include <mutex>

namespace kestrune {

namespace {

// Created on first use: table modules may register before this module starts.
struct TRegistry {
  std::mutex lock;
  std::vector<const TBOClassInfo*> classes;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The caller must hold r.lock; a linear scan where the first match wins, null when none.
const TBOClassInfo* FindLocked(TRegistry& r, const std::string& className) {
  for (const TBOClassInfo* c : r.classes) {
    if (strcasecmp(c->ClassName().c_str(), className.c_str()) == 0) return c;
  }
  return nullptr;
}

}  // namespace

void RegisterBOClass(const TBOClassInfo* aClass) {
  if (aClass == nullptr) return;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The check and the push happen under one lock, so two threads registering "TBOOrders" and
  // "TBOORDERS" at once still leave a single entry.
  if (FindLocked(r, aClass->ClassName()) == nullptr) r.classes.push_back(aClass);
}

const TBOClassInfo* FindBOClassByName(const std::string& className) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return FindLocked(r, className);
}

std::vector<const TBOClassInfo*> RegisteredBOClasses() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.classes;
}

}  // namespace kestrune
