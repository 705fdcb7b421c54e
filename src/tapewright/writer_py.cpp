#include "tapewright/writer_py.h"

#include <limits>
#include <string>

#include "pyutil/convert.h"
#include "tapewright/bytes_py.h"
#include "tapewright/call_py.h"
#include "tapewright/config_codec.h"
#include "tapewright/config_py.h"
#include "tapewright/log_py.h"
#include "tapewright/path_error.h"

namespace corvix::tapewright::py {
namespace {

using namespace nb::literals;

constexpr const char* kBodyCapsule = "corvix.tapewright.flusher_body";

struct FlusherBody {
  std::string name;
  std::function<void()> run;
};

void destroyBody(PyObject* capsule) {
  delete static_cast<FlusherBody*>(PyCapsule_GetPointer(capsule, kBodyCapsule));
}

// The flusher thread's target: a plain C-API function (see call_py.h) whose native loop
// runs with the interpreter lock released from start to end.
PyObject* flusherThreadBody(PyObject* capsule, PyObject*) {
  auto* body = static_cast<FlusherBody*>(PyCapsule_GetPointer(capsule, kBodyCapsule));
  if (!body) return nullptr;
  std::function<void()> run = std::move(body->run);  // runs once, whoever calls the target again
  if (run) {
    InterpreterUnlocked unlocked;
    setCurrentThreadName(body->name);
    run();
    run = nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef flusherBodyDefinition = {"flush_loop", cFunction(flusherThreadBody), METH_NOARGS,
                                     "Body of a recording writer's flusher thread."};

// An integer argument: TypeError for anything that is not one. A value beyond 64 bits
// sets `beyond` to its decimal text instead.
int64_t signedArgument(nb::handle value, const char* name, std::string& beyond) {
  if (!PyIndex_Check(value.ptr())) corvix::py::raiseArgumentType(name, "int", value);
  nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) beyond = nb::str(integer).c_str();
  return overflow > 0 ? std::numeric_limits<int64_t>::max()
                      : overflow < 0 ? std::numeric_limits<int64_t>::min() : v;
}

// An optional unsigned 64-bit argument; one out of range leaves `problem` set.
std::optional<uint64_t> optionalUnsigned(nb::handle value, const char* name, std::string& problem) {
  if (value.is_none()) return std::nullopt;
  if (PyLong_CheckExact(value.ptr())) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    PyErr_Clear();
  } else if (!PyIndex_Check(value.ptr())) {
    corvix::py::raiseArgumentType(name, "int", value);
  } else {
    nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
    if (!integer.is_valid()) throw nb::python_error();
    const unsigned long long v = PyLong_AsUnsignedLongLong(integer.ptr());
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    PyErr_Clear();
  }
  if (problem.empty())
    problem = std::string(name) + " " + nb::str(value).c_str() + " does not fit an unsigned 64-bit field";
  return std::nullopt;
}

nb::object offsetOrNone(std::optional<uint64_t> offset) {
  if (!offset) return nb::none();
  return nb::steal(PyLong_FromUnsignedLongLong(*offset));
}

}  // namespace

FlusherLauncher pythonFlusherLauncher(nb::object* thread) {
  return [thread](const std::string& name, std::function<void()> run) {
    auto body = std::make_unique<FlusherBody>(FlusherBody{name, std::move(run)});
    PyObject* capsule = PyCapsule_New(body.get(), kBodyCapsule, destroyBody);
    if (!capsule) throw nb::python_error();
    body.release();
    nb::object owner = nb::steal(capsule);
    nb::object target = nb::steal(PyCFunction_New(&flusherBodyDefinition, capsule));
    if (!target.is_valid()) throw nb::python_error();
    nb::object created = nb::module_::import_("threading")
                             .attr("Thread")("target"_a = target, "name"_a = fileSystemText(name),
                                             "daemon"_a = true);
    // start() waits for the new thread with the interpreter lock released; hold no
    // reference that a forced unwind at shutdown would drop without the lock.
    owner.reset();
    target.reset();
    PyObject* started = created.release().ptr();
    PyObject* result = PyObject_CallMethod(started, "start", nullptr);
    if (!result) {
      Py_DECREF(started);
      throw nb::python_error();
    }
    Py_DECREF(result);
    *thread = nb::steal(started);
  };
}

WriterBinding::WriterBinding(nb::handle path, nb::handle flushInterval, bool exclusive) {
  const std::string fsPath = fileSystemPath(path, "path");
  std::string beyond;
  flushInterval_ = std::max<int64_t>(signedArgument(flushInterval, "flush_interval", beyond), 1);

  BinRecordWriter::Options options;
  options.flushInterval = flushInterval_;
  options.exclusive = exclusive;
  options.temporaryDirectory =
      fileSystemPath(nb::module_::import_("tempfile").attr("gettempdir")(), "tempdir");
  options.launchFlusher = pythonFlusherLauncher(&thread_);
  options.logError = [](const std::string& line) { logLine(LogLevel::Error, line); };
  try {
    writer_ = std::make_unique<BinRecordWriter>(fsPath, std::move(options));
  } catch (const PathError& e) {
    raiseOSError(e, e.path());
  }
  path_ = nb::borrow(path);
}

WriterBinding::~WriterBinding() {
  if (writer_) writer_->close(false);
}

nb::object WriterBinding::writeRecord(nb::handle kind, nb::handle payload, nb::handle tsMs,
                                      nb::handle perfNs) {
  std::string problem;
  int64_t recordKind;
  if (PyLong_CheckExact(kind.ptr())) {
    int overflow = 0;
    recordKind = PyLong_AsLongLongAndOverflow(kind.ptr(), &overflow);
    if (overflow != 0) problem = std::string("record kind ") + nb::str(kind).c_str() + " does not fit 0..255";
  } else {
    std::string beyond;
    recordKind = signedArgument(kind, "record_type", beyond);
    if (!beyond.empty()) problem = "record kind " + beyond + " does not fit 0..255";
  }
  const std::optional<uint64_t> ts = optionalUnsigned(tsMs, "ts_ms", problem);
  const std::optional<uint64_t> perf = optionalUnsigned(perfNs, "perf_ns", problem);
  const BytesView view(payload, "payload");
  if (!problem.empty()) {
    writer_->reject(problem);
    return nb::none();
  }
  const uint64_t stamp = ts ? *ts : wallClockMilliseconds();
  const BinRecordWriter::AppendResult result = writer_->tryWriteRecord(recordKind, view.bytes(), stamp, perf);
  if (result.status == BinRecordWriter::AppendStatus::Written)
    return nb::steal(PyLong_FromUnsignedLongLong(result.offset));
  if (result.status == BinRecordWriter::AppendStatus::NotWritten) return nb::none();
  std::optional<uint64_t> offset;
  {
    InterpreterUnlocked unlocked;  // the disk is behind: wait for the flusher
    offset = writer_->writeRecord(recordKind, view.bytes(), stamp, perf);
  }
  return offsetOrNone(offset);
}

nb::object WriterBinding::writeData(nb::handle data) {
  return writeRecord(nb::int_(int(kRecordData)), data, nb::none(), nb::none());
}

nb::object WriterBinding::writeConfig(nb::handle config) {
  nb::bytes block = encodeBinConfigPython(config);
  return writeRecord(nb::int_(int(kRecordConfig)), block, nb::none(), nb::none());
}

void WriterBinding::flush() {
  InterpreterUnlocked unlocked;
  writer_->flush();
}

void WriterBinding::close() {
  {
    InterpreterUnlocked unlocked;
    writer_->close();
  }
  // Once the native loop is over, the Python thread only has to return.
  if (thread_.is_valid() && !writer_->flusherRunning() &&
      !thread_.is(nb::module_::import_("threading").attr("current_thread")())) {
    thread_.attr("join")(1.0);
  }
}

namespace {

WriterBinding& bindingOf(PyObject* self) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "BinRecordWriter is not initialised");
    throw nb::python_error();
  }
  return *nb::inst_ptr<WriterBinding>(self);
}

nb::handle orNone(PyObject* argument) { return argument ? argument : Py_None; }

PyObject* writeRecordMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guardedCall([&] {
    PyObject* a[4];
    parseArguments("write_record", args, nargs, kwnames, {"record_type", "payload", "ts_ms", "perf_ns"},
                   2, a);
    return bindingOf(self).writeRecord(a[0], a[1], orNone(a[2]), orNone(a[3]));
  });
}

PyObject* writeDataMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guardedCall([&] {
    PyObject* a[1];
    parseArguments("write_data", args, nargs, kwnames, {"data"}, 1, a);
    return bindingOf(self).writeData(a[0]);
  });
}

PyObject* writeConfigMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guardedCall([&] {
    PyObject* a[1];
    parseArguments("write_config", args, nargs, kwnames, {"config"}, 1, a);
    return bindingOf(self).writeConfig(a[0]);
  });
}

PyObject* initMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guardedCall([&] {
    if (PyVectorcall_NARGS(nargs) > 2) {
      PyErr_SetString(PyExc_TypeError, "BinRecordWriter() takes at most 2 positional arguments");
      throw nb::python_error();
    }
    PyObject* a[3];
    parseArguments("BinRecordWriter", args, nargs, kwnames, {"path", "flush_interval", "exclusive"},
                   1, a);
    if (nb::inst_ready(self)) {
      PyErr_SetString(PyExc_RuntimeError, "BinRecordWriter is already initialised");
      throw nb::python_error();
    }
    bool exclusive = false;
    if (a[2]) {
      const int truth = PyObject_IsTrue(a[2]);
      if (truth < 0) throw nb::python_error();
      exclusive = truth != 0;
    }
    nb::object interval = a[1] ? nb::borrow(a[1]) : nb::object(nb::int_(BinRecordWriter::kDefaultFlushInterval));
    new (nb::inst_ptr<WriterBinding>(self)) WriterBinding(a[0], interval, exclusive);
    nb::inst_mark_ready(self);
    return nb::none();
  });
}

PyObject* flushMethod(PyObject* self, PyObject*) {
  return guardedCall([&] {
    bindingOf(self).flush();
    return nb::none();
  });
}

PyObject* closeMethod(PyObject* self, PyObject*) {
  return guardedCall([&] {
    bindingOf(self).close();
    return nb::none();
  });
}

}  // namespace

PyMethodDef writerMethods[] = {
    {"__init__", cFunction(initMethod), METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, /, path, flush_interval=64, *, exclusive=False)\n--\n\n"
     "Creates the file (exclusively when it lies directly in the temporary directory, or "
     "when exclusive is true), appends its HEADER record and starts the flusher thread."},
    {"write_record", cFunction(writeRecordMethod), METH_FASTCALL | METH_KEYWORDS,
     "write_record($self, /, record_type, payload, ts_ms=None, perf_ns=None)\n--\n\n"
     "Appends a record (a PRECISE_TS record first when perf_ns is given); returns the "
     "record's offset, or None once the writer is closed or failed."},
    {"write_data", cFunction(writeDataMethod), METH_FASTCALL | METH_KEYWORDS,
     "write_data($self, /, data)\n--\n\nAppends a DATA record stamped now."},
    {"write_config", cFunction(writeConfigMethod), METH_FASTCALL | METH_KEYWORDS,
     "write_config($self, /, config)\n--\n\n"
     "Appends the CONFIG record of a replay-configuration map."},
    {"flush", cFunction(flushMethod), METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Waits until every record appended so far has reached the operating system."},
    {"close", cFunction(closeMethod), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Flushes, writes the DATA time span into the HEADER record, closes the file and "
     "waits at most 2 seconds for the flusher thread."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvix::tapewright::py
