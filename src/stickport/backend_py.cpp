// The dongle pool `BumbleBackend` with one event loop per dongle, the loop a dongle client
// sends on, and the choice of backend at worker start and at run time.
#include <atomic>
#include <map>

#include "base/at_fork.h"
#include "base/mutex.h"
#include "pyasync/event_loop.h"
#include "pyutil/call_py.h"
#include "pyutil/referents_py.h"
#include "pyutil/convert.h"
#include "stickport/dongle_names.h"
#include "stickport/dongle_pool.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

const char* const kDoc =
    "The worker's pool of dongle specs: lends each dongle to one scan round or one connection at a "
    "time and runs each dongle on an event loop of its own.";

// A lent spec: equal to the spec text and usable wherever it is, and carrying its loan, so
// that giving it back ends that loan and no later one.
nb::handle loanType() {
  // Built once through builtins.type as a subclass of str. release() hands the new reference to
  // the static, which keeps the type alive for the rest of the process.
  static nb::handle type = [] {
    nb::dict members;
    members["__module__"] = "sensor.stickport";
    members["__doc__"] =
        "A spec lent by BumbleBackend.allocate: the spec text, carrying its loan (``loan``). "
        "Give this object back to release, so that a late release ends only this loan.";
    return nb::module_::import_("builtins")
        .attr("type")("DongleLoan", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))), members)
        .release();
  }();
  return type;
}

// Only a DongleLoan with a non-None loan attribute yields a token. A plain str yields none, and
// the pool is then given the spec without a loan.
std::optional<uint64_t> loanToken(nb::handle spec) {
  if (!PyObject_TypeCheck(spec.ptr(), reinterpret_cast<PyTypeObject*>(loanType().ptr()))) return std::nullopt;
  nb::object token = nb::getattr(spec, "loan", nb::none());
  if (token.is_none()) return std::nullopt;
  return static_cast<uint64_t>(py::toInt(token, "loan"));
}

std::string specText(nb::handle spec, const char* what) {
  if (!PyUnicode_Check(spec.ptr())) py::raiseArgumentType(what, "str", spec);
  return text(spec);
}

// Taken with the interpreter lock given up while waiting: its holder may run Python code,
// which may hand the lock to this thread's waiter meanwhile.
class SCOPED_CAPABILITY LoopsLock {
 public:
  explicit LoopsLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    // The uncontended path keeps the interpreter lock. Only when try_lock fails does the thread
    // wait, with the lock given up through InterpreterUnlocked.
    if (!mutex_.try_lock()) {
      py::InterpreterUnlocked unlocked;
      mutex_.lock();
    }
  }
  ~LoopsLock() RELEASE() { mutex_.unlock(); }
  LoopsLock(const LoopsLock&) = delete;
  LoopsLock& operator=(const LoopsLock&) = delete;

 private:
  Mutex& mutex_;
};

class BumbleBackend final : public ForkParticipant {
 public:
  // Registering with the fork registry makes the three fork hooks below run around a fork; the
  // destructor removes the registration.
  explicit BumbleBackend(std::vector<std::string> specs) : pool(std::move(specs)) { joinForkRegistry(*this); }
  ~BumbleBackend() { leaveForkRegistry(*this); }

  nb::object allocate(nb::handle preferred) {
    std::optional<std::string> wanted;
    // None means no wish. Any other non-str raises the argument-type error.
    if (!preferred.is_none()) wanted = specText(preferred, "preferred");
    std::optional<DonglePool::Loan> loan = pool.allocate(wanted);
    if (!loan) return nb::none();
    nb::object lent = loanType()(nb::str(loan->spec.c_str()));
    // The token rides on the returned object so that release can end exactly this loan.
    lent.attr("loan") = loan->token;
    return lent;
  }

  void release(nb::handle spec) {
    if (!PyUnicode_Check(spec.ptr())) return;  // a text the pool never held
    pool.release(text(spec), loanToken(spec));
  }

  nb::list reconcile(nb::handle newSpecs) {
    DonglePool::Reconciled result = pool.reconcile(textList(newSpecs, "new_specs"));
    // Logs only when the pool actually changed. The returned list holds just the departed specs
    // from the pool's result.
    if (result.changed())
      logInfo("Dongle pool updated: " + specListText(result.before) + " -> " + specListText(result.after));
    return toList(result.departed);
  }

  nb::object getLoop(nb::handle spec) {
    if (!PyUnicode_Check(spec.ptr())) return nb::none();
    const std::string key = text(spec);
    // A spec the pool does not hold gets no loop, and no thread is started for it.
    if (!pool.contains(key)) return nb::none();
    LoopsLock lock(loopsMutex_);
    // After a fork, the first call here empties the map inherited from the parent, whose loop
    // threads do not exist in the child. exchange also resets the flag, so this happens once.
    if (forgetLoops_.exchange(false)) loops_.clear();
    auto found = loops_.find(key);
    // An open loop is reused. A closed one falls through and is replaced by a fresh loop thread
    // under the same key.
    if (found != loops_.end() && !truth(found->second.loop.attr("is_closed")())) return found->second.loop;
    // The thread name comes from dongleLoopThreadName; for example, spec usb:1-2 gives
    // dongle_event_usb_1-2.
    pyasync::LoopThread started = pyasync::startLoopThread(
        dongleLoopThreadName(key), nb::module_::import_("sensor.kitbag").attr("start_loop"));
    loops_[key] = started;
    return started.loop;
  }

  nb::dict loops(bool threads) {
    LoopsLock lock(loopsMutex_);
    nb::dict out;
    // Between a fork and the next get_loop, the map still holds the parent's entries, so an empty
    // dict is returned instead.
    if (forgetLoops_.load()) return out;
    for (const auto& [spec, loopThread] : loops_)
      out[nb::str(spec.c_str())] = threads ? loopThread.thread : loopThread.loop;
    return out;
  }

  // The collector's view: the map changes only with the interpreter lock held, so it is
  // whole whenever the collector runs.
  int traverse(visitproc visit, void* arg) NO_THREAD_SAFETY_ANALYSIS {
    for (const auto& [spec, loopThread] : loops_) {
      Py_VISIT(loopThread.loop.ptr());
      Py_VISIT(loopThread.thread.ptr());
    }
    return 0;
  }
  void clear() NO_THREAD_SAFETY_ANALYSIS {
    // Swapping into a local empties loops_ first. The loops and threads are dropped only when
    // `dropped` goes out of scope, by which time the map is already empty.
    std::map<std::string, pyasync::LoopThread> dropped;
    dropped.swap(loops_);
  }

  void holdForFork() override { pool.holdForFork(); }
  void resumeInParent() override { pool.resumeAfterFork(); }
  void resumeInChild() override NO_THREAD_SAFETY_ANALYSIS {
    pool.resumeAfterFork();
    // The parent's loop threads are not in the child; its holder of this mutex may have
    // been waiting for the interpreter, so it is made anew, and the loops forgotten.
    new (&loopsMutex_) Mutex();
    forgetLoops_.store(true);
  }

  DonglePool pool;

 private:
  Mutex loopsMutex_;
  std::map<std::string, pyasync::LoopThread> loops_ GUARDED_BY(loopsMutex_);
  std::atomic<bool> forgetLoops_{false};
};

nb::dict backendKwargs(const char* module, const char* cls, nb::handle spec) {
  // The scanner and the client get the same keyword set; only the backend class differs.
  nb::dict kwargs;
  nb::object backend = nb::module_::import_(module).attr(cls);
  kwargs["backend"] = backend;
  kwargs["cfg"] = makeTransportCfg(spec);
  kwargs["host_mode"] = true;
  return kwargs;
}

std::string environment(const char* name) {
  // An unset variable and a whitespace-only variable both give an empty text.
  return text(nb::module_::import_("os").attr("environ").attr("get")(name, "").attr("strip")());
}

std::string backendSwitch() {
  // The value is lower-cased as well, so BLEAK and bleak choose the same backend.
  return text(nb::module_::import_("os").attr("environ").attr("get")("CORVIX_BLE_BACKEND", "").attr("strip")().attr("lower")());
}

// The companion and the stack load; the text of the failure otherwise.
std::optional<std::string> companionMissing() {
  // Only ImportError becomes a message; any other error raised while importing still propagates.
  try {
    nb::module_::import_("sensor.bleak_bumble");
    nb::module_::import_("bumble");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return errorText(error);
  }
  return std::nullopt;
}

nb::object newBackend(const std::vector<std::string>& specs) {
  return moduleAttr("BumbleBackend")(toList(specs));
}

// The spec as the companion writes its configuration, so that the pool's name of a
// dongle is also its key in the transport table; a scheme the companion does not know is
// left as it is, to fail where a scan or a connection builds its configuration.
std::string canonicalSpec(const std::string& spec) {
  try {
    // The text of the built configuration object becomes the canonical spec.
    return text(makeTransportCfg(nb::str(spec.c_str())));
  } catch (nb::python_error& error) {
    // Only ValueError and TypeError mean an unknown scheme; other errors propagate.
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    return spec;
  }
}

}  // namespace

nb::object makeTransportCfg(nb::handle spec) {
  if (!PyUnicode_Check(spec.ptr())) py::raiseArgumentType("spec", "str", spec);
  nb::module_ companion = nb::module_::import_("sensor.bleak_bumble");
  // Splits at the first colon: usb:1-2.3 gives the scheme text usb and the rest 1-2.3. With no
  // colon, the rest is empty and the configuration gets None.
  nb::object parts = spec.attr("partition")(":");
  nb::object head = parts[0];
  nb::object rest = parts[2];
  nb::object scheme = companion.attr("TransportScheme").attr("from_string")(head);
  return companion.attr("BumbleTransportCfg")(scheme, truth(rest) ? rest : nb::none());
}

nb::object backendDongleLoop(nb::handle backend) {
  try {
    // Follows _dev.host.hci_sink.loop on the backend object. A None result and a closed loop both
    // give None.
    nb::object loop = attrOrNone(attrOrNone(attrOrNone(attrOrNone(backend, "_dev"), "host"), "hci_sink"), "loop");
    if (loop.is_none() || truth(loop.attr("is_closed")())) return nb::none();
    return loop;
  } catch (nb::python_error& error) {
    // Errors that `ordinary` does not accept propagate; the rest give None.
    if (!ordinary(error)) throw;
    return nb::none();
  }
}

nb::object resolveBumbleBackend() {
  const std::string choice = backendSwitch();
  // An explicit bleak choice skips every check below, the companion import included.
  if (choice == "bleak") return nb::none();
  // An unknown value only warns, then follows the automatic path as if the variable were unset.
  if (!choice.empty() && choice != "bumble")
    logWarning("Unknown CORVIX_BLE_BACKEND=" + choice + ", fallback to auto");
  if (std::optional<std::string> missing = companionMissing()) {
    logWarning("bleak_bumble/bumble not installed, use native bleak: " + *missing);
    return nb::none();
  }
  std::vector<std::string> specs;
  const std::string fixed = environment("CORVIX_BUMBLE_TRANSPORT");
  // A fixed transport yields exactly one spec and skips USB detection altogether.
  if (!fixed.empty())
    specs.push_back(canonicalSpec(fixed));
  else
    specs = textList(moduleAttr("detect_usb_dongle_specs")(), "detected specs");
  if (specs.empty()) {
    logWarning("No USB Bluetooth dongle detected, use native bleak");
    return nb::none();
  }
  // The patches are applied only once a backend will be created, after every fallback above has
  // been ruled out.
  moduleAttr("_apply_bumble_patches")();
  logInfo("Use bleak_bumble backend, transports=" + specListText(specs));
  return newBackend(specs);
}

nb::object createRuntimeBackend(nb::handle transportSpecs) {
  // Unlike start-up, this path reads neither environment variable and does not refuse an empty
  // spec list.
  std::vector<std::string> specs = textList(transportSpecs, "transport_specs");
  if (std::optional<std::string> missing = companionMissing()) {
    logWarning("bleak_bumble/bumble not installed, cannot switch backend: " + *missing);
    return nb::none();
  }
  moduleAttr("_apply_bumble_patches")();
  logInfo("Hotplug: switch to bleak_bumble backend, transports=" + specListText(specs));
  return newBackend(specs);
}

nb::object createHotplugMonitor(nb::handle onChange, nb::handle initialSpecs) {
  // No monitor is made when bleak is forced, when a fixed transport is set, or when usb1 cannot be
  // imported.
  if (backendSwitch() == "bleak") return nb::none();
  if (!environment("CORVIX_BUMBLE_TRANSPORT").empty()) return nb::none();
  if (!importIfPresent("usb1")) return nb::none();
  return moduleAttr("DongleHotplugMonitor")(onChange, initialSpecs);
}

void bindBackend(nb::module_& m) {
  m.attr("DongleLoan") = loanType();
  // The SelfReferents slots route the garbage collector through traverse and clear, because the
  // instance holds Python loops and threads. __init__ builds the C++ object in place in the
  // storage nanobind gives it.
  nb::class_<BumbleBackend>(m, "BumbleBackend", nb::type_slots(py::SelfReferents<BumbleBackend>::slots), kDoc)
      .def(
          "__init__",
          [](BumbleBackend* self, nb::handle specs) { new (self) BumbleBackend(textList(specs, "transport_specs")); },
          "transport_specs"_a)
      .def_prop_ro(
          "transport_specs", [](BumbleBackend& b) { return toList(b.pool.specs()); },
          "The specs of the pool in lending order; a new list each time (never changed in place).")
      .def_prop_ro("_busy", [](BumbleBackend& b) {
        // The set is rebuilt from the pool on each access, so changing it changes nothing in the
        // pool.
        nb::set busy;
        for (const std::string& spec : b.pool.lentSpecs()) busy.add(nb::str(spec.c_str()));
        return busy;
      })
      .def_prop_ro("_loops", [](BumbleBackend& b) { return b.loops(false); })
      .def_prop_ro("_loop_threads", [](BumbleBackend& b) { return b.loops(true); })
      .def("allocate", &BumbleBackend::allocate, "preferred"_a.none() = nb::none(),
           "Lends `preferred` when it is free, else the first free spec; None when none is free.")
      .def("release", &BumbleBackend::release, "spec"_a.none(),
           "Ends the loan of a spec; with the object allocate gave, that loan only.")
      .def("free_count", [](BumbleBackend& b) { return b.pool.freeCount(); })
      .def("has_free", [](BumbleBackend& b) { return b.pool.hasFree(); })
      .def("reconcile", &BumbleBackend::reconcile, "new_specs"_a,
           "Brings the pool in line with an enumeration; returns the lent specs that left.")
      .def(
          "scanner_kwargs",
          [](BumbleBackend&, nb::handle spec) {
            return backendKwargs("sensor.bleak_bumble.scanner", "BleakScannerBumble", spec);
          },
          "spec"_a)
      .def(
          "client_kwargs",
          [](BumbleBackend&, nb::handle spec) {
            return backendKwargs("sensor.bleak_bumble.client", "BleakClientBumble", spec);
          },
          "spec"_a)
      .def("get_loop", &BumbleBackend::getLoop, "spec"_a.none(), nb::call_guard<py::HoldThreadAtExit>(),
           "The dongle's event loop, made on first demand on its thread dongle_event_<spec>.")
      .def_static("_make_cfg", &makeTransportCfg, "spec"_a.none());
}

}  // namespace corvix::stickport
