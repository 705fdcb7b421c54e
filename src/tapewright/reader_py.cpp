/*
 * Binds the record readers to Python: it opens and reads files with the interpreter lock released,
 * turns records into tuples and drives a lazy iterator. RecordIterator::next opens the file on its
 * first call through openFileUnlocked, then pulls records from a BinRecordReader and maps C++
 * exceptions onto Python's error indicator. Once a call yields no tuple, the reader's damage is
 * kept and the reader is dropped. readRecordAtPython reads one record through a Python file
 * object's own seek and read.
 */
#include "tapewright/reader_py.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pyutil/call_py.h"
#include "tapewright/bytes_py.h"
#include "tapewright/path_error.h"

namespace corvix::tapewright::py {

using ::corvix::py::InterpreterUnlocked;
namespace {

// Only read is overridden, so the blocking ::read runs without the lock while FileSource still
// owns and closes the descriptor.
class UnlockedFileSource final : public FileSource {
 public:
  using FileSource::FileSource;
  size_t read(uint8_t* out, size_t capacity) override {
    ssize_t n;
    int error;
    {
      InterpreterUnlocked unlocked;
      do {
        n = ::read(fd_, out, capacity);
      } while (n < 0 && errno == EINTR);
      // errno is copied before the lock is taken back, so that nothing run while reacquiring it
      // can change the value reported.
      error = errno;
    }
    if (n < 0) throw std::system_error(error, std::generic_category());
    return static_cast<size_t>(n);
  }
};

// The payload is copied into bytes, since the view is only valid until the reader's next call.
PyObject* recordTuple(const RecordView& record, const std::optional<uint64_t>* perfNs) {
  PyObject* tuple = PyTuple_New(perfNs ? 4 : 3);
  if (!tuple) return nullptr;
  PyObject* kind = PyLong_FromLong(record.kind);
  PyObject* ts = PyLong_FromUnsignedLongLong(record.tsMs);
  PyObject* payload = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record.payload),
                                                static_cast<Py_ssize_t>(record.length));
  PyObject* perf = nullptr;
  if (perfNs) {
    perf = *perfNs ? PyLong_FromUnsignedLongLong(**perfNs) : Py_NewRef(Py_None);
  }
  // Every slot is set, null or not, so one Py_DECREF of the tuple frees whichever items were made;
  // SET_ITEM steals each reference.
  PyTuple_SET_ITEM(tuple, 0, kind);
  PyTuple_SET_ITEM(tuple, 1, ts);
  PyTuple_SET_ITEM(tuple, 2, payload);
  if (perfNs) PyTuple_SET_ITEM(tuple, 3, perf);
  if (!kind || !ts || !payload || (perfNs && !perf)) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

// Sets the Python exception for `error` and returns nullptr.
PyObject* setOSError(const std::system_error& error, const std::string& filename) {
  try {
    raiseOSError(error, filename);
  } catch (nb::python_error& e) {
    // The python_error carrying the OSError becomes the current Python exception, which
    // tp_iternext's nullptr return needs.
    e.restore();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ByteSource> openFileUnlocked(const std::string& path) {
  int fd;
  int error;
  {
    InterpreterUnlocked unlocked;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    error = errno;
  }
  if (fd < 0) throw PathError(error, path);
  return std::make_unique<UnlockedFileSource>(fd);
}

PyObject* RecordIterator::next() {
  if (running_) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  // The file opens on the first call only; close() also sets started_, so a closed iterator never
  // opens it.
  if (!started_) {
    started_ = true;
    try {
      reader_ = std::make_unique<BinRecordReader>(openFileUnlocked(path_), BinRecordReader::kDefaultBufferSize,
                                                  checks_);
    } catch (const PathError& e) {
      return setOSError(e, path_);
    }
  }
  // After the end, an error or close(), every call returns nullptr without an exception, which
  // Python reads as the end.
  if (!reader_) return nullptr;
  running_ = true;
  RecordView record;
  std::optional<uint64_t> perfNs;
  PyObject* result = nullptr;
  try {
    const bool more = precise_ ? reader_->nextPrecise(record, perfNs) : reader_->next(record);
    if (more) result = recordTuple(record, precise_ ? &perfNs : nullptr);
  } catch (const std::system_error& e) {
    setOSError(e, path_);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  running_ = false;
  // A null result ends the sequence whether it came from the end, damage or an error; damage is
  // copied first so damage() still answers after the reader is gone.
  if (!result) {
    damage_ = reader_->damage();
    reader_.reset();
  }
  return result;
}

void RecordIterator::close() {
  if (running_) throw nb::value_error("generator already executing");
  started_ = true;
  reader_.reset();
}

RecordIterator* iterateRecords(nb::handle path, bool precise, BinRecordReader::Checks checks) {
  return new RecordIterator(fileSystemPath(path, "path"), precise, checks);
}

nb::object readRecordAtPython(nb::handle file, nb::handle offset) {
  try {
    file.attr("seek")(offset);
    nb::object head = file.attr("read")(kRecordHeaderSize);
    RecordHeader header;
    {
      BytesView bytes(head, "read()");
      // A header cut short gives None, like damage.
      if (bytes.bytes().size() < kRecordHeaderSize) return nb::none();
      header = decodeRecordHeader(bytes.bytes().data());
    }
    if (header.length > kMaxRecordLength) return nb::none();
    nb::object payload = file.attr("read")(header.length);
    BytesView bytes(payload, "read()");
    if (bytes.bytes().size() < header.length) return nb::none();
    // The payload is kept when it is exactly bytes of the right length; otherwise its first
    // header.length bytes are copied into a new bytes object.
    nb::object exact = PyBytes_CheckExact(payload.ptr()) && bytes.bytes().size() == header.length
                           ? payload
                           : nb::steal(PyBytes_FromStringAndSize(
                                 reinterpret_cast<const char*>(bytes.bytes().data()), header.length));
    if (!exact.is_valid()) throw nb::python_error();
    return nb::make_tuple(header.kind, header.tsMs, exact);
  } catch (nb::python_error& e) {
    // Only Exception and its subclasses become None; KeyboardInterrupt and similar propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

}  // namespace corvix::tapewright::py
