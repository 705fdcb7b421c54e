#include "tabulant/tabulant_py.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "armvale/protocol.h"
#include "base/clock.h"
#include "kitbag/raw_queue_py.h"
#include "parsewell/pump_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/scrivlet_core.h"
#include "scrivlet/scrivlet_py.h"
#include "sigframe/python_types.h"
#include "tabulant/csv_rows.h"
#include "tapewright/bytes_py.h"
#include "tapewright/config_py.h"
#include "tapewright/path_error.h"
#include "tapewright/record_format.h"
#include "tapewright/recorded_streams.h"

namespace corvix::tabulant::py {

namespace kpy = corvix::py;
namespace tw = corvix::tapewright;
using pyasync::Local;

namespace {

// --- small helpers ---------------------------------------------------------------------------

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result != 0;
}

nb::module_ tabulantModule() { return nb::module_::import_("sensor.tabulant"); }

// A wait of the run, read from the module at each use so that tests may shorten it.
double constant(const char* name) { return kpy::toDouble(tabulantModule().attr(name), name); }

nb::object sleepFor(double seconds) { return nb::module_::import_("asyncio").attr("sleep")(seconds); }

[[noreturn]] void raiseTimeError(const TimeTextError& error) {
  switch (error.kind()) {
    case TimeTextError::Kind::Overflow:
      PyErr_SetString(PyExc_OverflowError, error.what());
      break;
    case TimeTextError::Kind::Value:
      PyErr_SetString(PyExc_ValueError, error.what());
      break;
    case TimeTextError::Kind::System:
      errno = error.errorNumber();
      PyErr_SetFromErrno(PyExc_OSError);
      break;
  }
  throw nb::python_error();
}

// A failure of the reader: the recording's file.
class ReadError : public std::system_error {
 public:
  explicit ReadError(const std::system_error& error) : std::system_error(error) {}
};

// The current native failure as the Python error it stands for.
[[noreturn]] void raiseFailure(std::exception_ptr failure, const ConversionRun& run) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeTextError& error) {
    raiseTimeError(error);
  } catch (const ReadError& error) {
    tw::py::raiseOSError(error, run.binFile);
  } catch (const std::system_error& error) {  // the CSV file
    tw::py::raiseOSError(error, tw::py::fileSystemPath(run.csvPath, "csv_path"));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
}

std::span<const uint8_t> view(const tw::RecordView& record) { return {record.payload, record.length}; }

// --- the feed's native stretch -----------------------------------------------------------------

enum class Stop { End, Config, StreamStart, FullQueue, Signals, Damaged };

// Records of one stretch at most, so that a signal (Ctrl-C) is seen within a stretch's time.
constexpr size_t kStretchRecords = 1 << 16;

// Reads records and writes their rows until one needs the interpreter: a configuration
// record, a stream start that loads the configuration again (its row is written), a data
// payload that finds the raw queue full (its raw row is written), the end, or damage (the
// reader's damage() says where: a record the writer never makes, or one whose time no
// calendar shows); or until the stretch is long enough to look at signals. Runs without the
// interpreter lock. The record kept for the interpreter is in `pending`.
Stop readRecords(ConversionRun& run) {
  tw::RecordView record;
  std::string timeText;
  std::string& rows = run.csv.rows();
  for (size_t count = 0;; ++count) {
    if (count == kStretchRecords) return Stop::Signals;
    try {
      if (!run.reader->next(record)) return run.reader->damage() ? Stop::Damaged : Stop::End;
    } catch (const std::system_error& error) {
      throw ReadError(error);
    }
    // Every record's time becomes the latest time, which the parsed rows show: one that has
    // no text is damage too, and the conversion ends before it.
    timeText.clear();
    try {
      run.time.appendMilliseconds(timeText, record.tsMs);
    } catch (const TimeTextError& error) {
      run.reader->refuse(error.what());
      return Stop::Damaged;
    }
    run.lastTs = record.tsMs;
    RecordRow row;
    switch (record.kind) {
      case tw::kRecordConfig:
        run.pending.assign(record.payload, record.payload + record.length);
        run.pendingOffset = record.offset;
        return Stop::Config;
      case tw::kRecordCommandSent:
        row = RecordRow::CommandSent;
        break;
      case tw::kRecordCommandReceived:
        row = RecordRow::CommandReceived;
        break;
      case tw::kRecordEvent:
        row = RecordRow::Event;
        break;
      case tw::kRecordData:
        row = RecordRow::Raw;
        break;
      default:
        continue;  // HEADER, PRECISE_TS and kinds unknown here give no row
    }
    appendRecordRow(rows, timeText, row, run.deviceMac, view(record));
    ++run.rowsWritten;
    if (run.csv.wantsFlush()) run.csv.flush();
    if (row == RecordRow::Raw && run.rawQueue) {
      run.streamConfig.fed();
      if (!run.rawQueue->putPacket(view(record), kitbag::Wait::none())) {
        run.pending.assign(record.payload, record.payload + record.length);
        run.pendingOffset = record.offset;
        return Stop::FullQueue;
      }
    } else if (tw::isStreamStart(record.kind, view(record)) && run.streamConfig.startReloads()) {
      run.pendingOffset = record.offset;
      return Stop::StreamStart;
    }
  }
}

// One native stretch, with the interpreter lock given up; its failure raised as a Python error.
Stop readStretch(ConversionRun& run) {
  if (!run.opened) {
    run.opened = true;
    try {
      run.reader = std::make_unique<tw::BinRecordReader>(tw::FileSource::open(run.binFile),
                                                         tw::BinRecordReader::kDefaultBufferSize,
                                                         tw::BinRecordReader::Checks::kWriterRecords);
    } catch (const tw::PathError& error) {
      tw::py::raiseOSError(error, run.binFile);
    }
  }
  Stop stop = Stop::End;
  std::exception_ptr failure;
  {
    kpy::InterpreterUnlocked unlocked;
    try {
      stop = readRecords(run);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) raiseFailure(failure, run);
  return stop;
}

// --- the decoder task ---------------------------------------------------------------------------

bool taskDone(nb::handle task) { return !task.is_none() && truth(task.attr("done")()); }

// What the feed waits for the decoder to finish the data ahead of: the record it came back
// for, or the end of the records. Named in the run's errors.
enum class Ahead { DataRecord, ConfigRecord, StreamStart, End };

std::string aheadText(const ConversionRun& run, Ahead ahead) {
  const std::string at = " at offset " + std::to_string(run.pendingOffset);
  switch (ahead) {
    case Ahead::DataRecord:
      return "the data record" + at;
    case Ahead::ConfigRecord:
      return "the configuration record" + at;
    case Ahead::StreamStart:
      return "the stream start" + at;
    case Ahead::End:
      break;
  }
  return "the end of the records";
}

// A RuntimeError: the recording, what the decoder did not do, and where; `cause` its own
// error, or none.
[[noreturn]] void raiseDecoderError(const ConversionRun& run, Ahead ahead, const char* what,
                                    const std::string& tail = "", nb::handle cause = nb::handle()) {
  std::string text =
      kpy::text(run.binPath) + ": the decoder " + what + " the data ahead of " + aheadText(run, ahead) + tail;
  if (cause.is_valid()) text += ": " + kpy::text(nb::str(cause));
  nb::object error = nb::handle(PyExc_RuntimeError)(nb::str(text.data(), text.size()));
  if (cause.is_valid()) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw nb::python_error();
}

// A pump that has ended by itself ends the run, naming what it left undone.
void checkDecoder(ConversionRun& run, Ahead ahead) {
  if (!taskDone(run.parseTask)) return;
  nb::object task = run.parseTask;
  if (truth(task.attr("cancelled")())) raiseDecoderError(run, ahead, "was cancelled before decoding");
  nb::object error = task.attr("exception")();
  if (!error.is_none()) raiseDecoderError(run, ahead, "failed before decoding", "", error);
  raiseDecoderError(run, ahead, "ended before decoding");
}

// The pump that matches the context's stream, as a task of the run's loop.
void startPump(ConversionRun& run) {
  run.universalPump = truth(run.ctx.attr("isUniversalStream"));
  nb::object pump = run.ctx.attr(run.universalPump ? "_processUniversalData" : "_process_data")(
      run.localBuf, run.onDataMethod, run.onErrorMethod);
  run.parseTask = run.loop.attr("create_task")(pump);
}

// Cancels the pump and waits for its end, whatever that is; the waiter's own cancellation
// passes. The task's outcome is marked as seen.
Coroutine stopPump(nb::object self) {
  ConversionRun& run = runOf(self);
  Local<nb::object> task = run.parseTask;
  if (!task->is_none()) {
    task->attr("cancel")();
    nb::list waited;
    waited.append(*task);
    co_await nb::module_::import_("asyncio").attr("wait")(waited);
    if (!truth(task->attr("cancelled")())) task->attr("exception")();
  }
  co_return nb::none();
}

// The first configuration record that decodes: the run's MAC, the raw queue, the offline
// context and its pump.
void ensureContext(ConversionRun& run, nb::handle config, tw::ConfigValue value) {
  nb::object mac = nb::borrow<nb::dict>(config).attr("get")("device_mac");
  if (!PyUnicode_Check(mac.ptr()) || !truth(mac)) mac = nb::str("");
  run.deviceMac = kpy::utf8(mac, "device_mac");
  run.rawQueueObject = run.rawQueueClass(run.rawCapacity);
  run.rawQueue = kitbag::py::nativeRawQueue(run.rawQueueObject);
  run.parsedQueue = parsewell::nativeParsedQueue(run.localBuf);
  run.ctx = run.contextClass(nb::none(), mac, run.rawQueueObject);
  run.ctx.attr("load_replay_config")(config);
  run.streamConfig.loaded(std::move(value));
  nb::setattr(run.ctx, "_is_data_transfering", nb::bool_(true));
  startPump(run);
}

// Whether the pump has done its part of everything handed to it: the raw queue and the
// parse-result queue are empty. The pump runs on this loop's thread, in steps that each take
// every queued item, decode it and deliver its batches before the pump rests; the feed runs
// between those steps, so an item it handed over is either still queued or its rows are
// written.
bool decoderCaughtUp(const ConversionRun& run) { return run.rawQueue->size() == 0 && run.parsedQueue->size() == 0; }

// Loop turns in which nothing moved before the wait takes _POLL_PAUSE between its looks: a
// pump on its doorbell runs within a turn or two of a put, one on timers (a loop that
// watches no descriptors) only at its next timer.
constexpr int kBusyTurns = 4;

// Until the pump has decoded and delivered everything handed to it, seen twice a loop turn
// apart: a step that ended to hand answers to a link resumes in the next turn, and reports
// its errors then. A pump that ends meanwhile, or that has not caught up within the module's
// `limit` seconds, ends the run with an error naming `ahead`.
Coroutine awaitDecoder(nb::object self, const char* limit, Ahead ahead) {
  ConversionRun& run = runOf(self);
  const std::chrono::steady_clock::time_point deadline = deadlineAfterSeconds(constant(limit));
  const auto moved = [&run] {
    return std::tuple{run.rawQueue->size(), run.parsedQueue->size(), run.rowsWritten};
  };
  auto last = moved();
  bool caughtUp = false;
  for (int idleTurns = 0;;) {
    checkDecoder(run, ahead);
    if (decoderCaughtUp(run)) {
      if (caughtUp) break;
      caughtUp = true;
    } else {
      caughtUp = false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string seconds = kpy::text(nb::str(nb::float_(constant(limit))));
      raiseDecoderError(run, ahead, "did not decode", " within " + seconds + " s");
    }
    const auto now = moved();
    idleTurns = now == last ? idleTurns + 1 : 0;
    last = now;
    co_await sleepFor(idleTurns < kBusyTurns ? 0.0 : constant("_POLL_PAUSE"));
  }
  co_return nb::none();
}

// A later load: what is queued decoded under the configuration in force first.
Coroutine reloadContext(nb::object self, nb::object config, Ahead ahead) {
  ConversionRun& run = runOf(self);
  co_await awaitDecoder(self, "_CONFIG_WAIT_LIMIT", ahead);
  run.ctx.attr("load_replay_config")(config);
  // A stream of the other framing needs the other pump.
  if (truth(run.ctx.attr("isUniversalStream")) != run.universalPump) {
    co_await stopPump(self);
    startPump(run);
  }
  co_return nb::none();
}

// _feed_and_parse: the records in file order, the waits around a later load of the
// configuration and the end of the records.
Coroutine feedAndParse(nb::object self) {
  ConversionRun& run = runOf(self);
  for (;;) {
    const Stop stop = readStretch(run);
    if (stop == Stop::End) break;
    if (stop == Stop::Damaged) {
      scrivlet::facility().warning(kLogTag, "tabulant: " + tw::describeDamage(kpy::text(run.binPath), *run.reader->damage()) +
                                                ": the rest of the recording is not converted");
      break;
    }
    if (stop == Stop::Signals) {
      if (PyErr_CheckSignals() < 0) throw nb::python_error();
      continue;
    }
    if (stop == Stop::FullQueue) {
      do {
        co_await awaitDecoder(self, "_CONFIG_WAIT_LIMIT", Ahead::DataRecord);
      } while (!run.rawQueue->putPacket(run.pending, kitbag::Wait::none()));
      continue;
    }
    if (stop == Stop::StreamStart) {
      co_await reloadContext(self, tw::py::configToPython(run.streamConfig.inForce()), Ahead::StreamStart);
      run.streamConfig.reloaded();
      continue;
    }
    Local<nb::object> config = tw::py::decodeBinConfigPython(
        nb::bytes(reinterpret_cast<const char*>(run.pending.data()), run.pending.size()));
    if (config->is_none()) continue;
    tw::ConfigValue value = tw::py::configFromPython(*config);
    if (run.ctx.is_none()) {
      ensureContext(run, *config, std::move(value));
      continue;
    }
    if (!run.streamConfig.loads(value)) continue;
    run.streamConfig.unknown();  // until the load has succeeded
    co_await reloadContext(self, *config, Ahead::ConfigRecord);
    run.streamConfig.loaded(std::move(value));
  }
  if (!run.ctx.is_none()) {
    co_await awaitDecoder(self, "_END_WAIT_LIMIT", Ahead::End);
    co_await stopPump(self);
  }
  co_return nb::none();
}

// --- the entry ------------------------------------------------------------------------------------

// Raises `type` with `text` followed by the path as the caller gave it.
[[noreturn]] void raiseNaming(PyObject* type, const char* text, nb::handle path) {
  nb::object message = nb::steal(PyUnicode_Concat(nb::str(text).ptr(), path.ptr()));
  if (!message.is_valid()) throw nb::python_error();
  PyErr_SetObject(type, message.ptr());
  throw nb::python_error();
}

// Whether the file begins as every recording does: with a whole record of a kind the
// writer writes, at a time a calendar shows. Read without the interpreter lock; a file that
// cannot be read raises its OSError.
bool beginsWithRecord(const std::string& binFile) {
  std::optional<std::system_error> failure;
  bool begins = false;
  {
    kpy::InterpreterUnlocked unlocked;
    try {
      tw::BinRecordReader reader(tw::FileSource::open(binFile), tw::BinRecordReader::kDefaultBufferSize,
                                 tw::BinRecordReader::Checks::kWriterRecords);
      tw::RecordView record;
      if (reader.next(record)) {
        std::string text;
        TimeText().appendMilliseconds(text, record.tsMs);
        begins = true;
      }
    } catch (const TimeTextError&) {
    } catch (const std::system_error& error) {  // PathError included
      failure = error;
    }
  }
  if (failure) tw::py::raiseOSError(*failure, binFile);
  return begins;
}

bool isRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// What the thread's get_event_loop() gives now (before 3.14 the main thread's makes a loop
// when it has none, as it would for any caller), or none; its deprecation warning is not shown.
nb::object currentLoop(nb::module_& asyncio) {
  nb::module_ warnings = nb::module_::import_("warnings");
  nb::object guard = warnings.attr("catch_warnings")();
  guard.attr("__enter__")();
  nb::object loop = nb::none();
  try {
    warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
    loop = asyncio.attr("get_event_loop")();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) {
      guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
      throw;
    }
  }
  guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
  return loop;
}

bool loopRunning(nb::module_& asyncio) {
  try {
    asyncio.attr("get_running_loop")();
    return true;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;
    return false;
  }
}

// Step 8 of a run, for every outcome: the pump ended, the context closed, the loop closed,
// the previous loop back. Errors of these steps are not the run's.
void finishRun(ConversionRun& run, nb::object runObject, nb::module_& asyncio, nb::handle previous) {
  // The clean-up's own errors are not the run's: the run's outcome is what the caller gets.
  const auto quietly = [](auto&& step) {
    try {
      step();
    } catch (nb::python_error&) {
    }
  };
  if (!run.loop.is_none()) {
    if (!run.feedTask.is_none() && !taskDone(run.feedTask)) {
      quietly([&] {
        run.feedTask.attr("cancel")();
        nb::list waited;
        waited.append(run.feedTask);
        run.loop.attr("run_until_complete")(asyncio.attr("wait")(waited));
      });
    }
    if (!run.parseTask.is_none() && !taskDone(run.parseTask))
      quietly([&] { run.loop.attr("run_until_complete")(stopPump(runObject).toPython()); });
    if (!run.ctx.is_none()) quietly([&] { run.ctx.attr("close")(); });
    quietly([&] { run.loop.attr("close")(); });
  }
  quietly([&] { asyncio.attr("set_event_loop")(previous); });
  // The run's references go now: the context holds the run's on_data.
  run.feedTask = run.parseTask = run.ctx = run.rawQueueObject = run.localBuf = run.loop = nb::none();
  run.onDataMethod = run.onErrorMethod = nb::none();
  run.rawQueue.reset();
  run.parsedQueue.reset();
  run.reader.reset();
}

}  // namespace

ConversionRun::ConversionRun() {
  for (nb::object* member : {&binPath, &csvPath, &contextClass, &rawQueueClass, &loop, &feedTask, &localBuf, &ctx,
                             &rawQueueObject, &parseTask, &onDataMethod, &onErrorMethod})
    *member = nb::none();
}

ConversionRun::~ConversionRun() = default;

ConversionRun& runOf(nb::handle run) { return *nb::inst_ptr<ConversionRun>(run); }

void ConversionRun::onData(nb::handle blocks) {
  for (nb::handle block : nb::iter(blocks)) writeParsedRow(BlockView(kpy::sigframeFromPython(block, "blocks")));
}

void ConversionRun::onBlocks(parsewell::NativeDataCallback::Blocks blocks) {
  for (const BlockView& block : blocks) writeParsedRow(block);
}

void ConversionRun::writeParsedRow(const BlockView& block) {
  try {
    // The rows of one delivery, and of one burst, share the time of the record read last.
    if (timeTextOf != lastTs || timeText.empty()) {
      timeText.clear();
      time.appendMilliseconds(timeText, lastTs);
      timeTextOf = lastTs;
    }
    appendParsedRow(csv.rows(), timeText, block);
    ++rowsWritten;
    if (csv.wantsFlush()) {
      kpy::InterpreterUnlocked unlocked;
      csv.flush();
    }
  } catch (const std::exception&) {
    raiseFailure(std::current_exception(), *this);
  }
}

void ConversionRun::onError(nb::handle message) {
  scrivlet::facility().warning(kLogTag, "parse error: " + kpy::text(message));
}

nb::object tabulant(nb::handle binPath, nb::handle csvPath) {
  if (!PyUnicode_Check(binPath.ptr())) kpy::raiseArgumentType("bin_path", "str", binPath);
  if (!csvPath.is_none() && !PyUnicode_Check(csvPath.ptr())) kpy::raiseArgumentType("csv_path", "str or None", csvPath);

  const std::optional<std::string> binFile = kpy::fileSystemPathIfValid(binPath, "bin_path");
  if (!binFile || binFile->empty() || !isRegularFile(*binFile))
    raiseNaming(PyExc_FileNotFoundError, "bin file not found: ", binPath);
  // Refused before the CSV file is made: an earlier one at its path stays as it was.
  if (!beginsWithRecord(*binFile)) raiseNaming(PyExc_ValueError, "bin file is not a recording: ", binPath);
  nb::object csvText = nb::borrow(csvPath);
  if (csvText.is_none() || !truth(csvText)) {
    nb::object stem = nb::module_::import_("os").attr("path").attr("splitext")(binPath)[0];
    csvText = nb::steal(PyUnicode_Concat(stem.ptr(), nb::str(".csv").ptr()));
    if (!csvText.is_valid()) throw nb::python_error();
  }
  // Creating the CSV file truncates it: it must not be the recording ("rec.csv" gives itself
  // as the default).
  const std::string csvFile = tw::py::fileSystemPath(csvText, "csv_path");
  if (sameFile(*binFile, csvFile))
    raiseNaming(PyExc_ValueError, "the CSV file would replace the recording: ", csvText);
  nb::module_ asyncio = nb::module_::import_("asyncio");
  if (loopRunning(asyncio)) {
    PyErr_SetString(PyExc_RuntimeError, "tabulant() cannot run on a thread whose event loop is running");
    throw nb::python_error();
  }

  nb::module_ parsewell = nb::module_::import_("sensor.parsewell");
  nb::module_ kitbag = nb::module_::import_("sensor.kitbag");
  nb::object runObject = nb::cast(new ConversionRun(), nb::rv_policy::take_ownership);
  ConversionRun& run = runOf(runObject);
  run.binPath = nb::borrow(binPath);
  run.csvPath = csvText;
  run.binFile = *binFile;
  run.contextClass = parsewell.attr("ProbelineDataCtx");
  run.rawQueueClass = kitbag.attr("RawQueue");
  run.rawCapacity = kpy::toInt(kitbag.attr("BLEAK_DATA_QUEUE_MAXSIZE"), "BLEAK_DATA_QUEUE_MAXSIZE");
  run.localBuf = parsewell.attr("ParseResultQueue")();
  // on_data as the pump's own kind of callback: the blocks reach the rows without Python objects.
  run.onDataMethod = parsewell::makeNativeDataCallback(
      runObject, [](nb::handle owner, parsewell::NativeDataCallback::Blocks blocks) { runOf(owner).onBlocks(blocks); });
  run.onErrorMethod = runObject.attr("on_error");
  // The run's methods hold the run: whatever way this call ends, the cycle goes with it.
  struct Release {
    ConversionRun& run;
    ~Release() { run.onDataMethod = run.onErrorMethod = run.ctx = run.feedTask = run.parseTask = nb::none(); }
  } release{run};

  try {
    run.csv = CsvFile::create(csvFile);
  } catch (const std::system_error& error) {
    tw::py::raiseOSError(error, csvFile);
  }
  appendHeaderRow(run.csv.rows());

  nb::object previous = currentLoop(asyncio);
  std::exception_ptr failure;
  try {
    run.loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(run.loop);
    run.feedTask = run.loop.attr("create_task")(feedAndParse(runObject).toPython());
    run.loop.attr("run_until_complete")(run.feedTask);
  } catch (...) {
    failure = std::current_exception();
  }
  finishRun(run, runObject, asyncio, previous);
  if (failure) {
    try {
      run.csv.close();
    } catch (const std::exception&) {
      // the run's own error is the one to report
    }
    std::rethrow_exception(failure);
  }
  std::exception_ptr closing;
  {
    kpy::InterpreterUnlocked unlocked;
    try {
      run.csv.close();
    } catch (...) {
      closing = std::current_exception();
    }
  }
  if (closing) raiseFailure(closing, run);
  scrivlet::facility().info(kLogTag, "tabulant: " + kpy::text(binPath) + " -> " + kpy::text(csvText) + " (" +
                                         std::to_string(run.rowsWritten) + " rows)");
  return csvText;
}

// --- the row builders for Python callers -----------------------------------------------------------

nb::str tsStr(nb::handle tsMs) {
  if (!PyLong_Check(tsMs.ptr()) && !PyFloat_Check(tsMs.ptr())) kpy::raiseArgumentType("ts_ms", "int", tsMs);
  nb::object seconds = nb::steal(PyNumber_TrueDivide(tsMs.ptr(), nb::float_(1000.0).ptr()));
  if (!seconds.is_valid()) throw nb::python_error();
  std::string text;
  TimeText time;
  try {
    time.append(text, PyFloat_AsDouble(seconds.ptr()));
  } catch (const TimeTextError& error) {
    raiseTimeError(error);
  }
  return nb::str(text.data(), text.size());
}

namespace {

nb::str codeName(nb::handle value, const char* (*name)(uint8_t)) {
  if (!PyLong_Check(value.ptr())) kpy::raiseArgumentType("value", "int", value);
  int overflow = 0;
  const long long code = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return nb::str(nb::str("0x{:02x}").attr("format")(value));
  if (code == -1 && PyErr_Occurred()) throw nb::python_error();
  std::string text;
  appendCodeName(text, code >= 0 && code <= 0xFF ? name(static_cast<uint8_t>(code)) : nullptr, code);
  return nb::str(text.data(), text.size());
}

nb::str textOf(const std::string& text) { return nb::str(text.data(), text.size()); }

}  // namespace

nb::str commandName(nb::handle value) { return codeName(value, &armvale::commandName); }
nb::str responseCodeName(nb::handle value) { return codeName(value, &armvale::responseCodeName); }

nb::list cmdRow(nb::handle recordType, nb::handle tsMs, nb::handle mac, nb::handle payload) {
  const bool sent = kpy::toInt(recordType, "record_type") == tw::kRecordCommandSent;
  nb::str time = tsStr(tsMs);
  kpy::BytesView bytes(payload, "payload");
  std::string hex, description;
  appendHex(hex, bytes.bytes());
  appendCommandDescription(description, sent, bytes.bytes());
  nb::list row;
  row.append(time);
  row.append(mac);
  row.append(nb::str(sent ? "cmd_send" : "cmd_recv"));
  row.append(textOf(hex));
  row.append(textOf(description));
  for (int i = 0; i < 5; ++i) row.append(nb::str(""));
  return row;
}

nb::list parsedRow(nb::handle tsMs, nb::handle sigframe) {
  nb::str time = tsStr(tsMs);
  const SigframeData& block = kpy::sigframeFromPython(sigframe, "sigframe");
  std::string kind, counts, first;
  appendKindName(kind, block.kindTag);
  appendSampleCounts(counts, BlockView(block));
  appendFirstSample(first, BlockView(block));
  nb::list row;
  row.append(time);
  row.append(block.deviceMac ? textOf(*block.deviceMac) : nb::str(""));
  row.append(nb::str("parsed"));
  row.append(nb::str(""));
  row.append(textOf(kind));
  row.append(nb::float_(block.sampleRate));
  row.append(nb::int_(block.channelCount));
  row.append(nb::int_(block.lostPackageCount));
  row.append(textOf(counts));
  row.append(textOf(first));
  return row;
}

}  // namespace corvix::tabulant::py
