// sensor.scrivlet: the kit's process-wide logging facility `Scrivlet`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>

#include "pyutil/call_py.h"
#include "pyutil/referents_py.h"
#include "pyutil/convert.h"
#include "pyutil/module_py.h"
#include "scrivlet/file_writer.h"
#include "scrivlet/line_formatter.h"
#include "scrivlet/log_paths.h"
#include "scrivlet/logger.h"
#include "scrivlet/record_queue.h"
#include "scrivlet/record_ring.h"
#include "scrivlet/scrivlet_core.h"
#include "scrivlet/scrivlet_py.h"

namespace nb = nanobind;
using namespace nb::literals;
using corvix::FileHandler;
using corvix::LogHandler;
using corvix::Logger;
using corvix::ProfileState;
using corvix::QueueHandler;
using corvix::QueueListener;
using corvix::RecordQueue;
using corvix::RecordRing;
using corvix::ScrivletCore;
using corvix::StartupBufferHandler;
using corvix::scrivlet::BoundScrivlet;
using corvix::scrivlet::facility;
using corvix::scrivlet::pathArgument;
using corvix::scrivlet::pathToPython;
using corvix::scrivlet::Text;
using corvix::scrivlet::textArgument;

namespace {

// This exists only as a type for nanobind to hang static properties and functions on; every value
// is read from facility() at call time.
struct ScrivletClass {};      // never instantiated: everything is on the class
// Each method reads facility() when called, so a view always shows the current registrations.
struct ProfileRegistryView {};  // Scrivlet._profiles

bool truth(nb::handle value) {
  // PyObject_IsTrue returns -1 when __bool__ or __len__ raises. That pending Python error is
  // rethrown, so it reaches the caller.
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

std::string text(nb::handle value, const char* name) {
  Text t;
  // The view is copied into an owned string, so the result does not depend on t after return.
  textArgument(value, name, t);
  return std::string(t.view);
}

std::string optionalText(nb::handle value, const char* name) {
  // None and "" give the same result, which the prefix arguments below rely on.
  if (value.is_none()) return std::string();
  return text(value, name);
}

// The application's logging calls: they may run its `logging` handlers at once.
using Application = nb::call_guard<corvix::py::HoldThreadAtExit, corvix::scrivlet::ApplicationCall>;

// Settings calls wait for writers to drain and may log; the interpreter lock is let go
// meanwhile, so other threads run and the version lookup can take it. The caller may be
// a daemon thread at exit (see pyutil/call_py.h).
template <typename Body>
auto withoutInterpreterLock(Body&& body) {
  corvix::scrivlet::refreshLoggingListeners();
  corvix::py::InterpreterUnlocked unlocked;
  return body();
}

nb::object profileAt(nb::handle key) {
  // A key that is not a str is simply not found: `5 in Scrivlet._profiles` is False, and
  // __getitem__ raises KeyError rather than a type error.
  if (!PyUnicode_Check(key.ptr())) return nb::none();
  Text mac;
  textArgument(key, "mac", mac);
  // A null state means the MAC is not registered; None carries that absence to __contains__,
  // __getitem__ and get.
  std::shared_ptr<ProfileState> state = facility().profile(mac.view);
  return state ? nb::cast(state) : nb::none();
}

nb::list registryKeys() {
  nb::list keys;
  // Keys follow the order of facility().profiles(), the same order values and items use.
  for (const auto& state : facility().profiles()) keys.append(corvix::scrivlet::textToPython(state->mac));
  return keys;
}

nb::list bufferRecords(const RecordRing& ring) {
  nb::list records;
  // Each record of ring.snapshot() becomes a logging.LogRecord. __iter__ walks this finished list,
  // so records added to the ring later do not disturb an iteration in progress.
  for (const auto& record : ring.snapshot()) records.append(corvix::scrivlet::recordToPython(record));
  return records;
}

void addStaticFunction(nb::handle cls, PyMethodDef* def) {
  // PyCFunction_NewEx keeps the def pointer, so every table passed here must live as long as the
  // process; the tables below are namespace-scope arrays. A NULL result from either call means a
  // Python error is set, and that error is rethrown.
  nb::object function = nb::steal(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!function.is_valid()) throw nb::python_error();
  nb::object method = nb::steal(PyStaticMethod_New(function.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  nb::setattr(cls, def->ml_name, method);
}

#define CORVIX_FASTCALL(name, function, doc) \
  {name, corvix::py::cFunction(function), METH_FASTCALL | METH_KEYWORDS, doc}

// There is no sentinel entry because a range-for walks this table, one addStaticFunction per
// entry; a null entry here would be registered too.
PyMethodDef levelCalls[] = {
    CORVIX_FASTCALL("d", corvix::scrivlet::callDebug, "d(tag, msg, mac=None): a DEBUG line while debug is on."),
    CORVIX_FASTCALL("data", corvix::scrivlet::callData, "data(tag, msg, mac=None): a DATA line while the data level is on."),
    CORVIX_FASTCALL("i", corvix::scrivlet::callInfo, "i(tag, msg, mac=None): an INFO line."),
    CORVIX_FASTCALL("w", corvix::scrivlet::callWarning, "w(tag, msg, mac=None): a WARNING line."),
    CORVIX_FASTCALL("e", corvix::scrivlet::callError, "e(tag, msg, mac=None): an ERROR line."),
    CORVIX_FASTCALL("exception", corvix::scrivlet::callException,
                    "exception(tag, msg='', mac=None): an ERROR line with the exception being handled."),
};

// This table ends in the null entry that marks the end of a PyMethodDef table.
PyMethodDef boundCalls[] = {
    CORVIX_FASTCALL("d", corvix::scrivlet::boundDebug, "d(tag, msg): Scrivlet.d for this device."),
    CORVIX_FASTCALL("data", corvix::scrivlet::boundData, "data(tag, msg): Scrivlet.data for this device."),
    CORVIX_FASTCALL("i", corvix::scrivlet::boundInfo, "i(tag, msg): Scrivlet.i for this device."),
    CORVIX_FASTCALL("w", corvix::scrivlet::boundWarning, "w(tag, msg): Scrivlet.w for this device."),
    CORVIX_FASTCALL("e", corvix::scrivlet::boundError, "e(tag, msg): Scrivlet.e for this device."),
    CORVIX_FASTCALL("exception", corvix::scrivlet::boundException,
                    "exception(tag, msg=''): Scrivlet.exception for this device."),
    {nullptr, nullptr, 0, nullptr},
};

#undef CORVIX_FASTCALL

}  // namespace

CORVIX_MODULE(scrivlet, m) {
  m.doc() = "The kit's process-wide logging facility.";
  corvix::py::prepareModule();
  corvix::py::raiseHeldInterrupt();
  corvix::scrivlet::nameDataLevel();
  // Exposes 15, which sits between DEBUG (10) and INFO (20).
  m.attr("DATA_LOG_LEVEL") = static_cast<int>(corvix::kLevelData);

  // --- the logging core's pieces, as the facility's fields show them ---------------
  nb::class_<RecordRing>(m, "_RecordBuffer", "Records kept in memory, oldest first.")
      .def("__len__", &RecordRing::size)
      .def("__bool__", [](const RecordRing& r) { return r.size() > 0; })
      .def_prop_ro("maxlen", &RecordRing::capacity)
      .def("__iter__", [](const RecordRing& r) { return nb::iter(bufferRecords(r)); })
      .def("records", &bufferRecords, "The records as logging.LogRecord objects.");

  // The names mirror those of queue.Queue. full is true once the size reaches capacity, and
  // dropped counts pushes refused while the queue was full.
  nb::class_<RecordQueue>(m, "_RecordQueue", "A bounded record queue feeding one writer thread.")
      .def_prop_ro("maxsize", &RecordQueue::capacity)
      .def("qsize", &RecordQueue::size)
      .def("empty", [](const RecordQueue& q) { return q.size() == 0; })
      .def("full", [](const RecordQueue& q) { return q.size() >= q.capacity(); })
      .def_prop_ro("dropped", &RecordQueue::dropped, "Records refused because the queue was full.");

  // baseFilename is made absolute on every read, so a relative handler path resolves against the
  // current directory at the time of reading.
  nb::class_<FileHandler>(m, "_FileHandler", "An open log file.")
      .def_prop_ro("baseFilename",
                   [](const FileHandler& h) { return pathToPython(corvix::logpaths::absolute(h.path())); })
      .def_prop_ro("level", &FileHandler::threshold);

  // handlers is a one-element tuple holding this listener's only handler.
  nb::class_<QueueListener>(m, "_QueueListener", "The writer thread of one log file.")
      .def_prop_ro("queue", &QueueListener::queue)
      .def_prop_ro("handlers", [](const QueueListener& l) { return nb::make_tuple(l.handler()); })
      .def_prop_ro("running", &QueueListener::running);

  // level reads and writes the atomic threshold that dispatch compares each record's level
  // against.
  nb::class_<LogHandler>(m, "_Handler", "A handler of the kit's loggers.")
      .def_prop_rw("level", &LogHandler::threshold, &LogHandler::setThreshold);

  nb::class_<QueueHandler, LogHandler>(m, "_QueueHandler", "Passes records to a record queue.")
      .def_prop_ro("queue", &QueueHandler::queue);

  // Python can build a buffer handler of any capacity; the active setter takes the truth value of
  // any object.
  nb::class_<StartupBufferHandler, LogHandler>(m, "_StartupBufferHandler",
                                               "Keeps the records logged before a controller log opens.")
      .def(nb::init<size_t>(), "capacity"_a)
      .def_prop_ro("buffer", &StartupBufferHandler::buffer, nb::rv_policy::reference_internal)
      .def_prop_rw("active", &StartupBufferHandler::active,
                   [](StartupBufferHandler& h, nb::handle v) { h.setActive(truth(v)); })
      .def("emit",
           [](StartupBufferHandler& h, nb::handle record) {
             // The Python record is converted into a fresh native record that nothing else holds,
             // so the handler may move from it.
             corvix::LogRecord native = corvix::scrivlet::recordFromPython(record);
             h.handle(native, true);
           },
           "record"_a);

  nb::class_<Logger>(m, "_Logger", "A named logger of the kit.")
      .def_prop_ro("name", &Logger::name)
      .def_prop_rw("level", &Logger::level, &Logger::setLevel)
      .def_prop_ro("propagate", &Logger::propagate)
      .def_prop_ro("parent", &Logger::parent)
      .def_prop_ro("handlers",
                   [](const Logger& l) {
                     nb::list handlers;
                     // handlers() returns the current snapshot, so the list shows the handlers
                     // held at that moment even while other threads change them.
                     for (const auto& h : *l.handlers()) handlers.append(nb::cast(h));
                     return handlers;
                   })
      .def("isEnabledFor", &Logger::isEnabledFor, "level"_a)
      .def("log", [](Logger& l, int level, nb::handle msg) { l.log(level, text(msg, "msg")); }, "level"_a, "msg"_a,
           Application())
      .def("debug", [](Logger& l, nb::handle msg) { l.log(corvix::kLevelDebug, text(msg, "msg")); }, "msg"_a,
           Application())
      .def("info", [](Logger& l, nb::handle msg) { l.log(corvix::kLevelInfo, text(msg, "msg")); }, "msg"_a,
           Application())
      .def("warning", [](Logger& l, nb::handle msg) { l.log(corvix::kLevelWarning, text(msg, "msg")); }, "msg"_a,
           Application())
      .def("error", [](Logger& l, nb::handle msg) { l.log(corvix::kLevelError, text(msg, "msg")); }, "msg"_a,
           Application())
      .def("__repr__", [](const Logger& l) {
        std::string scratch;
        // For example, a logger named x at level 15 shows as "<_Logger x (DATA)>", and one at 25
        // shows "(Level 25)".
        return "<_Logger " + l.name() + " (" + std::string(corvix::levelName(l.level(), scratch)) + ")>";
      });

  // --- per-device state and forwarder ---------------------------------------------
  nb::class_<ProfileState>(m, "_ProfileLogState", "One device's logger, log file and record buffer.")
      .def("__init__",
           [](ProfileState* self, nb::handle mac, size_t bufferCapacity) {
             // The MAC is converted before construction, so a wrong type raises before any
             // ProfileState exists. The device's logger comes from the facility for that MAC.
             std::string macText = text(mac, "mac");
             new (self) ProfileState(macText, bufferCapacity, facility().profileLogger(macText));
           },
           "mac"_a, "buffer_capacity"_a)
      .def_prop_ro("mac", [](const ProfileState& s) { return corvix::scrivlet::textToPython(s.mac); })
      .def_prop_ro("logger", [](const ProfileState& s) { return s.logger; })
      .def_prop_ro("handler", [](const ProfileState& s) { return s.file().handler; })
      .def_prop_ro("listener", [](const ProfileState& s) { return s.file().listener; })
      .def_prop_ro("queue", [](const ProfileState& s) { return s.file().queue; })
      .def_prop_ro("queue_handler", [](const ProfileState& s) { return s.file().queueHandler; })
      .def_prop_ro("path", [](const ProfileState& s) { return pathToPython(s.file().path); })
      .def_prop_ro("buffer", [](ProfileState& s) -> RecordRing& { return s.buffer; },
                   nb::rv_policy::reference_internal);

  auto bound = nb::class_<BoundScrivlet>(m, "_BoundScrivlet",
                                         nb::type_slots(corvix::py::Referents<BoundScrivlet, &BoundScrivlet::mac>::slots),
                                         "Scrivlet's level calls for one device's MAC.");
  // mac may be None; the constructor keeps the raw handle without the text check that bind makes.
  bound.def(nb::init<nb::handle>(), "mac"_a.none())
      .def_prop_rw("_mac", [](const BoundScrivlet& b) { return b.mac; },
                   [](BoundScrivlet& b, nb::handle mac) { b.setMac(mac); }, nb::for_setter(nb::arg("value").none()));
  // Installs d, data, i, w, e and exception on _BoundScrivlet as methods of each forwarder.
  corvix::py::addMethods(bound, boundCalls);

  nb::class_<ProfileRegistryView>(m, "_ProfileRegistry", "Scrivlet._profiles: MAC to _ProfileLogState, in registration order.")
      .def("__len__", [](const ProfileRegistryView&) { return facility().profiles().size(); })
      .def("__contains__", [](const ProfileRegistryView&, nb::handle key) { return !profileAt(key).is_none(); })
      .def("__getitem__",
           [](const ProfileRegistryView&, nb::handle key) {
             nb::object state = profileAt(key);
             // The KeyError message is repr(key), so a missing 'AA' reports "'AA'".
             if (state.is_none()) throw nb::key_error(corvix::py::text(nb::repr(key)).c_str());
             return state;
           })
      .def("get",
           [](const ProfileRegistryView&, nb::handle key, nb::handle fallback) -> nb::object {
             nb::object state = profileAt(key);
             // borrow adds a reference to the caller's default, because the handle alone owns
             // none.
             return state.is_none() ? nb::borrow(fallback) : state;
           },
           "key"_a, "default"_a = nb::none())
      .def("keys", [](const ProfileRegistryView&) { return registryKeys(); })
      .def("values", [](const ProfileRegistryView&) { return facility().profiles(); })
      .def("items",
           [](const ProfileRegistryView&) {
             nb::list items;
             for (const auto& s : facility().profiles())
               items.append(nb::make_tuple(corvix::scrivlet::textToPython(s->mac), s));
             return items;
           })
      .def("__iter__", [](const ProfileRegistryView&) { return nb::iter(registryKeys()); })
      .def("__repr__", [](const ProfileRegistryView&) { return "_ProfileRegistry(" + corvix::py::text(nb::repr(registryKeys())) + ")"; });

  // --- Scrivlet ---------------------------------------------------------------------
  auto cls = nb::class_<ScrivletClass>(m, "Scrivlet", "The kit's logging facility; never instantiated.");
  // Each level call becomes a static method of Scrivlet.
  for (PyMethodDef& def : levelCalls) addStaticFunction(cls, &def);

  // Builds a static read-write property over one atomic flag of the facility, named through a
  // pointer to member. Reads load the flag, and writes store the truth value of any object, so
  // assigning [] turns the flag off.
  auto flag = [&](const char* name, std::atomic<bool> ScrivletCore::*member) {
    cls.def_prop_rw_static(
        name, [member](nb::handle) { return (facility().*member).load(); },
        [member](nb::handle, nb::handle value) { (facility().*member).store(truth(value)); });
  };
  flag("_debug_enabled", &ScrivletCore::debugEnabled);
  flag("_data_log_enabled", &ScrivletCore::dataLogEnabled);
  flag("_file_output_enabled", &ScrivletCore::fileOutputEnabled);
  cls.def_prop_rw_static(
      "_log_dir", [](nb::handle) { return pathToPython(facility().logDir()); },
      [](nb::handle, nb::handle value) {
        std::optional<std::string> dir = pathArgument(value, "_log_dir");
        // An argument for which pathArgument gives no path is refused with a type error that names
        // str.
        if (!dir) corvix::py::raiseArgumentType("_log_dir", "str", value);
        facility().assignLogDir(*dir);
      });
  cls.def_prop_ro_static("_logger", [](nb::handle) { return facility().logger(); });
  cls.def_prop_ro_static("_controller_logger", [](nb::handle) { return facility().controllerLogger(); });
  // The capacities are plain values copied at import, so assigning to these attributes in Python
  // changes nothing in the facility.
  cls.attr("_LOG_QUEUE_MAXSIZE") = facility().options().queueCapacity;
  cls.def_prop_ro_static("_common_queue", [](nb::handle) { return facility().commonQueue(); });
  cls.def_prop_ro_static("_common_listener", [](nb::handle) { return facility().commonLog().listener; });
  cls.def_prop_ro_static("_common_handler", [](nb::handle) { return facility().commonLog().handler; });
  cls.def_prop_ro_static("_common_queue_handler", [](nb::handle) { return facility().commonLog().queueHandler; });
  cls.def_prop_ro_static("_common_log_path", [](nb::handle) { return pathToPython(facility().commonLog().path); });
  cls.attr("_STARTUP_BUFFER_CAPACITY") = facility().options().startupBufferCapacity;
  cls.attr("_PROFILE_BUFFER_CAPACITY") = facility().options().profileBufferCapacity;
  cls.def_prop_ro_static("_startup_buffer_handler", [](nb::handle) { return facility().startupBufferHandler(); });
  cls.def_prop_ro_static("_startup_buffer_replayed", [](nb::handle) { return facility().startupBufferReplayed(); });
  // Each access returns a new, empty view object.
  cls.def_prop_ro_static("_profiles", [](nb::handle) { return ProfileRegistryView{}; });

  // Logging calls and routing.
  cls.def_static(
         "log",
         [](nb::handle level, nb::handle tag, nb::handle msg, nb::handle mac) {
           const char letter = corvix::scrivlet::levelLetter(level);
           Text t, x, a;
           textArgument(tag, "tag", t);
           textArgument(msg, "msg", x);
           corvix::scrivlet::optionalTextArgument(mac, "mac", a);
           ScrivletCore& core = facility();
           if (letter == 'D') {
             // Debug lines stop here when the debug switch is off; the other levels reach emit
             // with no switch check at this point.
             if (core.debugEnabled.load()) core.emit(corvix::kLevelDebug, t.view, x.view, a.view);
           } else {
             // For example, a letter 'W' gives 30, 'E' gives 40 and 'X' gives 20.
             const int level = letter == 'W' ? corvix::kLevelWarning : letter == 'E' ? corvix::kLevelError : corvix::kLevelInfo;
             core.emit(level, t.view, x.view, a.view);
           }
         },
         "level"_a.none(), "tag"_a.none(), "msg"_a.none(), "mac"_a.none() = nb::none(), Application(),
         "Calls d, w, e or i by the first letter of level (\"I\" when empty).")
      .def_static(
          "controller",
          [](nb::handle tag, nb::handle msg) { facility().controller(text(tag, "tag"), text(msg, "msg")); },
          "tag"_a.none(), "msg"_a.none(), Application(),
          "An INFO line on the controller channel, whatever the switches.")
      .def_static(
          "bind",
          [](nb::handle mac) {
            // The MAC is registered before the forwarder is made; the forwarder keeps the original
            // Python object, not the converted text.
            facility().registerProfile(text(mac, "mac"));
            return BoundScrivlet(mac);
          },
          "mac"_a.none(), "Registers the MAC and returns a new forwarder for it.")
      .def_static(
          "_emit",
          [](int level, nb::handle tag, nb::handle msg, nb::handle mac, nb::handle excInfo) {
            Text t, x, a;
            textArgument(tag, "tag", t);
            textArgument(msg, "msg", x);
            corvix::scrivlet::optionalTextArgument(mac, "mac", a);
            // Only the truth of exc_info counts: True, a tuple or an exception object all attach
            // the exception currently being handled, as fetched by currentExceptionText, not the
            // value passed in.
            if (truth(excInfo)) {
              const std::string exception = corvix::scrivlet::currentExceptionText();
              facility().emit(level, t.view, x.view, a.view, &exception);
            } else {
              facility().emit(level, t.view, x.view, a.view);
            }
          },
          "level"_a, "tag"_a.none(), "msg"_a.none(), "mac"_a.none() = nb::none(), "exc_info"_a.none() = false,
          Application(), "The routing step of the level calls.")
      .def_static(
          "route_external",
          [](nb::handle tag, nb::handle msg, nb::handle level) {
            Text t, x;
            textArgument(tag, "tag", t);
            textArgument(msg, "msg", x);
            // The level may be any Python integer, converted to int32 before routing; it defaults
            // to INFO (20).
            facility().routeExternal(t.view, x.view, corvix::py::toInt32(level, "level"));
          },
          "tag"_a.none(), "msg"_a.none(), "level"_a.none() = static_cast<int>(corvix::kLevelInfo), Application(),
          "Routes a BLE library's line to the first registered device it names, else the common channel.");

  // Registry and per-device logs.
  cls.def_static(
         "register_profile", [](nb::handle mac) { facility().registerProfile(text(mac, "mac")); }, "mac"_a.none())
      .def_static(
          "enable_profile_log",
          [](nb::handle mac, nb::handle path) {
            std::string macText = text(mac, "mac");
            std::optional<std::string> target = pathArgument(path, "path");
            // Arguments are converted while the interpreter lock is held. Only the facility call
            // runs without the lock, and its path result becomes a Python object once the call
            // returns.
            return pathToPython(withoutInterpreterLock([&] { return facility().enableProfileLog(macText, target); }));
          },
          "mac"_a.none(), "path"_a.none() = nb::none(), "Opens the device's log; the path opened, or None.")
      .def_static(
          "disable_profile_log",
          [](nb::handle mac) {
            std::string macText = text(mac, "mac");
            // The MAC is converted before the lock is let go, because text() needs the
            // interpreter.
            withoutInterpreterLock([&] { facility().disableProfileLog(macText); });
          },
          "mac"_a.none())
      .def_static(
          "get_profile_log_path",
          [](nb::handle mac) { return pathToPython(facility().profileLogPath(text(mac, "mac"))); }, "mac"_a.none())
      .def_static(
          "get_default_profile_log_path",
          [](nb::handle prefix) { return pathToPython(facility().defaultProfileLogPath(optionalText(prefix, "prefix"))); },
          "prefix"_a.none() = "")
      .def_static(
          "_norm_mac",
          [](nb::handle mac) {
            text(mac, "mac");
            // text() here only checks that mac is a str; the result comes from Python's
            // str.replace and str.upper. Non-ASCII letters are therefore upper-cased by Python's
            // rules, whereas logpaths::normaliseMac changes only ASCII letters.
            return nb::str(mac.attr("replace")(":", "").attr("replace")("-", "").attr("upper")());
          },
          "mac"_a.none())
      .def_static(
          "_close_profile_handler",
          [](ProfileState& state) { withoutInterpreterLock([&] { facility().closeProfileHandler(state); }); },
          "state"_a)
      .def_static(
          "_sync_logging",
          [] {
            // Both calls run with the interpreter lock held; only HoldThreadAtExit guards the
            // call.
            corvix::scrivlet::refreshLoggingListeners();
            corvix::scrivlet::deliverQueuedLines();
          },
          nb::call_guard<corvix::py::HoldThreadAtExit>(),
          "Looks again whether the interpreter's logging listens and hands every line queued for it on now.")
      .def_static(
          "stop", [] { withoutInterpreterLock([] { facility().stop(); }); },
          "Writes out and closes every log file of the process.");

  // Controller log and settings.
  cls.def_static(
         "set_log_dir",
         [](nb::handle path, nb::handle enabled, nb::handle controllerLogPath) {
           std::optional<std::string> dir = pathArgument(path, "path");
           // enabled is judged between the two path conversions, so a bad argument raises in
           // argument order, before the facility is touched.
           const bool on = truth(enabled);
           std::optional<std::string> logPath = pathArgument(controllerLogPath, "controller_log_path");
           withoutInterpreterLock([&] { facility().setLogDir(dir, on, logPath); });
         },
         "path"_a.none() = nb::none(), "enabled"_a.none() = true, "controller_log_path"_a.none() = nb::none())
      .def_static(
          "set_debug_enabled",
          [](nb::handle enabled, nb::handle controllerLogPath) {
            const bool on = truth(enabled);
            std::optional<std::string> logPath = pathArgument(controllerLogPath, "controller_log_path");
            // Conversions finish first; the facility call then runs without the interpreter lock,
            // as settings calls may wait for writers to drain.
            withoutInterpreterLock([&] { facility().setDebugEnabled(on, logPath); });
          },
          "enabled"_a.none(), "controller_log_path"_a.none() = nb::none())
      .def_static("get_log_dir", [] { return pathToPython(facility().logDir()); })
      .def_static("get_controller_log_path", [] { return pathToPython(facility().controllerLogPath()); })
      .def_static("get_default_controller_log_path", [] { return pathToPython(facility().defaultControllerLogPath()); })
      .def_static(
          "_open_common_log",
          [](nb::handle path) {
            std::optional<std::string> target = pathArgument(path, "path");
            withoutInterpreterLock([&] { facility().openCommonLog(target); });
          },
          "path"_a.none() = nb::none())
      .def_static("_close_common_log", [] { withoutInterpreterLock([] { facility().closeCommonLog(); }); })
      .def_static("_replay_startup_buffer", [] { withoutInterpreterLock([] { facility().replayStartupBuffer(); }); });

  // Small operations.
  cls.def_static("_formatter",
                 [] {
                   // Builds a standard logging.Formatter from the same format and date-format
                   // strings that the native LineFormatter holds.
                   return nb::module_::import_("logging").attr("Formatter")(corvix::LineFormatter::kFormat,
                                                                             corvix::LineFormatter::kDateFormat);
                 })
      .def_static("_timestamp", [] { return corvix::logpaths::timestamp(); })
      .def_static(
          "_ensure_dir",
          [](nb::handle path) {
            std::optional<std::string> dir = pathArgument(path, "path");
            // A path argument that yields no path is ignored without error, and failures inside
            // ensureDirectory are dropped as well.
            if (dir) corvix::logpaths::ensureDirectory(*dir);
          },
          "path"_a.none())
      .def_static("_sdk_version", &corvix::scrivlet::sdkVersion)
      .def_static(
          "get_default_bin_path",
          [](nb::handle prefix) { return pathToPython(facility().defaultBinPath(optionalText(prefix, "prefix"))); },
          "prefix"_a.none() = "")
      .def_static(
          "set_data_log_enabled", [](nb::handle enabled) { facility().setDataLogEnabled(truth(enabled)); },
          "enabled"_a.none())
      .def_static("is_data_log_enabled", [] { return facility().dataLogEnabled.load(); })
      .def_static("is_debug_enabled", [] { return facility().debugEnabled.load(); })
      .def_static("is_file_output_enabled", [] { return facility().fileOutputEnabled.load(); });

  // Called last, once Scrivlet and every helper type are in the module.
  corvix::scrivlet::installFacility();
}
