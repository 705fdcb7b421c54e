// A message of one of the worker's queues read by the intake straight from the queue's pipe.
#pragma once

#include <nanobind/nanobind.h>

namespace corvix::radiodock {

namespace nb = nanobind;

enum class QueueRead { Message, Empty, NotInPlace };

// With the interpreter lock. `fd` is the queue's read end. Message: the item is in
// `message`. Empty: nothing to read now (or another reader holds the queue). NotInPlace:
// nothing was done; get_nowait() must read it. A broken pipe raises EOFError or OSError,
// and an item that does not unpickle raises what the unpickling raised, taken off the queue.
QueueRead readQueueInPlace(nb::handle queue, int fd, nb::object& message);

}  // namespace corvix::radiodock
