// Device answers and record data over any bytes: the answer parser and every record
// decoder read only the input, and a record that decodes encodes back to its own bytes
// (the parts its write form carries). The unit converters take the same bytes as packed
// readings: a table exactly when the bytes make whole rows, of the rows they make.
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "armvale/converters.h"
#include "armvale/protocol.h"
#include "armvale/records.h"

namespace av = corvix::armvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  av::Answer answer;
  const av::AnswerProblem problem = av::parseAnswer(input, answer);
  if (size > 2 && (answer.data.data() != data + 2 || answer.data.size() != size - 2)) std::abort();
  if (size <= 2 && !answer.data.empty()) std::abort();
  if ((problem == av::AnswerProblem::None) != (av::responseCodeName(answer.code) && av::commandName(answer.command)))
    std::abort();

  // The answer's data as each record's bytes, and the commands' readings of it.
  for (size_t k = 0; k < av::kRecordKindCount; ++k) {
    const av::RecordCodec& codec = av::recordCodec(static_cast<av::RecordKind>(k));
    const auto fields = av::decodeRecord(codec, answer.data);
    if (!fields) continue;
    const std::vector<uint8_t> encoded = av::encodeRecord(codec, *fields);
    const size_t written = av::layoutSize(codec.write);
    if (encoded.size() != written || answer.data.size() < written) std::abort();
    // The PPG form's last byte is written 0 whatever was read there.
    const size_t compared = codec.readAcceptsLonger ? written - 1 : written;
    if (std::memcmp(encoded.data(), answer.data.data(), compared) != 0) std::abort();
  }
  av::imuCapability(answer.data);
  av::hardwareRevisionText(answer.data);
  av::bigEndianValue(answer.data);
  av::littleEndianValue(answer.data);

  for (int c = 0; c <= static_cast<int>(av::Conversion::EmgGesture); ++c) {
    const auto conversion = static_cast<av::Conversion>(c);
    av::ConvertedTable table;
    std::string problem;
    const bool converted = av::convertReadings(conversion, input, table, problem);
    const size_t element = conversion == av::Conversion::EmgGesture ? 2 : 4;
    const size_t width = conversion == av::Conversion::Quaternion       ? 4
                         : conversion == av::Conversion::RotationMatrix ? 9
                         : conversion == av::Conversion::EmgGesture     ? 6
                                                                        : 3;
    if (converted != (size % (element * width) == 0)) std::abort();
    if (!converted) continue;
    const size_t values = table.half ? table.halves.size() : table.singles.size();
    if (table.width != width || table.rows * width != values || values * element != size) std::abort();
  }
  return 0;
}
