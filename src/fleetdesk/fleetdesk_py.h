// Fleetdesk: the application's entry object. It starts the worker host on first need,
// scans, keeps one device object per MAC and routes every worker event to it, starts and
// stops streaming on several devices at once, applies the log settings in both processes
// and reads, replays and converts recordings.
//
// Threads
// - Public blocking operations wait on the caller's thread; the awaitable ones are
//   coroutines on the caller's own event loop. The controller does not use the kitbag
//   bridge. A blocking operation that waits for the worker gives up at once on the worker
//   host's own threads, which would have to pass its reply on.
// - The worker host's dispatch thread ("Radiodock result") runs the five host callbacks:
//   scan results, backend notices, device events and the worker's own end. Routing a
//   device event takes no lock.
// - The registry map is replaced whole by scan merges and grown in place by the others,
//   always under `_profiles_lock`; readers without the lock see one whole map.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pyasync/coroutine.h"
#include "pyutil/export.h"

namespace corvix::fleetdesk {

namespace nb = nanobind;

inline constexpr const char* kLogTag = "Fleetdesk";
inline constexpr const char* kServiceGuid = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kRfstarServiceGuid = "00001812-0000-1000-8000-00805f9b34fb";
// How long terminate hands queued data to the data callbacks before it drops the rest.
inline constexpr double kTerminateDataSeconds = 5.0;
// What terminate's last steps take at most, with room: the worker's end with its host's
// loops (13 s) and the kitbag loop's (3.2 s).
inline constexpr double kTerminateEndSeconds = 20.0;
// How long terminate waits for the replays it cut to answer: once the worker has ended,
// each only gives its device object's flag back and writes its line.
inline constexpr double kReplayAnswerSeconds = 3.0;

class CORVIX_EXPORT Fleetdesk {
 public:
  Fleetdesk();
  Fleetdesk(const Fleetdesk&) = delete;
  Fleetdesk& operator=(const Fleetdesk&) = delete;

  // Gives every field its initial value (a new host, registry, lock, event and pool).
  void initialise();

  // --- Python references (shown to the collector) ---------------------------------------
  nb::object deviceCallback;   // the application's device-found callback, or None
  nb::object enableCallback;   // stored, never called
  nb::object probelines;       // dict MAC -> Probeline; see the registry rules above
  nb::object profilesLock;     // threading.Lock
  nb::object radiodock;        // the worker host
  nb::object scanOnceEvent;    // threading.Event
  nb::object scanOnceDevices;  // list of BLEDevice, or None
  nb::object callbackExecutor;
  nb::object bleBackendName;  // str, replaced whole

  // --- plain values several threads read --------------------------------------------------
  std::atomic<bool> isScanning{false};
  std::atomic<int64_t> deviceCallbackPeriod{0};
  std::atomic<bool> radiodockStarted{false};
  std::atomic<bool> terminated{false};
  // The worker ended by itself (the host's notice); the next start replaces the host's remains.
  std::atomic<bool> workerGone{false};

  static int traverse(PyObject* self, visitproc visit, void* arg);
  static int clearReferences(PyObject* self);
};

inline Fleetdesk& fleetdeskOf(nb::handle self) { return *nb::inst_ptr<Fleetdesk>(self); }

// --- shared helpers (fleetdesk_py.cpp) ------------------------------------------------------
// Controller lines, tag "Fleetdesk", without a MAC: Scrivlet.controller (INFO), w, e, and
// exception (ERROR with the traceback of the error being handled).
CORVIX_EXPORT void controllerLine(std::string_view message);
CORVIX_EXPORT void warningLine(std::string_view message);
CORVIX_EXPORT void errorLine(std::string_view message);
CORVIX_EXPORT void exceptionLine(std::string_view message);
// "60.0": seconds as the interpreter writes a float.
CORVIX_EXPORT std::string secondsText(double seconds);
// True, after its ERROR line, when the blocking `operation` is called on one of the worker
// host's threads `host` runs (from a state-change callback), where its reply could never
// reach it: it then gives `outcome` at once. `twin`: its awaitable twin, or null.
CORVIX_EXPORT bool refusedOnHostThread(nb::handle host, const char* operation, std::string_view outcome,
                                       const char* twin);
// The module object of a package module, imported once.
CORVIX_EXPORT nb::object scrivlet();
CORVIX_EXPORT nb::module_ kitbag();
CORVIX_EXPORT nb::object probelineClass();
// Holds `_profiles_lock`, taken with the interpreter lock given up while it waits.
class CORVIX_EXPORT RegistryLock {
 public:
  explicit RegistryLock(const Fleetdesk& controller);
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  nb::object lock_;
};
// The device object registered under `mac`, or an empty handle; takes no lock.
CORVIX_EXPORT nb::handle registered(const Fleetdesk& controller, nb::handle mac);

// --- binding of each topic's operations: one function per file ------------------------------
using Class = nb::class_<Fleetdesk>;
CORVIX_EXPORT void bindLife(Class& cls);         // life_py.cpp
CORVIX_EXPORT void bindScanning(Class& cls);     // scanning_py.cpp
CORVIX_EXPORT void bindRegistry(Class& cls);     // registry_py.cpp
CORVIX_EXPORT void bindLogSettings(Class& cls);  // log_settings_py.cpp
CORVIX_EXPORT void bindRecordings(Class& cls);   // recordings_py.cpp
CORVIX_EXPORT void bindReplay(Class& cls);       // replay_py.cpp
CORVIX_EXPORT void bindMultiStart(Class& cls);   // multi_start_py.cpp
CORVIX_EXPORT void bindMultiStop(Class& cls);    // multi_stop_py.cpp

// --- life (life_py.cpp) -----------------------------------------------------------------------
// Starts the worker host and binds its callbacks, once (and again after terminate or the
// worker's end); a failed start raises and leaves the controller not started. False, after
// an ERROR line naming `operation`, where no worker may be started: in a child made by
// fork() after the kit started, or on one of the kit's own threads while a terminate, which
// may wait for that thread, is under way (the terminate's own thread, running its callbacks,
// included). An operation on another thread waits for that terminate to end.
CORVIX_EXPORT bool ensureRadiodock(nb::handle self, const char* operation);
// ensureRadiodock for an awaitable operation, awaited on its caller's loop: a start or
// terminate under way on another thread is waited for off that loop. Its result is a bool.
CORVIX_EXPORT pyasync::Coroutine ensureRadiodockAwaited(nb::object self, const char* operation);
// The one controller: every construction returns it; the first makes it under the class's
// `_instance_lock`. A later construction leaves it as it is.
CORVIX_EXPORT nb::object instance();
// A replay under way, from its worker's start until it has answered. A terminate that
// begins meanwhile cuts it (the worker it waits for ends) and, before it closes the logs,
// waits for its answer, at most `_REPLAY_ANSWER_SECONDS`.
class CORVIX_EXPORT ReplayUnderWay {
 public:
  ReplayUnderWay();
  ~ReplayUnderWay();
  ReplayUnderWay(const ReplayUnderWay&) = delete;
  ReplayUnderWay& operator=(const ReplayUnderWay&) = delete;
  // Whether a terminate has begun since the replay began, or was under way then: the
  // replay's own record, whatever a reopen has made of the controller since.
  bool cutByTerminate() const;

 private:
  uint64_t terminatesEnded_;
};

// --- data delivery at terminate (delivery_py.cpp) ----------------------------------------------
// What the data pools of `devices` hold is handed to their data callbacks, for at most
// `_TERMINATE_DATA_SECONDS` in all; past that, what is still queued is dropped, with a
// warning that counts its blocks.
CORVIX_EXPORT void deliverQueuedData(nb::handle devices);
// `_TERMINATE_DATA_SECONDS`, read at each use.
CORVIX_EXPORT double terminateDataSeconds();

// --- scanning (scanning_py.cpp) ---------------------------------------------------------------
// Periodic scanning off and a one-shot scan in wait answered empty, without a word to the
// worker: the worker they ran on has gone.
CORVIX_EXPORT void endScanning(Fleetdesk& controller);
// A one-shot scan in wait answered empty; periodic scanning left as it is.
CORVIX_EXPORT void endOneShotScans(Fleetdesk& controller);

// --- registry (registry_py.cpp) ---------------------------------------------------------------
// Whether a device object's link is up: its state is Connected or Ready.
CORVIX_EXPORT bool linkUp(nb::handle device);
// getConnectedSensors: its controller line, then the connected device objects in
// registration order.
CORVIX_EXPORT nb::list connectedSensors(nb::handle self);
// An ERROR controller line followed by the trace of `error`: for C++ catch handlers, where
// the interpreter has no exception being handled for exceptionLine's trace.
CORVIX_EXPORT void exceptionLine(std::string_view message, const nb::python_error& error);

// --- recordings (recordings_py.cpp) -----------------------------------------------------------
// Whether `path` (a str) names an existing regular file, symbolic links followed; false for
// a text the file system cannot take (an embedded NUL, say).
CORVIX_EXPORT bool namesRegularFile(nb::handle path);
// getBinFileInfo: the summary of a recording (its first decodable configuration, with
// `replay_duration` added), or None. TypeError naming `file_path` for a non-text path. The
// WARNING line that names damage in the recording is written, or kept in `damageLine`.
CORVIX_EXPORT nb::object binFileInfo(nb::handle filePath, std::optional<std::string>* damageLine = nullptr);

}  // namespace corvix::fleetdesk
