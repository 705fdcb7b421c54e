#include "scrivlet/scrivlet_py.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"

namespace corvix::scrivlet {

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

// Keeps an error already raised on this thread out of the way of the work in between.
class SavedError {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  SavedError() : raised_(PyErr_GetRaisedException()) {}
  ~SavedError() {
    PyErr_Clear();
    PyErr_SetRaisedException(raised_);
  }

 private:
  PyObject* raised_;
#else
  SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~SavedError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }

 private:
  PyObject *type_, *value_, *traceback_;
#endif
};

thread_local bool directCaller = false;  // see ApplicationCall
thread_local bool onForwarder = false;
thread_local int deliveryDepth = 0;

// Hands the kit's common-channel lines to the interpreter's `logging`, where the
// application's handlers (basicConfig and the like) take them, as the root logger
// would receive them from a propagating "corvix" logger. Only when some logger on the
// way has a handler is a LogRecord made; otherwise a line costs a few attribute reads.
//
// Native code never takes the interpreter lock to log: a thread holding a native lock
// while it waits for the interpreter, beside a Python thread waiting for that lock, is
// a deadlock. Its lines queue here, in order, for one forwarder thread, and only while
// the last look (at most a second old) found a listener. The application's own calls
// (ApplicationCall) hold no native lock: they deliver at once, after the lines queued
// before them, so the application sees its lines in order and under the logging
// configuration of the moment.
class PythonLogging final : public RootSink, public ForkParticipant {
 public:
  void install() {
    nb::module_ logging = nb::module_::import_("logging");
    getLogger_ = nb::object(logging.attr("getLogger")).release().ptr();
    recordClass_ = nb::object(logging.attr("LogRecord")).release().ptr();
    logging_ = logging.release().ptr();
    corvix_ = PyObject_CallFunction(getLogger_, "s", "corvix");
    controller_ = PyObject_CallFunction(getLogger_, "s", "corvix_controller");
    if (!corvix_ || !controller_) throw nb::python_error();
    handlers_ = intern("handlers");
    propagate_ = intern("propagate");
    parent_ = intern("parent");
    isEnabledFor_ = intern("isEnabledFor");
    handle_ = intern("handle");
    created_ = intern("created");
    msecs_ = intern("msecs");
    relativeCreated_ = intern("relativeCreated");
    excText_ = intern("exc_text");
    startTime_ = intern("_startTime");
    commonNames_[0] = internLoggerName("corvix");
    commonNames_[1] = internLoggerName("corvix_controller");
    joinForkRegistry(*this);
    installed_.store(true);
  }

  // Read by native threads; the references themselves only with the interpreter lock.
  bool installed() const { return installed_.load(std::memory_order_acquire); }

  void refresh() {
    if (!installed()) return;
    nb::object corvix = nb::borrow(corvix_), controller = nb::borrow(controller_);  // as in makeRecord
    const bool listens = listensFrom(corvix.ptr()) || listensFrom(controller.ptr());
    PyErr_Clear();
    listening_.store(listens, std::memory_order_relaxed);
    checkedAtNs_.store(monotonicNs(), std::memory_order_relaxed);
  }

  void offer(const LogRecord& record) noexcept override {
    if (!installed()) return;
    if (directCaller && !onForwarder && PyGILState_Check()) {
      if (!py::interpreterFinalizing()) deliverDirect(record);
      return;
    }
    // Native code that holds the interpreter lock can look now; others go by the last look.
    if (PyGILState_Check() && !py::interpreterFinalizing()) {
      SavedError saved;
      refresh();
    }
    const bool listens = listening_.load(std::memory_order_relaxed) ||
                         monotonicNs() - checkedAtNs_.load(std::memory_order_relaxed) >= 1000000000;
    enqueue(record, listens);
  }

  // At the kit's exit, with the interpreter lock held: hands on what is queued and ends
  // the forwarder. Lines of native threads are dropped from then on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      if (!forwarder_ || owner_ != getpid()) {
        forwarderDone_ = true;
        return;
      }
    }
    wake_.notify_all();
    std::unique_ptr<std::thread> forwarder;
    {
      py::InterpreterUnlocked unlocked;  // the forwarder needs the lock to finish
      std::unique_lock lock(mutex_);
      // A handler that never returns must not hold the exit: its thread is left to park.
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return forwarderDone_; });
      forwarder = std::move(forwarder_);
    }
    if (forwarderDone_)
      forwarder->join();
    else
      forwarder->detach();
  }

  // After stop(): lets go of `logging`, so that no reference of ours keeps the
  // application's handlers, and what they reach, alive through the interpreter's exit.
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (!forwarderDone_) return;  // still inside a handler: it may read them yet
    }
    installed_.store(false);
    for (PyObject** held : {&corvix_, &controller_, &getLogger_, &recordClass_, &logging_}) Py_CLEAR(*held);
  }

  void holdForFork() override { mutex_.lock(); }
  void resumeInParent() override { mutex_.unlock(); }
  void resumeInChild() override {
    queue_.clear();  // the parent hands these on
    delivering_ = false;
    wanted_ = false;
    if (forwarder_ && owner_ != getpid()) (void)forwarder_.release();
    new (&wake_) std::condition_variable();
    new (&changed_) std::condition_variable();
    mutex_.unlock();
  }

  nb::object makeRecord(const LogRecord& record) {
    if (!installed()) throw std::runtime_error("sensor.scrivlet is not loaded");
    // Ours until the record is made: making it runs Python code, during which the kit's
    // exit may let go of `logging`.
    nb::object recordClass = nb::borrow(recordClass_), logging = nb::borrow(logging_);
    nb::str name = textToPython(record.loggerName ? std::string_view(*record.loggerName) : std::string_view());
    nb::str message = textToPython(record.message);
    nb::object made = nb::steal(PyObject_CallFunction(recordClass.ptr(), "OisiOOO", name.ptr(), record.level, "", 0,
                                                      message.ptr(), Py_None, Py_None));
    if (!made.is_valid()) throw nb::python_error();
    const double created = static_cast<double>(record.createdNs) / 1e9;
    int64_t withinNs = record.createdNs % 1000000000;
    if (withinNs < 0) withinNs += 1000000000;
    setAttr(made, created_, PyFloat_FromDouble(created));
    setAttr(made, msecs_, PyFloat_FromDouble(static_cast<double>(withinNs / 1000000)));
    nb::object start = nb::steal(PyObject_GetAttr(logging.ptr(), startTime_));
    if (start.is_valid()) {
      const double startSeconds = PyFloat_AsDouble(start.ptr());
      if (!PyErr_Occurred()) setAttr(made, relativeCreated_, PyFloat_FromDouble((created - startSeconds) * 1000.0));
    }
    PyErr_Clear();
    if (record.hasException) setAttr(made, excText_, textToPython(record.exceptionText).release().ptr());
    return made;
  }

 private:
  static void setAttr(nb::handle target, PyObject* name, PyObject* value) {
    if (!value) throw nb::python_error();
    const int failed = PyObject_SetAttr(target.ptr(), name, value);
    Py_DECREF(value);
    if (failed) throw nb::python_error();
  }

  // An attribute of a logger, read from its __dict__ when it is there (the common case,
  // and several times cheaper than a full attribute lookup). New reference or null.
  static PyObject* loggerAttribute(PyObject* logger, PyObject* dict, PyObject* name) {
    if (dict) {
      PyObject* found = PyDict_GetItemWithError(dict, name);
      if (found) return Py_NewRef(found);
      if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(logger, name);
  }

  // Whether a record handed to `logger` meets a handler on its way up.
  bool listensFrom(PyObject* logger) {
    nb::object current = nb::borrow(logger);
    for (int depth = 0; depth < 64 && current.is_valid() && !current.is_none(); ++depth) {
      nb::object dict = nb::steal(PyObject_GenericGetDict(current.ptr(), nullptr));
      PyErr_Clear();
      nb::object handlers = nb::steal(loggerAttribute(current.ptr(), dict.ptr(), handlers_));
      if (!handlers.is_valid()) return false;
      const Py_ssize_t count = PyList_Check(handlers.ptr()) ? PyList_GET_SIZE(handlers.ptr())
                                                            : PyObject_IsTrue(handlers.ptr());
      if (count > 0) return true;
      nb::object propagate = nb::steal(loggerAttribute(current.ptr(), dict.ptr(), propagate_));
      if (!propagate.is_valid() || PyObject_IsTrue(propagate.ptr()) != 1) return false;
      current = nb::steal(loggerAttribute(current.ptr(), dict.ptr(), parent_));
    }
    return false;
  }

  // Queues a native thread's line. Lines nobody was found to listen for a moment ago wait
  // quietly: the forwarder looks again at least once a second and drops them if still so.
  void enqueue(const LogRecord& record, bool wanted) noexcept {
    try {
      std::lock_guard lock(mutex_);
      if (stopped_ || queue_.size() >= kQueueCapacity) return;
      queue_.push_back(record);
      wanted_ = wanted_ || wanted;
      if (!forwarder_ || owner_ != getpid()) {
        forwarderDone_ = false;
        forwarder_ = std::make_unique<std::thread>([this] { forward(); });
        owner_ = getpid();
      }
    } catch (...) {  // out of memory or no thread: the line is lost for `logging`
      return;
    }
    if (wanted) wake_.notify_one();
  }

  // Who holds the turn hands on a batch of queued lines, in order: the forwarder, or an
  // application call that finds lines queued before its own. Taken with the interpreter
  // lock held, so a turn held elsewhere means its holder is inside a handler that let the
  // lock go: nobody ever waits for it but the forwarder and the exit.
  std::deque<LogRecord> takeTurn() {
    delivering_ = true;
    wanted_ = false;
    return std::exchange(queue_, {});
  }

  void endTurn(std::unique_lock<std::mutex>& lock) {
    delivering_ = false;
    lock.unlock();
    changed_.notify_all();
    wake_.notify_one();
    lock.lock();
  }

  void forward() {
    pthread_setname_np(pthread_self(), "scrivlet-fwd");
    onForwarder = true;
    std::unique_lock lock(mutex_);
    while (!(stopped_ && queue_.empty())) {
      if (delivering_) {  // an application call hands the queue on: wait for its turn to end
        changed_.wait(lock);
        continue;
      }
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_ || (wanted_ && !queue_.empty()); });
      if (queue_.empty() || delivering_) continue;
      lock.unlock();
      {
        py::InterpreterLocked locked;
        lock.lock();
        // An application call may have handed the queue on meanwhile.
        const bool turn = !delivering_ && !queue_.empty();
        std::deque<LogRecord> batch = turn ? takeTurn() : std::deque<LogRecord>();
        lock.unlock();
        if (turn) {
          if (!py::interpreterFinalizing()) {
            SavedError saved;
            refresh();
            if (listening_.load(std::memory_order_relaxed))
              for (const LogRecord& queued : batch) deliver(queued);
          }
          lock.lock();
          endTurn(lock);
          lock.unlock();
        }
      }
      lock.lock();
    }
    forwarderDone_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  // An application call, with the interpreter lock held: its line goes to `logging` now,
  // after the lines queued before it, unless another turn is under way, in which case it
  // takes its place in the queue.
  void deliverDirect(const LogRecord& record) noexcept {
    if (deliveryDepth > 0) {  // a handler that logs is answered at once
      deliver(record);
      return;
    }
    std::unique_lock lock(mutex_);
    if (delivering_) {
      lock.unlock();
      enqueue(record, true);
      return;
    }
    if (queue_.empty()) {
      lock.unlock();
      deliver(record);
      return;
    }
    std::deque<LogRecord> batch = takeTurn();
    lock.unlock();
    for (const LogRecord& queued : batch) deliver(queued);
    deliver(record);
    lock.lock();
    endTurn(lock);
  }

 public:
  // With the interpreter lock held: hands every line queued so far on to `logging`, after
  // waiting for a turn under way. Not from inside a handler, where it would wait for itself.
  void deliverQueued() noexcept {
    if (deliveryDepth > 0 || onForwarder) return;
    std::unique_lock lock(mutex_);
    if (delivering_) {
      lock.unlock();
      {
        py::InterpreterUnlocked unlocked;
        std::unique_lock wait(mutex_);
        changed_.wait(wait, [&] { return !delivering_; });
      }
      lock.lock();
      if (delivering_) return;  // taken again meanwhile: it hands these on
    }
    std::deque<LogRecord> batch = takeTurn();
    lock.unlock();
    for (const LogRecord& queued : batch) deliver(queued);
    lock.lock();
    endTurn(lock);
  }

 private:
  void deliver(const LogRecord& record) noexcept {
    if (!installed()) return;  // let go of at the kit's exit
    py::holdThreadAtExit();    // the application's handler runs below noexcept frames
    SavedError saved;
    ++deliveryDepth;
    // Kit code a handler calls is no application call of its own.
    const bool outerDirect = std::exchange(directCaller, false);
    try {
      nb::object logger;
      const bool common = record.loggerName == commonNames_[0] || record.loggerName == commonNames_[1];
      if (record.loggerName == commonNames_[0]) {
        logger = nb::borrow(corvix_);
      } else if (record.loggerName == commonNames_[1]) {
        logger = nb::borrow(controller_);
      } else {
        logger = nb::steal(PyObject_CallFunction(getLogger_, "s#", record.loggerName->data(),
                                                 static_cast<Py_ssize_t>(record.loggerName->size())));
      }
      if (logger.is_valid()) {
        const bool listens = listensFrom(logger.ptr());
        if (common) {
          listening_.store(listens, std::memory_order_relaxed);
          checkedAtNs_.store(monotonicNs(), std::memory_order_relaxed);
        }
        if (listens) {
          nb::object enabled = nb::steal(PyObject_CallMethodOneArg(logger.ptr(), isEnabledFor_,
                                                                   nb::int_(record.level).ptr()));
          if (enabled.is_valid() && PyObject_IsTrue(enabled.ptr()) == 1) {
            nb::object made = makeRecord(record);
            nb::object ignored = nb::steal(PyObject_CallMethodOneArg(logger.ptr(), handle_, made.ptr()));
          }
        }
      }
    } catch (...) {
    }
    directCaller = outerDirect;
    --deliveryDepth;
  }

  PyObject* logging_ = nullptr;
  PyObject* getLogger_ = nullptr;
  PyObject* recordClass_ = nullptr;
  PyObject* corvix_ = nullptr;
  PyObject* controller_ = nullptr;
  PyObject *handlers_ = nullptr, *propagate_ = nullptr, *parent_ = nullptr, *isEnabledFor_ = nullptr,
           *handle_ = nullptr, *created_ = nullptr, *msecs_ = nullptr, *relativeCreated_ = nullptr,
           *excText_ = nullptr, *startTime_ = nullptr;
  const std::string* commonNames_[2] = {nullptr, nullptr};
  std::atomic<bool> installed_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int64_t> checkedAtNs_{0};

  static constexpr size_t kQueueCapacity = 10000;
  std::mutex mutex_;
  std::condition_variable wake_;     // the forwarder: lines wanted, or the exit
  std::condition_variable changed_;  // a turn ended, or the forwarder did
  std::deque<LogRecord> queue_;
  bool delivering_ = false;
  bool wanted_ = false;  // a queued line that someone listened for
  bool stopped_ = false;
  bool forwarderDone_ = false;
  std::unique_ptr<std::thread> forwarder_;
  pid_t owner_ = 0;
};

PythonLogging& pythonLogging() {
  static auto* bridge = new PythonLogging;  // never destroyed, like the facility
  return *bridge;
}

}  // namespace

ScrivletCore& facility() {
  // Never destroyed: writer threads and late native callers may outlive static
  // destructors at process exit. Scrivlet.stop (an exit hook) closes the files.
  static auto* core = new ScrivletCore();
  return *core;
}

void nameDataLevel() {
  nb::module_::import_("logging").attr("addLevelName")(static_cast<int>(kLevelData), "DATA");
}

void installFacility() {
  ScrivletCore& core = facility();
  core.setVersionSource([] {
    if (!Py_IsInitialized() || py::interpreterFinalizing()) return std::string("unknown");
    py::InterpreterLocked locked;  // called from settings calls, which may run on daemon threads
    return sdkVersion();
  });
  core.setDataSwitchPublisher([](bool on) {
    const char* text = on ? "1" : "0";
    if (Py_IsInitialized() && !py::interpreterFinalizing()) {
      py::InterpreterLocked locked;
      try {
        // Through os.environ, so the interpreter's view of the environment agrees.
        nb::module_::import_("os").attr("environ")["CORVIX_DATA_LOG_ENABLED"] = text;
        return;
      } catch (nb::python_error&) {
      }
    }
    setenv("CORVIX_DATA_LOG_ENABLED", text, 1);
  });
  nb::module_ logging = nb::module_::import_("logging");
  for (const char* name : {"corvix", "corvix_controller"})
    logging.attr("getLogger")(name).attr("setLevel")(static_cast<int>(kLevelDebug));
  pythonLogging().install();
  pythonLogging().refresh();
  core.setRootSink(&pythonLogging());
  // Last of the kit's exit: every file written out and closed, every line handed on.
  py::atKitExit(py::ExitStage::Logging, [] {
    {
      py::InterpreterUnlocked unlocked;
      facility().stop();
    }
    pythonLogging().stop();
    pythonLogging().release();
  });
}

void refreshLoggingListeners() { pythonLogging().refresh(); }

ApplicationCall::ApplicationCall() : outer_(!directCaller) { directCaller = true; }
ApplicationCall::~ApplicationCall() {
  if (outer_) directCaller = false;
}

void deliverQueuedLines() { pythonLogging().deliverQueued(); }

void commonLinesOut(std::chrono::steady_clock::time_point deadline) {
  {
    py::InterpreterUnlocked unlocked;
    facility().awaitCommonWritten(deadline);
  }
  deliverQueuedLines();
}

void textArgument(nb::handle value, const char* name, Text& out) {
  PyObject* o = value.ptr();
  if (!o || !PyUnicode_Check(o)) corvix::py::raiseArgumentType(name, "str", value);
  out.view = corvix::py::escapedUtf8(value, out.escaped);  // lone surrogates: written escaped, not refused
}

void optionalTextArgument(nb::handle value, const char* name, Text& out) {
  if (!value.ptr() || value.is_none()) {
    out.view = std::string_view();
    return;
  }
  textArgument(value, name, out);
}

std::optional<std::string> pathArgument(nb::handle value, const char* name) {
  if (!value.ptr() || value.is_none()) return std::nullopt;
  nb::object text = nb::borrow(value);
  if (!PyUnicode_Check(value.ptr())) {
    if (!PyObject_HasAttrString(value.ptr(), "__fspath__")) corvix::py::raiseArgumentType(name, "str", value);
    text = nb::steal(PyOS_FSPath(value.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(text.ptr())) corvix::py::raiseArgumentType(name, "str", text);
  }
  return corvix::py::fileSystemPath(text, name);
}

nb::object pathToPython(const std::optional<std::string>& path) {
  if (!path) return nb::none();
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

nb::str textToPython(std::string_view text) {
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!made) throw nb::python_error();
  return nb::steal<nb::str>(made);
}

std::string currentExceptionText() {
  static PyObject* formatExc = nullptr;
  if (!formatExc) {
    formatExc = nb::object(nb::module_::import_("traceback").attr("format_exc")).release().ptr();
  }
  nb::object text = nb::steal(PyObject_CallNoArgs(formatExc));
  if (!text.is_valid()) {
    PyErr_Clear();
    return "NoneType: None";
  }
  Text utf8;
  textArgument(text, "exc_text", utf8);
  std::string out(utf8.view);
  if (!out.empty() && out.back() == '\n') out.pop_back();  // as logging's formatException
  return out;
}

std::string sdkVersion() {
  SavedError saved;
  std::string version = "unknown";
  nb::object package = nb::steal(PyImport_ImportModule("sensor"));
  if (package.is_valid()) {
    nb::object found = nb::steal(PyObject_GetAttrString(package.ptr(), "__version__"));
    if (found.is_valid() && PyUnicode_Check(found.ptr())) {
      try {
        version = corvix::py::escapedUtf8(found);
      } catch (nb::python_error&) {
      }
    }
  }
  return version;
}

nb::object recordToPython(const LogRecord& record) { return pythonLogging().makeRecord(record); }

LogRecord recordFromPython(nb::handle record) {
  LogRecord out;
  Text name;
  nb::object nameObject = nb::str(record.attr("name"));
  textArgument(nameObject, "name", name);
  out.loggerName = internLoggerName(name.view);
  out.level = static_cast<int>(corvix::py::toInt(record.attr("levelno"), "levelno"));
  nb::object message = nb::str(record.attr("getMessage")());
  Text messageText;
  textArgument(message, "message", messageText);
  out.message = std::string(messageText.view);
  const double created = corvix::py::toDouble(record.attr("created"), "created");
  out.createdNs = static_cast<int64_t>(created * 1e9);
  nb::object excInfo = nb::getattr(record, "exc_info", nb::none());
  nb::object excText = nb::getattr(record, "exc_text", nb::none());
  nb::object text;
  if (excInfo.is_valid() && PyObject_IsTrue(excInfo.ptr()) == 1) {
    text = nb::module_::import_("logging").attr("Formatter")().attr("formatException")(excInfo);
  } else if (excText.is_valid() && PyObject_IsTrue(excText.ptr()) == 1) {
    text = excText;
  }
  if (text.is_valid() && PyUnicode_Check(text.ptr())) {
    Text exc;
    textArgument(text, "exc_text", exc);
    out.hasException = true;
    out.exceptionText = std::string(exc.view);
  }
  return out;
}

// --- the hot calls ---------------------------------------------------------------------

namespace {

struct Signature {
  const char* function;
  const char* names[3];
  size_t required;
  size_t total;
};

[[noreturn]] void raiseAndThrow() { throw nb::python_error(); }

void parseArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  py::parseArguments(sig.function, sig.names, sig.total, sig.required, args, nargs, kwnames, out);
}

const std::atomic<bool>* gateOf(int level) {
  if (level == kLevelDebug) return &facility().debugEnabled;
  if (level == kLevelData) return &facility().dataLogEnabled;
  return nullptr;
}

PyObject* levelCall(const Signature& sig, int level, bool withException, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  ApplicationCall application;
  return py::guardedCall([&]() -> nb::object {
    PyObject* a[3];
    parseArguments(sig, args, nargs, kwnames, a);
    if (const std::atomic<bool>* gate = gateOf(level); gate && !gate->load(std::memory_order_relaxed))
      return nb::none();
    Text tag, msg, mac;
    textArgument(a[0], "tag", tag);
    if (a[1]) textArgument(a[1], "msg", msg);  // only exception() may leave it out
    optionalTextArgument(a[2], "mac", mac);
    if (withException) {
      const std::string text = currentExceptionText();
      facility().emit(level, tag.view, msg.view, mac.view, &text);
    } else {
      facility().emit(level, tag.view, msg.view, mac.view);
    }
    return nb::none();
  });
}

PyObject* boundCall(const Signature& sig, int level, bool withException, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  ApplicationCall application;
  return py::guardedCall([&]() -> nb::object {
    if (!nb::inst_ready(self)) {
      PyErr_SetString(PyExc_TypeError, "_BoundScrivlet is not initialised");
      raiseAndThrow();
    }
    PyObject* a[2];
    parseArguments(sig, args, nargs, kwnames, a);
    if (const std::atomic<bool>* gate = gateOf(level); gate && !gate->load(std::memory_order_relaxed))
      return nb::none();
    Text tag, msg;
    textArgument(a[0], "tag", tag);
    if (a[1]) textArgument(a[1], "msg", msg);
    ProfileState* state = nb::inst_ptr<BoundScrivlet>(self)->state();
    if (withException) {
      const std::string text = currentExceptionText();
      facility().emitFor(state, level, tag.view, msg.view, &text);
    } else {
      facility().emitFor(state, level, tag.view, msg.view);
    }
    return nb::none();
  });
}

constexpr Signature kDebug{"d", {"tag", "msg", "mac"}, 2, 3};
constexpr Signature kData{"data", {"tag", "msg", "mac"}, 2, 3};
constexpr Signature kInfo{"i", {"tag", "msg", "mac"}, 2, 3};
constexpr Signature kWarning{"w", {"tag", "msg", "mac"}, 2, 3};
constexpr Signature kError{"e", {"tag", "msg", "mac"}, 2, 3};
constexpr Signature kException{"exception", {"tag", "msg", "mac"}, 1, 3};
constexpr Signature kBoundDebug{"d", {"tag", "msg", nullptr}, 2, 2};
constexpr Signature kBoundData{"data", {"tag", "msg", nullptr}, 2, 2};
constexpr Signature kBoundInfo{"i", {"tag", "msg", nullptr}, 2, 2};
constexpr Signature kBoundWarning{"w", {"tag", "msg", nullptr}, 2, 2};
constexpr Signature kBoundError{"e", {"tag", "msg", nullptr}, 2, 2};
constexpr Signature kBoundException{"exception", {"tag", "msg", nullptr}, 1, 2};

}  // namespace

PyObject* callDebug(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kDebug, kLevelDebug, false, args, nargs, kwnames);
}
PyObject* callData(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kData, kLevelData, false, args, nargs, kwnames);
}
PyObject* callInfo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kInfo, kLevelInfo, false, args, nargs, kwnames);
}
PyObject* callWarning(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kWarning, kLevelWarning, false, args, nargs, kwnames);
}
PyObject* callError(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kError, kLevelError, false, args, nargs, kwnames);
}
PyObject* callException(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return levelCall(kException, kLevelError, true, args, nargs, kwnames);
}

PyObject* boundDebug(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundDebug, kLevelDebug, false, self, args, nargs, kwnames);
}
PyObject* boundData(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundData, kLevelData, false, self, args, nargs, kwnames);
}
PyObject* boundInfo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundInfo, kLevelInfo, false, self, args, nargs, kwnames);
}
PyObject* boundWarning(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundWarning, kLevelWarning, false, self, args, nargs, kwnames);
}
PyObject* boundError(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundError, kLevelError, false, self, args, nargs, kwnames);
}
PyObject* boundException(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundCall(kBoundException, kLevelError, true, self, args, nargs, kwnames);
}

BoundScrivlet::BoundScrivlet(nb::handle mac) { setMac(mac); }

void BoundScrivlet::setMac(nb::handle value) {
  Text text;
  optionalTextArgument(value, "mac", text);
  mac = nb::borrow(value);
  macText = std::string(text.view);
  cachedState = nullptr;
}

ProfileState* BoundScrivlet::state() {
  if (!cachedState && !macText.empty()) cachedState = facility().findProfile(macText);
  return cachedState;
}

char levelLetter(nb::handle level) {
  if (level.is_none()) return 'I';
  if (!PyUnicode_Check(level.ptr())) corvix::py::raiseArgumentType("level", "str", level);
  if (PyUnicode_GET_LENGTH(level.ptr()) == 0) return 'I';
  nb::str first = nb::str(level.attr("strip")().attr("upper")());
  if (PyUnicode_GET_LENGTH(first.ptr()) == 0) return 'I';
  const Py_UCS4 c = PyUnicode_READ_CHAR(first.ptr(), 0);
  return (c == 'D' || c == 'W' || c == 'E') ? static_cast<char>(c) : 'I';
}

}  // namespace corvix::scrivlet
