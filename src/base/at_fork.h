// One fork() policy for everything in the process that owns a thread or a buffer.
//
// A participant joins the registry while it owns something a fork() would copy
// half-way. One pthread_atfork hook runs the participants:
// - holdForFork, in the forking thread before fork(), in joining order: take the locks
//   that guard the participant's state, so no other thread is half-way through it.
//   Never wait there for a thread that needs the interpreter lock (the forking thread
//   may hold it).
// - resumeInParent, after fork() in the parent, in reverse order: release them.
// - resumeInChild, after fork() in the child, in reverse order. Only the forking thread
//   exists there: forget the parent's threads (never join them), drop what the parent
//   still owns (queued records, unwritten buffers) without writing it, reset waits the
//   parent's threads were counted in, release the locks. The child may then start
//   threads of its own.
// A participant's locks are never taken while another participant's are held, so the
// order in which they are held cannot deadlock.
#pragma once

#include <string>
#include <string_view>

#include "pyutil/export.h"

namespace corvix {

class CORVIX_EXPORT ForkParticipant {
 public:
  virtual void holdForFork() = 0;
  virtual void resumeInParent() = 0;
  virtual void resumeInChild() = 0;

 protected:
  ~ForkParticipant() = default;
};

// From any thread, but not from inside the participant's own fork hooks. A participant
// leaves before it is destroyed.
CORVIX_EXPORT void joinForkRegistry(ForkParticipant& participant);
CORVIX_EXPORT void leaveForkRegistry(ForkParticipant& participant);

// The kit as a whole belongs to the process that started it: its loops, threads and worker
// live there. A child made by fork() afterwards has copies of their state but none of them,
// so its calls could only wait for threads that are not there: each refuses at once.
// Noted by whatever starts the kit (the kitbag loop chosen, a worker host started).
CORVIX_EXPORT void noteKitStarted();
// True in a child made by fork() after the kit had started, and in that child's children.
CORVIX_EXPORT bool kitInheritedByFork();
// The ERROR line of `operation` refused there.
CORVIX_EXPORT std::string inheritedKitRefusal(std::string_view operation);

}  // namespace corvix
