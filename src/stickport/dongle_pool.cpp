/*
 * Keeps the lending record under one mutex: specs_ holds the lending order, loans_ maps each lent
 * spec to its loan's token, and lastToken_ only grows, so each loan gets a token no earlier loan
 * had. allocate adds to loans_, release and reconcile remove from it, and the queries compare
 * specs_ against loans_.
 */
#include "stickport/dongle_pool.h"

#include <algorithm>
#include <set>

namespace corvix::stickport {

DonglePool::DonglePool(std::vector<std::string> specs) : specs_(std::move(specs)) {}

std::optional<DonglePool::Loan> DonglePool::allocate(const std::optional<std::string>& preferred) {
  MutexLock lock(mutex_);
  const auto lend = [&](const std::string& spec) REQUIRES(mutex_) {
    // The counter is raised before use, so the first loan's token is 1 and no loan ever gets 0.
    loans_[spec] = ++lastToken_;
    return Loan{spec, lastToken_};
  };
  // The preferred spec must also be in the pool; if it is not, allocation falls through to the
  // first free spec.
  if (preferred && !loans_.contains(*preferred) &&
      std::find(specs_.begin(), specs_.end(), *preferred) != specs_.end())
    return lend(*preferred);
  for (const std::string& spec : specs_)
    if (!loans_.contains(spec)) return lend(spec);
  return std::nullopt;
}

bool DonglePool::release(const std::string& spec, std::optional<uint64_t> token) {
  MutexLock lock(mutex_);
  auto loan = loans_.find(spec);
  // A token from an earlier loan of the same spec differs from the stored one, so that release
  // returns false and the current loan stays.
  if (loan == loans_.end() || (token && *token != loan->second)) return false;
  loans_.erase(loan);
  return true;
}

size_t DonglePool::freeCount() const {
  MutexLock lock(mutex_);
  return static_cast<size_t>(
      std::count_if(specs_.begin(), specs_.end(), [&](const std::string& spec) REQUIRES(mutex_) {
        return !loans_.contains(spec);
      }));
}

bool DonglePool::hasFree() const {
  MutexLock lock(mutex_);
  return std::any_of(specs_.begin(), specs_.end(),
                     [&](const std::string& spec) REQUIRES(mutex_) { return !loans_.contains(spec); });
}

bool DonglePool::contains(const std::string& spec) const {
  MutexLock lock(mutex_);
  return std::find(specs_.begin(), specs_.end(), spec) != specs_.end();
}

DonglePool::Reconciled DonglePool::reconcile(const std::vector<std::string>& newSpecs) {
  MutexLock lock(mutex_);
  Reconciled result;
  result.before = specs_;
  const std::set<std::string> present(newSpecs.begin(), newSpecs.end());
  for (const std::string& spec : specs_) {
    if (present.contains(spec)) {
      result.after.push_back(spec);
    } else if (loans_.erase(spec)) {
      result.departed.push_back(spec);
    }
  }
  for (const std::string& spec : newSpecs)
    if (std::find(result.after.begin(), result.after.end(), spec) == result.after.end()) result.after.push_back(spec);
  specs_ = result.after;
  return result;
}

std::vector<std::string> DonglePool::specs() const {
  MutexLock lock(mutex_);
  return specs_;
}

std::vector<std::string> DonglePool::lentSpecs() const {
  MutexLock lock(mutex_);
  std::vector<std::string> lent;
  // Walking specs_ rather than loans_ gives pool order instead of the map's sorted order.
  for (const std::string& spec : specs_)
    if (loans_.contains(spec)) lent.push_back(spec);
  return lent;
}

}  // namespace corvix::stickport
