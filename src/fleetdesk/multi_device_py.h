// Starting and stopping the streams of several devices with one worker request: what the
// aligned start (multi_start_py.cpp) and the multi-device stop (multi_stop_py.cpp) share.
//
// A call checks each given device object, marks the valid ones (`_is_starting`, the guard
// a device's own start and stop share), sends one request naming them, clears the marks
// as soon as the request has ended and then applies each device's outcome. The marks a
// call set are cleared on every way out: a reply, no reply, an error of the worker host
// or of the request, and the cancellation of the awaiting task.
//
// The host states its wait in the request (`reply_within`), so the worker answers before
// the host gives up. A request whose reply could not be seen at all (a wait of zero or
// less, or a blocking call on the host's own threads) is not sent, so that no device is
// started or stopped behind its object's back. For the same reason the devices that an
// awaited start, cancelled while its request was out, still started are stopped again
// once its reply comes.
#pragma once

#include <nanobind/nanobind.h>

#include "fleetdesk/fleetdesk_py.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::fleetdesk {

// What sets the start and the stop apart.
struct MultiOperation {
  const char* name;          // of the blocking form; the warnings begin with it
  const char* awaitedName;   // of the awaitable form, for its first line
  const char* requestType;   // the worker command
  const char* busyRefusal;   // the warning for a device whose start or stop is under way
  const char* stillText;     // ends the warning when no reply came
  const char* successStep;   // the device object's method applied on success
  bool clearsResume;         // participants lose a pending stream resume when marked
  bool failureEndsStream;    // a device the worker reports failed counts as not streaming
  bool stopsLateStarts;      // an awaited call cancelled while its request was out stops
                             // the devices its late reply reports started
  bool keepsEarlyData = false;  // the data taken in while the request is out are kept for
                                // the streams its reply reports started
};

// `sensors` must be exactly a list.
CORVIX_EXPORT void requireSensorList(nb::handle sensors);

// (participants, results): the devices that passed the checks, marked, and false for each
// refused MAC. An error on the way clears the marks set so far.
CORVIX_EXPORT nb::tuple prepareMulti(nb::handle self, nb::handle sensors, const MultiOperation& op);
// Fills `results` from the reply (the empty map for none) and applies each outcome.
CORVIX_EXPORT nb::object finishMulti(nb::handle participants, nb::handle results, nb::handle reply,
                                     const MultiOperation& op);

// The two public forms. `parameters` are the request's keys beyond type and MACs.
CORVIX_EXPORT nb::dict runMultiBlocking(nb::handle self, nb::handle sensors, double timeout, nb::dict parameters,
                                        const MultiOperation& op);
CORVIX_EXPORT pyasync::Coroutine runMultiAwaited(nb::object self, nb::object sensors, double timeout,
                                                 nb::dict parameters, const MultiOperation* op);

// Binds the internal `_prepare_multi_*` and `_finish_multi_*` of one operation.
CORVIX_EXPORT void bindMultiInternals(Class& cls, const char* prepareName, const char* finishName,
                                      const MultiOperation& op);

}  // namespace corvix::fleetdesk
