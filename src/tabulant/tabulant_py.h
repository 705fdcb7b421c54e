// The recording-to-CSV conversion as the interpreter sees it: the entry `tabulant`, the run
// it drives on a private event loop, and the row builders' Python faces.
//
// How a run goes
// - Everything happens on the calling thread. The feed (a bridge coroutine) reads the
//   recording natively and writes the command, event and raw rows without the interpreter
//   lock, putting each data payload into the offline data context's native raw queue; it
//   comes back to the interpreter only for a configuration record, a stream start that loads
//   the configuration again, a full raw queue and the end of the records. At those points it
//   yields to the loop, where the context's pump (a task of the same loop) decodes what is
//   queued and hands the blocks to `on_data`, which writes the parsed rows natively into the
//   same buffer. So rows are never written concurrently and need no lock.
// - At each of those points the feed waits until the pump has decoded and delivered all it
//   was handed (its raw and parse-result queues empty between its steps), not for a time: a
//   configuration is loaded only once the data before it are rows. A pump that has ended, or
//   that has not caught up within the wait's limit, ends the run with a RuntimeError naming
//   the record it stood before.
// - The configuration is loaded again at a stream's start and at a configuration record, as
//   the worker's replay loads it (tapewright::StreamConfig). A load that switches between the
//   universal and the plain stream restarts the pump with the matching one.
// - The recording is read as the writer makes it (BinRecordReader::Checks::kWriterRecords),
//   and a record whose time no calendar shows (a flipped bit in a time stamp) is damage too:
//   the run ends before the damage as at the end of the records, with a warning naming the
//   file, the damaged record's offset, why, and the last whole record. A file that does not
//   begin with a record is refused before the CSV file is made.
// - Whatever the outcome, the pump is ended, the context closed, the loop closed and the
//   thread's previous current loop put back before `tabulant` returns or raises.
//
// The run object (_TabulantRun) holds every Python reference of the run where the cycle
// collector sees it: the context holds `on_data`, which holds the run.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kitbag/raw_queue.h"
#include "parsewell/pump_py.h"
#include "pyasync/coroutine.h"
#include "pyutil/export.h"
#include "tabulant/cell_text.h"
#include "tabulant/csv_file.h"
#include "tapewright/record_reader.h"
#include "tapewright/recorded_streams.h"

namespace corvix::tabulant::py {

namespace nb = nanobind;
using pyasync::Coroutine;

inline constexpr const char* kLogTag = "Tabulant";

struct CORVIX_EXPORT ConversionRun {
  ConversionRun();
  ~ConversionRun();
  ConversionRun(const ConversionRun&) = delete;
  ConversionRun& operator=(const ConversionRun&) = delete;

  // on_data: one parsed row per block, stamped with the time of the record read last; the
  // pump's native callback hands the blocks to onBlocks.
  void onData(nb::handle blocks);
  void onBlocks(parsewell::NativeDataCallback::Blocks blocks);
  void writeParsedRow(const BlockView& block);
  // on_error: the decoder's text as the warning "parse error: " + text.
  void onError(nb::handle message);

  // Python references, shown to the collector.
  nb::object binPath, csvPath;  // the texts the caller gave or the derived one
  nb::object contextClass, rawQueueClass;
  nb::object loop, feedTask, localBuf, ctx, rawQueueObject, parseTask;
  nb::object onDataMethod, onErrorMethod;

  // Native state.
  std::string binFile;  // as the file system sees it
  std::unique_ptr<tapewright::BinRecordReader> reader;
  bool opened = false;
  std::shared_ptr<kitbag::RawQueue> rawQueue;
  std::shared_ptr<parsewell::ParsedQueue> parsedQueue;  // localBuf's
  int64_t rawCapacity = 0;
  bool universalPump = false;
  CsvFile csv;
  TimeText time;
  std::string deviceMac;
  uint64_t lastTs = 0;
  int64_t rowsWritten = 0;
  std::vector<uint8_t> pending;  // the record the feed came back to the interpreter for
  uint64_t pendingOffset = 0;    // where that record, or a stream start it came back for, begins
  tapewright::StreamConfig streamConfig;  // which records load the configuration
  std::string timeText;          // the parsed rows' time text, of the time `timeTextOf`
  uint64_t timeTextOf = 0;
};

CORVIX_EXPORT ConversionRun& runOf(nb::handle run);

// tabulant(bin_path, csv_path=None): the path of the CSV file written.
CORVIX_EXPORT nb::object tabulant(nb::handle binPath, nb::handle csvPath);

// The row builders for Python callers.
CORVIX_EXPORT nb::str tsStr(nb::handle tsMs);
CORVIX_EXPORT nb::str commandName(nb::handle value);
CORVIX_EXPORT nb::str responseCodeName(nb::handle value);
CORVIX_EXPORT nb::list cmdRow(nb::handle recordType, nb::handle tsMs, nb::handle mac, nb::handle payload);
CORVIX_EXPORT nb::list parsedRow(nb::handle tsMs, nb::handle sigframe);

}  // namespace corvix::tabulant::py
