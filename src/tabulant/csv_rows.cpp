#include "tabulant/csv_rows.h"

#include <charconv>
#include <cmath>

#include "armvale/protocol.h"
#include "tabulant/cell_text.h"
#include "tapewright/config_codec.h"

namespace corvix::tabulant {

namespace {

bool needsQuotes(std::string_view cell) {
  for (char c : cell)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

// Cells that hold none of the quoted characters by construction (times, numbers, hex, names).
void appendPlain(std::string& out, std::string_view cell) {
  out += cell;
  out += ',';
}

void appendEmptyCells(std::string& out, int count) { out.append(static_cast<size_t>(count), ','); }

void endRow(std::string& out) {
  out.pop_back();  // the comma after the last cell
  out += kRowEnd;
}

// The cell of a text made in `scratch`, quoted when it must be.
void appendMade(std::string& out, std::string& scratch) {
  appendCell(out, scratch);
  out += ',';
  scratch.clear();
}

// The offset of a sample from its stream's start in whole milliseconds, as int() cuts the
// double; 0 unless the rate is above zero.
void appendOffsetMs(std::string& out, double sampleIndex, double rate) {
  if (!(rate > 0)) {
    out += '0';
    return;
  }
  const double ms = std::trunc(sampleIndex * 1000.0 / rate);
  if (std::fabs(ms) < 9.2e18) {
    appendInteger(out, static_cast<int64_t>(ms));
    return;
  }
  if (std::isinf(ms)) throw std::overflow_error("cannot convert float infinity to integer");
  char text[400];  // a whole double beyond 64 bits, all of its digits
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 0);
  out.append(text, static_cast<size_t>(written.ptr - text));
}

}  // namespace

void appendCell(std::string& out, std::string_view cell) {
  if (!needsQuotes(cell)) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendHeaderRow(std::string& out) {
  for (std::string_view name : kCsvHeader) appendPlain(out, name);
  endRow(out);
}

void appendCommandDescription(std::string& out, bool sent, std::span<const uint8_t> payload) {
  if (sent) {
    if (!payload.empty()) appendCodeName(out, armvale::commandName(payload[0]), payload[0]);
    return;
  }
  if (payload.size() < 2) return;
  appendCodeName(out, armvale::commandName(payload[1]), payload[1]);
  out += ':';
  appendCodeName(out, armvale::responseCodeName(payload[0]), payload[0]);
}

std::string_view rowType(RecordRow row) {
  switch (row) {
    case RecordRow::CommandSent: return "cmd_send";
    case RecordRow::CommandReceived: return "cmd_recv";
    case RecordRow::Event: return "event";
    case RecordRow::Raw: return "raw";
  }
  return {};
}

void appendRecordRow(std::string& out, std::string_view timeText, RecordRow row, std::string_view mac,
                     std::span<const uint8_t> payload) {
  appendPlain(out, timeText);
  appendCell(out, mac);
  out += ',';
  appendPlain(out, rowType(row));
  appendHex(out, payload);
  out += ',';
  switch (row) {
    case RecordRow::CommandSent:
    case RecordRow::CommandReceived:
      appendCommandDescription(out, row == RecordRow::CommandSent, payload);  // names and hex: never quoted
      out += ',';
      break;
    case RecordRow::Event: {
      // Each maximal ill-formed subpart becomes one U+FFFD, as the interpreter's "replace" does.
      std::string text =
          tapewright::decodeUtf8Lossy({reinterpret_cast<const char*>(payload.data()), payload.size()});
      appendMade(out, text);
      break;
    }
    case RecordRow::Raw:
      out += ',';
      break;
  }
  appendEmptyCells(out, 5);
  endRow(out);
}

void appendKindName(std::string& out, uint8_t kind) {
  if (const char* name = kindtagName(kind))
    out += name;
  else
    appendInteger(out, kind);
}

void appendSampleCounts(std::string& out, const BlockView& block) {
  out += '[';
  for (size_t c = 0; c < block.listCount(); ++c) {
    if (c > 0) out += ", ";
    appendInteger(out, static_cast<int64_t>(block.listSize(c)));
  }
  out += ']';
}

void appendFirstSample(std::string& out, const BlockView& block) {
  for (size_t c = 0; c < block.listCount(); ++c) {
    if (block.listSize(c) == 0) continue;
    const SampleValue& sample = block.sample(c, 0);
    out += "data=";
    appendFloat(out, sample.data);
    out += "|raw=";
    appendInteger(out, sample.rawData);
    out += "|imp=";
    appendFloat(out, sample.impedance);
    out += "|sat=";
    appendFloat(out, sample.saturation);
    out += "|idx=";
    appendInteger(out, sample.sampleIndex);
    out += "|ts=";
    appendOffsetMs(out, sample.sampleIndex, block.sampleRate);
    out += "|ch=";
    appendInteger(out, sample.channelIndex);
    out += "|lost=";
    out += sample.isLost ? "True" : "False";
    return;
  }
}

void appendParsedRow(std::string& out, std::string_view timeText, const BlockView& block) {
  const size_t start = out.size();
  try {
    appendPlain(out, timeText);
    appendCell(out, block.deviceMac);
    out += ',';
    appendPlain(out, "parsed");
    out += ',';  // raw_hex
    appendKindName(out, block.kindTag);
    out += ',';
    appendFloat(out, block.sampleRate);
    out += ',';
    appendInteger(out, block.channelCount);
    out += ',';
    appendInteger(out, block.lostPackageCount);
    out += ',';
    // The counts hold a comma, so are quoted, once there are two of them; no quote ever.
    const bool quoted = block.listCount() > 1;
    if (quoted) out += '"';
    appendSampleCounts(out, block);
    if (quoted) out += '"';
    out += ',';
    appendFirstSample(out, block);  // holds none of the quoted characters
    out += kRowEnd;
  } catch (...) {
    out.resize(start);  // no half row
    throw;
  }
}

}  // namespace corvix::tabulant
