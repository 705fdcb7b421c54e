// sensor._pyasync_probe: the coroutine bridge seen from Python, for its tests.
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "pyasync/coroutine.h"
#include "pyasync/event_loop.h"
#include "pyasync/probe/examples.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace pyasync = corvix::pyasync;
namespace probe = corvix::pyasync::probe;

// prepareModule checks its registered flag, so the kit's atexit hook is registered only once per
// process however many modules call it.
CORVIX_MODULE(_pyasync_probe, m) {
  corvix::py::prepareModule();
  corvix::py::raiseHeldInterrupt();
  m.attr("Coroutine") = pyasync::coroutineType();

  // Coroutine functions. A number where an awaitable is expected means asyncio.sleep(number).
  m.def("returns_after", &probe::returnsAfter, "awaitable"_a, "value"_a.none());
  // This has the same body as returns_after, but the Coroutine is passed through toNativePython
  // before it reaches Python, which exposes the other form of the same coroutine.
  m.def(
      "native_returns_after",
      [](nb::object awaitable, nb::object value) {
        return probe::returnsAfter(std::move(awaitable), std::move(value)).toNativePython();
      },
      "awaitable"_a, "value"_a.none());
  m.def("raises_after", &probe::raisesAfter, "awaitable"_a, "exception"_a);
  m.def("raises_cpp_after", &probe::raisesCppAfter, "awaitable"_a, "kind"_a, "message"_a);
  // This is bound straight from the bridge's awaitOnce, not from a probe example.
  m.def("awaits", &pyasync::awaitOnce, "awaitable"_a);
  m.def("awaits_each", &probe::awaitsEach, "awaitables"_a);
  m.def("catches", &probe::catches, "awaitable"_a, "exception_type"_a, "marker"_a.none());
  m.def("catches_cancel", &probe::catchesCancel, "awaitable"_a, "marker"_a.none());
  m.def("guarded", &probe::guarded, "awaitable"_a, "value"_a.none());
  m.def("nested", &probe::nested, "depth"_a, "awaitable"_a, "value"_a.none());
  m.def("retries", &probe::retries, "factory"_a, "attempts"_a);
  m.def("sums", &probe::sums, "awaitables"_a);
  m.def("leaves_error_set", &probe::leavesErrorSet, "awaitable"_a, "then_await"_a);
  m.def("keeps_across", &probe::keepsAcross, "make"_a, "awaitable"_a);
  m.def("calls_during", &probe::callsDuring, "during"_a, "value"_a.none());
  // `borrowed` is an nb::handle, so the binding hands the frame the object without giving it a
  // reference of its own.
  m.def("returns_after_borrowing", &probe::returnsAfterBorrowing, "awaitable"_a, "borrowed"_a,
        "value"_a.none());
  // The member coroutine takes its Relay by reference as its first frame parameter, so the frame
  // refers to the Python-owned instance.
  nb::class_<probe::Relay>(m, "Relay")
      .def(nb::init<>())
      .def("returns_after", &probe::Relay::returnsAfter, "awaitable"_a, "value"_a.none());
  // This makes a Local with no running body, which exercises the path where a Local has nothing to
  // belong to.
  m.def("make_local_outside_body", &probe::makesLocalOutsideBody);
  m.def("guard_releases", [] { return probe::guardReleases.load(); });

  // The .none() lets None reach the check, so it can answer for None as for any other object.
  m.def("is_bridge_coroutine", &pyasync::isBridgeCoroutine, "object"_a.none());

  // Loops on threads.
  m.def("run_loop", &pyasync::runLoop, "loop"_a);
  m.def(
      "start_loop_thread",
      [](const std::string& name, nb::handle body) {
        // The LoopThread is split into a (loop, thread) tuple, the same pair that stop_loop_thread
        // takes back.
        pyasync::LoopThread started = pyasync::startLoopThread(name, body);
        return nb::make_tuple(started.loop, started.thread);
      },
      "name"_a, "body"_a.none() = nb::none());
  m.def(
      "stop_loop_thread",
      [](nb::object loop, nb::object thread, double timeout) {
        // The two objects from start_loop_thread are put back together into a LoopThread here.
        return pyasync::stopLoopThread({std::move(loop), std::move(thread)}, timeout);
      },
      "loop"_a, "thread"_a, "timeout"_a = 2.0);
  m.def("request_loop_shutdown", &pyasync::requestLoopShutdown, "loop"_a, "grace"_a);
  m.def("post_to_loop", &pyasync::postToLoop, "loop"_a, "coroutine"_a);
  m.def(
      "run_on_loop",
      [](nb::handle loop, nb::handle work, std::optional<double> timeout, bool cancelOnTimeout) {
        // True maps to CancelWork and False to LeaveWork, and a None timeout arrives as
        // std::nullopt.
        return pyasync::runOnLoop(loop, work, timeout,
                                  cancelOnTimeout ? pyasync::OnTimeout::CancelWork
                                                  : pyasync::OnTimeout::LeaveWork);
      },
      "loop"_a, "work"_a, "timeout"_a.none() = nb::none(), "cancel_on_timeout"_a = true);
}
