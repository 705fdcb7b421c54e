// The worker's messages written into the host's queues' pipes by the publishing thread
// itself, in the queue's own wire form (the item pickled by the queue module's pickler,
// behind its 4-byte big-endian length), instead of handed to the queue's feeder thread: a
// thread hop, a wake-up and the feeder's Python loop per message are spared.
//
// The queue's rules stay whole:
// - its bound: a slot of its semaphore is taken first (the reader gives it back), and a
//   message that is not written gives it back;
// - its writers never interleave: the write holds the queue's write lock, as the feeder's does;
// - its order: once anything went through put() (the feeder thread exists), every later
//   message goes through put() too, behind what the feeder still holds;
// - a closed queue, a queue of another class and a platform without a write lock take
//   put() as before.
// A pipe with no room for the message is a full queue, so a reply never waits behind data
// the host has not read yet; a message larger than a pipe's page may still wait for the
// reader once begun, as the frame must go whole.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace corvix::radiohive {

namespace py = corvix::py;

namespace {

// The room asked for the pipe, so that a burst of data waits in it rather than in the
// publisher; the system may grant less.
constexpr int kPipeRoom = 1 << 20;

struct Names {
  nb::handle queues, queueClass, pickler, dumps, closed, thread, sem, wlock, writer, acquire, release, fileno;
};

// Filled on first use with the interpreter lock held.
const Names& names() {
  static Names n;
  if (!n.fileno.is_valid()) {
    nb::module_ queues = nb::module_::import_("multiprocessing.queues");
    n.queueClass = nb::object(queues.attr("Queue")).release();
    n.queues = queues.release();
    n.pickler = nb::str("_ForkingPickler").release();
    n.dumps = nb::str("dumps").release();
    n.closed = nb::str("_closed").release();
    n.thread = nb::str("_thread").release();
    n.sem = nb::str("_sem").release();
    n.wlock = nb::str("_wlock").release();
    n.writer = nb::str("_writer").release();
    n.acquire = nb::str("acquire").release();
    n.release = nb::str("release").release();
    n.fileno = nb::str("fileno").release();
  }
  return n;
}

#if !defined(_WIN32)

// Waits up to `until` for room in the pipe; without the interpreter lock.
bool pipeHasRoom(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;  // room, or a broken pipe the write reports
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// The whole frame, or errno; without the interpreter lock.
int writeFrame(int fd, const uint8_t* data, size_t size) {
  uint8_t header[12];
  size_t headerSize;
  if (size > 0x7fffffffu) {
    const uint64_t wide = size;
    std::memcpy(header, "\xff\xff\xff\xff", 4);
    for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<uint8_t>(wide >> (56 - 8 * i));
    headerSize = 12;
  } else {
    for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    headerSize = 4;
  }
  iovec parts[2] = {{header, headerSize}, {const_cast<uint8_t*>(data), size}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t written = ::writev(fd, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t done = static_cast<size_t>(written);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

#endif

}  // namespace

InPlace putInPlace(nb::handle queue, nb::handle message, std::optional<double> waitSeconds, bool atOnceOnly) {
#if defined(_WIN32)
  (void)queue;
  (void)message;
  (void)waitSeconds;
  (void)atOnceOnly;
  return InPlace::NotInPlace;
#else
  const Names& n = names();
  if (Py_TYPE(queue.ptr()) != reinterpret_cast<PyTypeObject*>(n.queueClass.ptr()) || truth(queue.attr(n.closed)) ||
      !queue.attr(n.thread).is_none() || nb::getattr(queue, n.wlock, nb::none()).is_none())
    return InPlace::NotInPlace;
  const int fd = static_cast<int>(py::toInt(queue.attr(n.writer).attr(n.fileno)(), "fileno"));
  const auto until = std::chrono::steady_clock::now() + waitOfSeconds(waitSeconds.value_or(0));
  nb::object sem = queue.attr(n.sem);
  const bool slot = waitSeconds ? truth(sem.attr(n.acquire)(true, *waitSeconds)) : truth(sem.attr(n.acquire)(false));
  if (!slot) return InPlace::Full;
  struct GiveBack {
    nb::handle sem, release;
    bool armed = true;
    ~GiveBack() {
      if (!armed) return;
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);  // a failure on its way out stays the one reported
      PyObject* result = PyObject_CallMethodNoArgs(sem.ptr(), release.ptr());
      if (result == nullptr) PyErr_Clear();
      Py_XDECREF(result);
      PyErr_Restore(type, value, trace);
    }
  } giveBack{sem, n.release};

  nb::object pickled = nb::handle(n.queues).attr(n.pickler).attr(n.dumps)(message);
  Py_buffer view;
  if (PyObject_GetBuffer(pickled.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } releaseView{&view};

  nb::object wlock = queue.attr(n.wlock);
  // The room is looked at under the write lock, which every writer of the pipe takes,
  // so nobody fills it in between. Without a wait nothing
  // here gives up the interpreter lock for a small frame: a pipe with room takes up to
  // PIPE_BUF bytes at once, and each hand-over of the lock costs a thread switch.
  wlock.attr(n.acquire)();
  bool room;
  if (waitSeconds) {
    py::InterpreterUnlocked unlocked;
    room = pipeHasRoom(fd, until);
  } else {
    room = pipeHasRoom(fd, until);
  }
  const size_t size = static_cast<size_t>(view.len);
  if (atOnceOnly && size + 4 > PIPE_BUF) room = false;
  int failure = 0;
  if (room && size + 4 <= PIPE_BUF) {
    failure = writeFrame(fd, static_cast<const uint8_t*>(view.buf), size);
  } else if (room) {
    py::InterpreterUnlocked unlocked;
    failure = writeFrame(fd, static_cast<const uint8_t*>(view.buf), size);
  }
  wlock.attr(n.release)();
  if (!room) return InPlace::Full;
  if (failure != 0) {
    errno = failure;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }
  giveBack.armed = false;
  return InPlace::Written;
#endif
}

void widenQueuePipe(nb::handle queue) {
#if defined(F_SETPIPE_SZ)
  const Names& n = names();
  if (Py_TYPE(queue.ptr()) != reinterpret_cast<PyTypeObject*>(n.queueClass.ptr())) return;
  const int fd = static_cast<int>(py::toInt(queue.attr(n.writer).attr(n.fileno)(), "fileno"));
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeRoom) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeRoom);
#else
  (void)queue;
#endif
}

}  // namespace corvix::radiohive
