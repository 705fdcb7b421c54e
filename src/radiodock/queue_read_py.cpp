// A message of a worker queue read straight from its pipe by the intake, in the queue's own
// wire form (a 4-byte big-endian length, then the pickled item), as the queue's get(False)
// would read it, without the selector the queue's poll builds and the Python frames of its
// read on every message. Its rules stay whole: the read holds the queue's read lock, gives
// back the slot of the queue's bound, and unpickles after the lock is let go. A queue of
// another class or a closed one is read by get_nowait() as before.
#include "radiodock/queue_read_py.h"

#include <cerrno>
#include <cstdint>

#include "pyutil/call_py.h"
#include "radiodock/queue_readiness.h"
#include "radiohive/radiohive_py.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace corvix::radiodock {

namespace py = corvix::py;
namespace rh = corvix::radiohive;

namespace {

struct Names {
  nb::handle queues, queueClass, pickler, loads, closed, sem, rlock, acquire, release;
};

// Filled on first use with the interpreter lock held.
const Names& names() {
  static Names n;
  if (!n.release.is_valid()) {
    nb::module_ queues = nb::module_::import_("multiprocessing.queues");
    n.queueClass = nb::object(queues.attr("Queue")).release();
    n.queues = queues.release();
    n.pickler = nb::str("_ForkingPickler").release();
    n.loads = nb::str("loads").release();
    n.closed = nb::str("_closed").release();
    n.sem = nb::str("_sem").release();
    n.rlock = nb::str("_rlock").release();
    n.acquire = nb::str("acquire").release();
    n.release = nb::str("release").release();
  }
  return n;
}

#if !defined(_WIN32)

// Exactly `size` bytes, or errno (0 with `ended` at the end of the pipe); without the
// interpreter lock. A frame is written whole by the worker, so its rest comes promptly.
int readFully(int fd, char* into, size_t size, bool& ended) {
  while (size > 0) {
    const ssize_t got = ::read(fd, into, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) {
      ended = true;
      return 0;
    }
    into += got;
    size -= static_cast<size_t>(got);
  }
  return 0;
}

[[noreturn]] void raiseRead(int error, bool ended) {
  if (ended) {
    PyErr_SetNone(PyExc_EOFError);
  } else {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
  }
  throw nb::python_error();
}

// One frame's bytes; with the queue's read lock held and the interpreter lock on entry.
nb::object readFrame(int fd) {
  unsigned char header[8];
  bool ended = false;
  int error;
  {
    py::InterpreterUnlocked unlocked;
    error = readFully(fd, reinterpret_cast<char*>(header), 4, ended);
  }
  if (error || ended) raiseRead(error, ended);
  uint64_t size = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
  if (size == 0xffffffffu) {  // the wide form: -1, then the size in 8 bytes
    {
      py::InterpreterUnlocked unlocked;
      error = readFully(fd, reinterpret_cast<char*>(header), 8, ended);
    }
    if (error || ended) raiseRead(error, ended);
    size = 0;
    for (unsigned char byte : header) size = (size << 8) | byte;
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) raiseRead(EOVERFLOW, false);
  }
  nb::object frame = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!frame.is_valid()) throw nb::python_error();
  char* into = PyBytes_AS_STRING(frame.ptr());  // not yet seen by anyone else
  {
    py::InterpreterUnlocked unlocked;
    error = readFully(fd, into, size, ended);
  }
  if (error || ended) raiseRead(error, ended);
  return frame;
}

#endif

}  // namespace

QueueRead readQueueInPlace(nb::handle queue, int fd, nb::object& message) {
#if defined(_WIN32)
  (void)queue;
  (void)fd;
  (void)message;
  return QueueRead::NotInPlace;
#else
  const Names& n = names();
  if (fd < 0 || Py_TYPE(queue.ptr()) != reinterpret_cast<PyTypeObject*>(n.queueClass.ptr()) ||
      rh::truth(queue.attr(n.closed)))
    return QueueRead::NotInPlace;
  nb::object rlock = queue.attr(n.rlock);
  if (!rh::truth(rlock.attr(n.acquire)(false))) return QueueRead::Empty;
  struct Unlock {
    nb::handle lock, release;
    ~Unlock() {
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);  // a failure on its way out stays the one reported
      PyObject* result = PyObject_CallMethodNoArgs(lock.ptr(), release.ptr());
      if (result == nullptr) PyErr_Clear();
      Py_XDECREF(result);
      PyErr_Restore(type, value, trace);
    }
  };
  nb::object frame;
  {
    Unlock unlock{rlock, n.release};
    if (!(readableNow(fd, -1) & kFirstReadable)) return QueueRead::Empty;
    frame = readFrame(fd);
    queue.attr(n.sem).attr(n.release)();
  }
  message = nb::handle(n.queues).attr(n.pickler).attr(n.loads)(frame);
  return QueueRead::Message;
#endif
}

}  // namespace corvix::radiodock
