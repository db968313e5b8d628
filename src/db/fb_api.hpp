// Inside the db module only: the Firebird client's process-wide interfaces, and the step that
// turns the client's exception into EIBError.
#pragma once

#include <firebird/Interface.h>

#include <utility>

namespace kestrune::fb {

Firebird::IMaster* Master();
Firebird::IUtil* Util();
/// The dispatcher; kept for the life of the process.
Firebird::IProvider* Provider();

/// Raises EIBError with the formatted status vector and its error codes.
[[noreturn]] void RaiseIBError(const Firebird::FbException& e);

/// A status object of its own, for one owner (a statement) or one call.
class TStatus {
 public:
  TStatus() : FStatus(Master()->getStatus()), FWrapper(FStatus) {}
  ~TStatus() { FStatus->dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;

  Firebird::ThrowStatusWrapper* operator->() { return &FWrapper; }
  Firebird::ThrowStatusWrapper* get() { return &FWrapper; }

 private:
  Firebird::IStatus* FStatus;
  Firebird::ThrowStatusWrapper FWrapper;
};

/// Runs f(status) and turns the client's exception into EIBError.
template <typename F>
decltype(auto) Call(TStatus& status, F&& f) {
  try {
    return std::forward<F>(f)(status.get());
  } catch (const Firebird::FbException& e) {
    RaiseIBError(e);
  }
}

/// The same with a status object made for the call.
template <typename F>
decltype(auto) Call(F&& f) {
  TStatus status;
  return Call(status, std::forward<F>(f));
}

}  // namespace kestrune::fb
