// The converter's CSV layout and its rows.
//
// A file is UTF-8 text: a header row, then rows of exactly ten cells in the header's order,
// separated by commas, each row ended by CR LF. A cell is quoted only when it holds a comma,
// a double quote, CR or LF, a double quote inside it doubled (RFC 4180); nothing else is
// escaped, so texts from a recording (event names, the device's MAC) stand in their cells
// as they are.
//
// Row kinds ("type" cell): "cmd_send", "cmd_recv", "event", "raw" for the records of a
// recording, "parsed" for a decoded block. The appenders take the row's time text ready
// made, so that a time without text (TimeTextError) leaves the output untouched.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sigframe/block_view.h"

namespace corvix::tabulant {

inline constexpr std::array<std::string_view, 10> kCsvHeader = {
    "timestamp", "mac", "type", "raw_hex", "kindtag", "sample_rate", "channel_count", "lost_count", "samples_info",
    "first_sample"};
inline constexpr std::string_view kRowEnd = "\r\n";

// The cell, quoted when it must be.
void appendCell(std::string& out, std::string_view cell);

// The header row.
void appendHeaderRow(std::string& out);

// The description ("kindtag" cell) of a command record: for a request (`sent`), the name of
// byte 0's command code; for a response, byte 1's command name, ":" and byte 0's response
// code name; empty when the payload is too short for it.
void appendCommandDescription(std::string& out, bool sent, std::span<const uint8_t> payload);

// Kinds of the rows a record gives.
enum class RecordRow { CommandSent, CommandReceived, Event, Raw };
std::string_view rowType(RecordRow row);

void appendRecordRow(std::string& out, std::string_view timeText, RecordRow row, std::string_view mac,
                     std::span<const uint8_t> payload);

// The name of a block's kind, or its integer text for a code no kind has.
void appendKindName(std::string& out, uint8_t kind);
// "[25, 25]": the sample count of each channel.
void appendSampleCounts(std::string& out, const BlockView& block);
// "data=...|raw=...|imp=...|sat=...|idx=...|ts=...|ch=...|lost=True": the first sample of the
// first channel that has one; nothing for a block without samples.
void appendFirstSample(std::string& out, const BlockView& block);

void appendParsedRow(std::string& out, std::string_view timeText, const BlockView& block);

}  // namespace corvix::tabulant
