/*
 * Keeps the process's fork participants in one list and installs a single pthread_atfork hook on
 * the first join. Before fork() the hook locks the list and runs each holdForFork in joining
 * order; afterwards the parent or child runs the matching resume in reverse order, then unlocks. A
 * started-kit mark is carried into children.
 */
#include "base/at_fork.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace corvix {
namespace {

struct Registry {
  std::mutex mutex;  // held from holdForFork until both sides resumed
  std::vector<ForkParticipant*> participants;
};

Registry& registry() {
  static auto* made = new Registry();  // fork hooks and late leavers outlive static destructors
  return *made;
}

void holdAll() {
  Registry& r = registry();
  // Held across fork() so no join or leave changes the list while hooks run; a hook that joined or
  // left would block on this same lock.
  r.mutex.lock();
  for (ForkParticipant* p : r.participants) p->holdForFork();
}

template <bool InChild>
void resumeAll() {
  Registry& r = registry();
  // Reverse order undoes the holds innermost first.
  for (auto it = r.participants.rbegin(); it != r.participants.rend(); ++it) {
    if constexpr (InChild)
      (*it)->resumeInChild();
    else
      (*it)->resumeInParent();
  }
  r.mutex.unlock();
}

}  // namespace

void joinForkRegistry(ForkParticipant& participant) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { pthread_atfork(holdAll, resumeAll<false>, resumeAll<true>); });
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // No duplicate check: a participant joined twice runs its hooks twice, and one leave removes
  // every copy.
  r.participants.push_back(&participant);
}

void leaveForkRegistry(ForkParticipant& participant) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.participants.erase(std::remove(r.participants.begin(), r.participants.end(), &participant),
                       r.participants.end());
}

namespace {

std::atomic<bool> kitStarted{false};
std::atomic<bool> kitInherited{false};

struct KitOwnership final : ForkParticipant {
  void holdForFork() override {}
  void resumeInParent() override {}
  void resumeInChild() override {
    // kitStarted is the parent's value copied by fork(); kitInherited, once set, is copied on into
    // this child's own children.
    if (kitStarted.load()) kitInherited.store(true);
  }
};

}  // namespace

void noteKitStarted() {
  static std::once_flag joined;
  // Joined before the mark is set, so that no fork() between the two misses it.
  std::call_once(joined, [] { joinForkRegistry(*new KitOwnership()); });
  kitStarted.store(true);
}

bool kitInheritedByFork() { return kitInherited.load(); }

std::string inheritedKitRefusal(std::string_view operation) {
  return std::string(operation) +
         " refused: the kit belongs to the parent process, which had started it when this process was made "
         "from it by fork()";
}

}  // namespace corvix
