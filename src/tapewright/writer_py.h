// The Python face of BinRecordWriter: a writer whose flusher is a daemon
// threading.Thread (so it shows in threading.enumerate() under its name) running native
// code without the interpreter lock, and whose failure line goes to the kit's log.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "pyutil/export.h"
#include "tapewright/record_writer.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

// Starts native bodies (flushers, and any other thread of the kit that must show in
// threading.enumerate() under its name) as daemon threading.Threads that run without
// the interpreter lock; the last one started is stored in `*thread`. Needs the
// interpreter lock when called.
CORVIX_EXPORT FlusherLauncher pythonThreadLauncher(nb::object* thread);

class CORVIX_EXPORT WriterBinding {
 public:
  // `path`: str, bytes or os.PathLike, kept as given for the `path` property.
  // `exclusive`: create the file exclusively wherever it is (always so directly in the
  // temporary directory). Raises OSError when the directory or file cannot be made.
  WriterBinding(nb::handle path, nb::handle flushInterval, bool exclusive);
  ~WriterBinding();
  WriterBinding(const WriterBinding&) = delete;
  WriterBinding& operator=(const WriterBinding&) = delete;

  nb::object path() const { return pathObject.is_valid() ? pathObject : nb::none(); }
  bool failed() const { return writer_->failed(); }

  // The record's offset or None. TypeError for a payload that is not bytes-like or a
  // kind or time stamp that is not an integer; an integer out of its field's range
  // stops the writer like a write error.
  nb::object writeRecord(nb::handle kind, nb::handle payload, nb::handle tsMs, nb::handle perfNs);
  nb::object writeData(nb::handle data);
  nb::object writeConfig(nb::handle config);
  void flush();   // without the interpreter lock
  void close();   // without the interpreter lock, then joins the flusher's Python thread
  // The destructor closes too, but holding the interpreter lock and without waiting for
  // the flusher thread, which needs nothing from the interpreter to end.

  WriterCounters counters() const { return writer_->counters(); }
  int64_t flushInterval() const { return flushInterval_; }

  // The native writer, for callers that write records without the interpreter (the
  // device link's notification intake and its overflow recovery).
  const std::shared_ptr<BinRecordWriter>& native() const { return writer_; }

  // The Python references it holds (py::Referents shows them to the garbage collector).
  nb::object pathObject;     // the path as given
  nb::object flusherThread;  // the flusher's threading.Thread

 private:
  int64_t flushInterval_;
  std::shared_ptr<BinRecordWriter> writer_;
};

}  // namespace corvix::tapewright::py
