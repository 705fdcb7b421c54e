// Line format, level names and the path helpers of the logging facility.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "scrivlet/line_formatter.h"
#include "scrivlet/log_paths.h"
#include "scrivlet/log_record.h"

namespace {

class ScrivletLineFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TZ, or its absence, is kept so that TearDown can put it back.
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // With TZ set to UTC and tzset called, the formatted times match the expected text whatever
    // the machine's zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  // Formats one record of the "corvix" logger created at ns nanoseconds since the epoch, adding
  // exception text only when exc is given.
  static std::string line(int level, std::string message, int64_t ns, const char* exc = nullptr) {
    corvix::LogRecord record;
    record.loggerName = corvix::internLoggerName("corvix");
    record.level = level;
    record.createdNs = ns;
    record.message = std::move(message);
    if (exc) {
      record.hasException = true;
      record.exceptionText = exc;
    }
    corvix::LineFormatter formatter;
    std::string out;
    formatter.append(record, out);
    return out;
  }

 private:
  std::optional<std::string> saved_;
};

// Seconds since the epoch; the tests add nanoseconds to kSecond * 1000000000.
constexpr int64_t kSecond = 1700000000;  // 2023-11-14 22:13:20 UTC

TEST_F(ScrivletLineFormat, MillisecondsAreTruncatedToThreeDigits) {
  // 7,400,000 ns is 7.4 ms and prints as .007.
  EXPECT_EQ(line(corvix::kLevelInfo, "[App] hi", kSecond * 1000000000 + 7'400'000),
            "2023-11-14 22:13:20.007 [INFO] [corvix] [App] hi\n");
  // 999,900,000 ns prints as .999, because truncation never carries into the next second.
  EXPECT_EQ(line(corvix::kLevelWarning, "[App] hi", kSecond * 1000000000 + 999'900'000),
            "2023-11-14 22:13:20.999 [WARNING] [corvix] [App] hi\n");
  EXPECT_EQ(line(corvix::kLevelError, "x", kSecond * 1000000000), "2023-11-14 22:13:20.000 [ERROR] [corvix] x\n");
}

TEST_F(ScrivletLineFormat, LevelNames) {
  const int64_t t = kSecond * 1000000000;
  EXPECT_NE(line(corvix::kLevelData, "m", t).find(" [DATA] "), std::string::npos);
  EXPECT_NE(line(corvix::kLevelDebug, "m", t).find(" [DEBUG] "), std::string::npos);
  // A level without a name prints as "Level" followed by its number.
  EXPECT_NE(line(25, "m", t).find(" [Level 25] "), std::string::npos);
}

TEST_F(ScrivletLineFormat, LineEndsInsideMessageAndExceptionText) {
  const int64_t t = kSecond * 1000000000;
  // A newline inside the message is written as it is, with no prefix on the next line, and one
  // newline ends the record.
  EXPECT_EQ(line(corvix::kLevelInfo, "[T] a\nb", t), "2023-11-14 22:13:20.000 [INFO] [corvix] [T] a\nb\n");
  EXPECT_EQ(line(corvix::kLevelError, "[T] ", t, "Traceback\nValueError: x"),
            "2023-11-14 22:13:20.000 [ERROR] [corvix] [T] \nTraceback\nValueError: x\n");
  // As the interpreter's formatter: no blank line when the message already ends one.
  EXPECT_EQ(line(corvix::kLevelError, "[T] m\n", t, "E"), "2023-11-14 22:13:20.000 [ERROR] [corvix] [T] m\nE\n");
}

TEST(ScrivletPaths, NormaliseAsTheInterpreter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},       {"/", "/"},           {"//", "//"},       {"///", "/"},
               {"a/b/", "a/b"}, {"a/./b/../c", "a/c"}, {"../a", "../a"}, {"/../a", "/a"},
               {"a/../..", ".."}, {"//x/y", "//x/y"}};
  for (const auto& c : cases) EXPECT_EQ(corvix::logpaths::normalise(c.in), c.out) << c.in;
  EXPECT_EQ(corvix::logpaths::join("/d", "f"), "/d/f");
  EXPECT_EQ(corvix::logpaths::join("/d/", "f"), "/d/f");
  // An empty directory leaves the name alone.
  EXPECT_EQ(corvix::logpaths::join("", "f"), "f");
  EXPECT_EQ(corvix::logpaths::directoryPart("/a/b/c.txt"), "/a/b");
  // A bare file name has an empty directory part, while a file at the root keeps "/".
  EXPECT_EQ(corvix::logpaths::directoryPart("c.txt"), "");
  EXPECT_EQ(corvix::logpaths::directoryPart("/c.txt"), "/");
  EXPECT_EQ(corvix::logpaths::absolute("/x/../y"), "/y");
}

TEST(ScrivletPaths, OutsideTextStaysOneFileNameInItsDirectory) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"OYM-8CH Armband", "OYM-8CH Armband"},
      {"AABBCCDDEEFF", "AABBCCDDEEFF"},
      {"../../etc/passwd", "______etc_passwd"},
      {"..", "__"},
      {".hidden", "_hidden"},
      {"a..b", "a__b"},
      {"v1.2", "v1.2"},
      {"C:\\Windows\\x", "C__Windows_x"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\there\nline", "tab_here_line"},
      {"<>:\"|?*", "_______"},
  };
  // Slashes, backslashes, colons, control bytes, NUL and the characters of the last case become
  // "_". A dot is replaced when it leads or sits next to another dot, so "../../etc/passwd" turns
  // its first six bytes into underscores while "v1.2" keeps its dot.
  for (const auto& c : cases) EXPECT_EQ(corvix::logpaths::safeFileNamePart(c.in), c.out) << c.in;
  // Capped at 64 bytes, never inside a UTF-8 character ("é" is two bytes).
  std::string longName(63, 'x');
  // 63 bytes plus the two-byte character make 65, over the cap, so the cut comes before the
  // character and leaves 63.
  longName += "\xc3\xa9tail";
  EXPECT_EQ(corvix::logpaths::safeFileNamePart(longName), std::string(63, 'x'));
  // Plain one-byte characters are cut at exactly 64.
  EXPECT_EQ(corvix::logpaths::safeFileNamePart(std::string(100, 'y')).size(), 64u);
}

TEST(ScrivletPaths, MacNormalisation) {
  EXPECT_EQ(corvix::logpaths::normaliseMac("aa:bb:cc:dd:ee:ff"), "AABBCCDDEEFF");
  // Colons and dashes are dropped and letters upper-cased.
  EXPECT_EQ(corvix::logpaths::normaliseMac("AA-BB-CC-DD-EE-FF"), "AABBCCDDEEFF");
  // Other punctuation, such as "." and "_", stays.
  EXPECT_EQ(corvix::logpaths::normaliseMac("a.b_c"), "A.B_C");
  // Text made only of separators normalises to empty.
  EXPECT_EQ(corvix::logpaths::normaliseMac(":-:"), "");
  EXPECT_EQ(corvix::logpaths::timestamp().size(), 15u);
}

}  // namespace
