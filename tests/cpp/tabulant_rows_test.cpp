/*
 * Checks the helpers that turn numbers, bytes, times and decoded blocks into CSV cells and rows,
 * and the file that writes them. Floats print as the shortest text that reads back to the same
 * double, with ".0" on whole values and exponents from 1e16 up and below 1e-4. Times print in
 * local time, rounded to the microsecond half to even. Rows quote only cells that need it. The
 * fixture forces TZ to UTC around each time test so the expected strings hold on any machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tabulant/cell_text.h"
#include "tabulant/csv_file.h"
#include "tabulant/csv_rows.h"

namespace tb = corvix::tabulant;

namespace {

std::string floatText(double value) {
  std::string out;
  tb::appendFloat(out, value);
  return out;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class TabulantLocalUtc : public ::testing::Test {
 protected:
  // The old TZ, if any, is saved before UTC is forced. tzset makes the C library reread TZ, so
  // local-time conversion sees the change at once.
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    saved_ = zone ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Restoring or unsetting TZ keeps UTC from leaking into later tests in the same process.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(TabulantCellText, FloatsReadAsTheirRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {500.0, "500.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.10000000149011612, "0.10000000149011612"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {9999999999999998.0, "9999999999999998.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(floatText(value), text) << text;
}

// Hex is two lowercase digits per byte. A missing code name falls back to "0x" plus at least two
// lowercase hex digits, and a negative code prints as "0x-" and its magnitude. The smallest int64
// prints without overflow.
TEST(TabulantCellText, HexCodeNamesAndIntegers) {
  std::string out;
  tb::appendHex(out, bytes("\x4f\x01\xff"));
  EXPECT_EQ(out, "4f01ff");
  out.clear();
  tb::appendCodeName(out, nullptr, 0x0b);
  out += ' ';
  tb::appendCodeName(out, nullptr, 0x1ab);
  out += ' ';
  tb::appendCodeName(out, nullptr, -1);
  out += ' ';
  tb::appendCodeName(out, "SUCCESS", 0);
  EXPECT_EQ(out, "0x0b 0x1ab 0x-1 SUCCESS");
  out.clear();
  tb::appendInteger(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
}

TEST_F(TabulantLocalUtc, TimesRoundToTheMicrosecondHalfToEven) {
  tb::TimeText time;
  // Seconds are rounded to whole microseconds before the split, so 0.9999996 carries into the next
  // second. A zero fraction prints nothing after the seconds, otherwise six digits. A negative
  // value borrows from the previous second.
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "2023-11-14T22:13:20"},
      {1700000000.123, "2023-11-14T22:13:20.123000"},
      {1700000000.001, "2023-11-14T22:13:20.001000"},
      {0.0000005, "1970-01-01T00:00:00"},           // half a microsecond: to even, 0
      {0.0000015, "1970-01-01T00:00:00.000002"},    // to even, 2
      {0.9999996, "1970-01-01T00:00:01"},           // rounds into the next second
      {-0.25, "1969-12-31T23:59:59.750000"},
      {0.0, "1970-01-01T00:00:00"},
  };
  for (const auto& [seconds, text] : cases) {
    std::string out;
    time.append(out, seconds);
    EXPECT_EQ(out, text) << seconds;
  }
  // Values beyond year 9999, or NaN, throw TimeTextError, and the empty result afterwards shows a
  // failed call appends nothing.
  std::string out;
  EXPECT_THROW(time.append(out, 1e300), tb::TimeTextError);
  EXPECT_THROW(time.append(out, 253402300800.0), tb::TimeTextError);  // year 10000
  EXPECT_THROW(time.append(out, std::nan("")), tb::TimeTextError);
  EXPECT_EQ(out, "");
}

TEST_F(TabulantLocalUtc, RecordRowsQuoteOnlyWhatMust) {
  std::string out;
  tb::appendHeaderRow(out);
  EXPECT_EQ(out, "timestamp,mac,type,raw_hex,kindtag,sample_rate,channel_count,lost_count,samples_info,first_sample\r\n");
  out.clear();
  // Only cells with a comma, a quote or a line break are quoted, and inner quotes are doubled, so
  // the CRLF stays inside the quoted text cell. raw_hex never needs quotes, and the five block
  // columns stay empty for non-parsed rows.
  tb::appendRecordRow(out, "T", tb::RecordRow::Event, "A,B", bytes("say \"hi\"\r\n"));
  EXPECT_EQ(out, "T,\"A,B\",event,73617920226869220d0a,\"say \"\"hi\"\"\r\n\",,,,,\r\n");
  out.clear();
  tb::appendRecordRow(out, "T", tb::RecordRow::CommandReceived, "M", bytes(std::string_view("\x00\x08\x55", 3)));
  tb::appendRecordRow(out, "T", tb::RecordRow::CommandSent, "M", {});
  tb::appendRecordRow(out, "T", tb::RecordRow::Raw, "", bytes("\x10"));
  tb::appendRecordRow(out, "T", tb::RecordRow::Event, "", bytes("a\xff" "b"));
  // A received command's bytes also yield a name:status cell, while a sent one with no bytes
  // leaves both cells empty. A byte that is not valid UTF-8 becomes U+FFFD in the text cell but
  // stays exact in the hex.
  EXPECT_EQ(out,
            "T,M,cmd_recv,000855,GET_BATTERY_LEVEL:SUCCESS,,,,,\r\n"
            "T,M,cmd_send,,,,,,,\r\n"
            "T,,raw,10,,,,,,\r\n"
            "T,,event,61ff62,a\xEF\xBF\xBD" "b,,,,,\r\n");
}

TEST(TabulantRows, ParsedRowsSummariseTheBlock) {
  corvix::SigframeData block;
  block.deviceMac = "AA:BB";
  block.kindTag = 16;
  block.sampleRate = 3.0;
  block.channelCount = 2;
  block.lostPackageCount = 1;
  for (int ch = 0; ch < 2; ++ch) block.channelSamples.channels.push_back(std::make_shared<corvix::SampleChannel>());
  corvix::SampleValue sample;
  sample.data = 0.5;
  sample.rawData = -3;
  sample.sampleIndex = 1;
  sample.channelIndex = 1;
  sample.isLost = true;
  block.channelSamples.channels[1]->push(sample);
  std::string out;
  // Channel 0 is empty, so first_sample describes the sample from channel 1, with impedance and
  // saturation left at 0.0. samples_info holds one value per channel and is quoted for its comma.
  // Kindtag 16 prints as a name.
  tb::appendParsedRow(out, "T", corvix::BlockView(block));
  EXPECT_EQ(out, "T,AA:BB,parsed,,NTF_EEG,3.0,2,1,\"[0, 1]\",data=0.5|raw=-3|imp=0.0|sat=0.0|idx=1|ts=333|ch=1|lost=True\r\n");
  block.channelSamples.channels.clear();
  block.deviceMac.reset();
  block.kindTag = 99;
  block.sampleRate = 0.0;
  out.clear();
  // With no channels and no MAC, mac, first_sample and the list contents are empty, and a kindtag
  // with no name prints as its number.
  tb::appendParsedRow(out, "T", corvix::BlockView(block));
  EXPECT_EQ(out, "T,,parsed,,99,0.0,2,1,[],\r\n");
}

TEST(TabulantCsvFile, AFailedWriteIsNeverForgotten) {
  // /dev/full opens but fails every write. flush throws, and close still throws after that, so a
  // failed write is reported rather than dropped. Creating in a missing directory throws at once.
  tb::CsvFile file = tb::CsvFile::create("/dev/full");
  file.rows() = "row\r\n";
  EXPECT_THROW(file.flush(), std::system_error);
  file.rows() = "more\r\n";
  EXPECT_THROW(file.close(), std::system_error);
  EXPECT_THROW(tb::CsvFile::create("/nonexistent/dir/x.csv"), std::system_error);
}
