// The dongle pool's lending record: which dongles the worker may use, in lending order,
// and which of them are lent out.
//
// Contract
// - A spec is free when it is in the pool and not lent. `allocate` lends one and gives
//   the loan a token of its own; `release` with that token ends exactly that loan.
// - A loan ends when released or when `reconcile` finds its dongle gone. A token of an
//   ended loan releases nothing, even after the same spec has come back and been lent
//   again: a former holder's late release never frees another holder's dongle.
//   `release` without a token ends whatever loan the spec has (the lenient form).
// - `reconcile` keeps the pool order, appends new specs in the enumeration's order
//   (each once) and returns the lent specs that left, in pool order.
// - Every operation is atomic; the object may be used from any thread. Nothing here waits
//   for anything but its own mutex, which is never held across a call out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pyutil/export.h"

namespace corvix::stickport {

class CORVIX_EXPORT DonglePool {
 public:
  explicit DonglePool(std::vector<std::string> specs);

  struct Loan {
    std::string spec;
    uint64_t token = 0;
  };

  // `preferred` when it is free, else the first free spec in pool order; none when none.
  std::optional<Loan> allocate(const std::optional<std::string>& preferred) EXCLUDES(mutex_);
  // Ends the loan of `spec` when `token` is none or names that loan. True when one ended.
  bool release(const std::string& spec, std::optional<uint64_t> token) EXCLUDES(mutex_);

  size_t freeCount() const EXCLUDES(mutex_);
  bool hasFree() const EXCLUDES(mutex_);
  bool contains(const std::string& spec) const EXCLUDES(mutex_);

  struct Reconciled {
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::vector<std::string> departed;  // lent and gone, in former pool order
    bool changed() const { return before != after; }
  };
  Reconciled reconcile(const std::vector<std::string>& newSpecs) EXCLUDES(mutex_);

  std::vector<std::string> specs() const EXCLUDES(mutex_);
  std::vector<std::string> lentSpecs() const EXCLUDES(mutex_);  // in pool order

  // fork(): the record is held still while the child is made (no holder of the mutex
  // waits for anything); the child keeps the record as it was.
  void holdForFork() ACQUIRE(mutex_) { mutex_.lock(); }
  void resumeAfterFork() RELEASE(mutex_) { mutex_.unlock(); }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> specs_ GUARDED_BY(mutex_);
  std::map<std::string, uint64_t> loans_ GUARDED_BY(mutex_);  // spec -> token of its loan
  uint64_t lastToken_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvix::stickport
