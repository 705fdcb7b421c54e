// The Python face of the record readers: lazy iterators over a file and the read of
// one record at an offset of a Python file object.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "pyutil/export.h"
#include "tapewright/record_reader.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

// A file opened for reading whose reads run without the interpreter lock. Throws
// PathError. Needs the lock on entry (it is released around the open).
CORVIX_EXPORT std::unique_ptr<ByteSource> openFileUnlocked(const std::string& path);

// What iter_bin_records and iter_bin_records_precise return: the file opens at the
// first request; records come as (kind, ts_ms, payload) or, precise, with perf_ns (int
// or None) added. The sequence ends at the end of the file or at damage (by `checks`),
// silently: damage() says where, for a caller that reports it; an error opening or
// reading the file is raised once (OSError naming the file) and ends it. The file is
// closed when the sequence ends, on close() and when the iterator goes.
// Like a generator, a call that comes in while another runs raises ValueError.
class CORVIX_EXPORT RecordIterator {
 public:
  RecordIterator(std::string path, bool precise,
                 BinRecordReader::Checks checks = BinRecordReader::Checks::kFormat)
      : path_(std::move(path)), precise_(precise), checks_(checks) {}

  // A new reference to the next record, or nullptr: with an exception set on error,
  // without one at the end (tp_iternext's convention).
  PyObject* next();
  void close();
  // Where and why damage ended the sequence, once it has.
  const std::optional<Damage>& damage() const { return damage_; }

 private:
  std::string path_;
  bool precise_;
  BinRecordReader::Checks checks_;
  std::optional<Damage> damage_;
  bool started_ = false;
  bool running_ = false;
  std::unique_ptr<BinRecordReader> reader_;
};

// iter_bin_records / iter_bin_records_precise: checks the path's type now, opens
// nothing.
CORVIX_EXPORT RecordIterator* iterateRecords(nb::handle path, bool precise,
                                             BinRecordReader::Checks checks = BinRecordReader::Checks::kFormat);

// read_bin_record_at: seeks `file` to `offset` and reads one record with the file's own
// seek and read. (kind, ts_ms, payload) or None for damage and for every error
// (KeyboardInterrupt and other exceptions outside Exception still propagate).
CORVIX_EXPORT nb::object readRecordAtPython(nb::handle file, nb::handle offset);

}  // namespace corvix::tapewright::py
