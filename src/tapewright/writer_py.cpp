/*
 * Binds BinRecordWriter for Python: Python arguments are checked and narrowed to native values
 * here, and each record is then handed to the native writer. The constructor builds the writer's
 * options, so any flusher the writer starts runs through pythonThreadLauncher and is kept in
 * flusherThread, and writer failures are logged through scrivlet. writeRecord first tries an
 * append that does not wait, with the interpreter lock held, and falls back to the blocking append
 * only with the lock released. Out-of-range integers are gathered into one problem text and handed
 * to reject rather than raised. close releases the lock for the native close, then joins the
 * Python thread once the native loop has ended.
 */
#include "tapewright/writer_py.h"

#include <limits>
#include <string>

#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/scrivlet_py.h"
#include "tapewright/bytes_py.h"
#include "tapewright/config_codec.h"
#include "tapewright/config_py.h"
#include "tapewright/path_error.h"

namespace corvix::tapewright::py {
namespace {

using ::corvix::py::InterpreterUnlocked;

using namespace nb::literals;

// An integer argument: TypeError for anything that is not one. A value beyond 64 bits
// sets `beyond` to its decimal text instead.
int64_t signedArgument(nb::handle value, const char* name, std::string& beyond) {
  if (!PyIndex_Check(value.ptr())) corvix::py::raiseArgumentType(name, "int", value);
  // PyNumber_Index turns any object with __index__, bool included, into an int; a null result
  // means its own exception is pending.
  nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  int overflow = 0;
  // On overflow the call returns -1 with `overflow` set to +1 or -1 and no exception, which the
  // next lines tell apart from a genuine -1 or a failure.
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) beyond = corvix::py::text(integer);
  // An overflowing value is clamped to the nearest end, so 2**70 gives INT64_MAX and -2**70 gives
  // INT64_MIN, with its decimal text left in `beyond` for the caller to report.
  return overflow > 0 ? std::numeric_limits<int64_t>::max()
                      : overflow < 0 ? std::numeric_limits<int64_t>::min() : v;
}

// An optional unsigned 64-bit argument; one out of range leaves `problem` set.
std::optional<uint64_t> optionalUnsigned(nb::handle value, const char* name, std::string& problem) {
  if (value.is_none()) return std::nullopt;
  if (PyLong_CheckExact(value.ptr())) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // (unsigned long long)-1 is both the error marker and the real value 2**64-1, so only a
    // pending exception marks a failure; negatives and values from 2**64 up fail with
    // OverflowError.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    // The OverflowError is cleared so the range failure is reported through `problem` rather than
    // raised.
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
  // Only the first problem is kept: when writeRecord has already found a bad kind, a bad ts_ms or
  // perf_ns leaves that message as it is.
  if (problem.empty())
    problem = std::string(name) + " " + corvix::py::text(value) + " does not fit an unsigned 64-bit field";
  return std::nullopt;
}

nb::object offsetOrNone(std::optional<uint64_t> offset) {
  if (!offset) return nb::none();
  return nb::steal(PyLong_FromUnsignedLongLong(*offset));
}

}  // namespace

FlusherLauncher pythonThreadLauncher(nb::object* thread) {
  // The launcher may be called more than once; each call overwrites `*thread`, and only after
  // start() has succeeded.
  return [thread](const std::string& name, std::function<void()> run) {
    // The native loop runs once, without the interpreter lock, whoever calls the target.
    auto body = std::make_shared<std::function<void()>>(std::move(run));
    nb::object target = corvix::py::loopCallback(
        [body, name] {
          // std::exchange empties the shared body before the loop runs, so a second call of the
          // same target finds nothing and returns.
          std::function<void()> loop = std::exchange(*body, nullptr);
          if (!loop) return;
          // The lock is released before naming the thread and running the loop, so the native
          // flusher never holds up other Python threads.
          InterpreterUnlocked unlocked;
          setCurrentThreadName(name);
          loop();
        },
        "_flusher_body");
    // daemon=True lets the interpreter exit without waiting on this thread.
    nb::object created = nb::module_::import_("threading")
                             .attr("Thread")("target"_a = target, "name"_a = fileSystemText(name),
                                             "daemon"_a = true);
    created.attr("start")();
    *thread = std::move(created);
  };
}

WriterBinding::WriterBinding(nb::handle path, nb::handle flushInterval, bool exclusive) {
  const std::string fsPath = fileSystemPath(path, "path");
  std::string beyond;
  // The interval is clamped to at least 1: 0 or -5 give 1, 2**70 gives INT64_MAX and -2**70 gives
  // 1; `beyond` is not reported here.
  flushInterval_ = std::max<int64_t>(signedArgument(flushInterval, "flush_interval", beyond), 1);

  BinRecordWriter::Options options;
  options.flushInterval = flushInterval_;
  options.exclusive = exclusive;
  options.temporaryDirectory =
      fileSystemPath(nb::module_::import_("tempfile").attr("gettempdir")(), "tempdir");
  // The launcher writes into this binding's flusherThread through a pointer, so the binding must
  // outlive any flusher the writer starts.
  options.launchFlusher = pythonThreadLauncher(&flusherThread);
  options.logError = [](const std::string& line) { scrivlet::facility().error(kLogTag, line); };
  try {
    writer_ = std::make_shared<BinRecordWriter>(fsPath, std::move(options));
  } catch (const PathError& e) {
    // Only PathError becomes OSError here; other exceptions from the writer propagate unchanged.
    raiseOSError(e, e.path());
  }
  // pathObject is set only once the writer exists, and it keeps the caller's own object rather
  // than fsPath.
  pathObject = nb::borrow(path);
}

WriterBinding::~WriterBinding() {
  if (writer_) writer_->close(false);
}

nb::object WriterBinding::writeRecord(nb::handle kind, nb::handle payload, nb::handle tsMs,
                                      nb::handle perfNs) {
  std::string problem;
  int64_t recordKind;
  // Exact ints are read directly; an overflow leaves recordKind at -1 and records the problem,
  // which rejects the record below.
  if (PyLong_CheckExact(kind.ptr())) {
    int overflow = 0;
    recordKind = PyLong_AsLongLongAndOverflow(kind.ptr(), &overflow);
    if (overflow != 0) problem = "record kind " + corvix::py::text(kind) + " does not fit 0..255";
  } else {
    std::string beyond;
    // Other index types go through signedArgument, whose clamped value does not matter once
    // `beyond` is set. A kind within 64 bits is passed on to the writer as it is.
    recordKind = signedArgument(kind, "record_type", beyond);
    if (!beyond.empty()) problem = "record kind " + beyond + " does not fit 0..255";
  }
  const std::optional<uint64_t> ts = optionalUnsigned(tsMs, "ts_ms", problem);
  const std::optional<uint64_t> perf = optionalUnsigned(perfNs, "perf_ns", problem);
  // The payload view is built before the problem check, so a payload that is not bytes-like raises
  // TypeError even when the kind or the stamps are out of range.
  const BytesView view(payload, "payload");
  if (!problem.empty()) {
    writer_->reject(problem);
    return nb::none();
  }
  // A missing ts_ms is filled in with the wall clock in milliseconds; a missing perf_ns stays
  // absent.
  const uint64_t stamp = ts ? *ts : wallClockMilliseconds();
  // This first attempt runs with the interpreter lock held and does not wait: Written yields the
  // offset, NotWritten yields None, and any other status falls through to the blocking write.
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
  // The kind goes in as a Python int, so it takes the exact-int path, and both stamps are None, so
  // the wall clock is used.
  return writeRecord(nb::int_(int(kRecordData)), data, nb::none(), nb::none());
}

nb::object WriterBinding::writeConfig(nb::handle config) {
  // An error while encoding the config is raised before anything is written.
  nb::bytes block = encodeBinConfigPython(config);
  return writeRecord(nb::int_(int(kRecordConfig)), block, nb::none(), nb::none());
}

void WriterBinding::flush() {
  // Releasing the lock lets other Python threads run while the flush waits on the disk.
  InterpreterUnlocked unlocked;
  writer_->flush();
}

void WriterBinding::close() {
  {
    InterpreterUnlocked unlocked;
    writer_->close();
  }
  // Once the native loop is over, the Python thread only has to return.
  if (flusherThread.is_valid() && !writer_->flusherRunning() &&
      !flusherThread.is(nb::module_::import_("threading").attr("current_thread")())) {
    // Reached only when the native loop has ended and close is not running on the flusher's own
    // thread, which threading cannot join; the 1 s timeout bounds the wait.
    flusherThread.attr("join")(1.0);
  }
}

}  // namespace corvix::tapewright::py
