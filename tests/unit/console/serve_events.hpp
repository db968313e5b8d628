// Waiting in a console test: the test's thread is the main thread, so it serves the job threads'
// calls while it waits.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace kestrune::test {

/// Processes Qt events until `done` holds; false after a minute, a bound no healthy run reaches.
inline bool ServeEventsUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrune::test
