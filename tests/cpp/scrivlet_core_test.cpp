// The facility's routing, start-up buffer, controller log and per-device logs, on a
// fresh facility per test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scrivlet/scrivlet_core.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads a file as lines without their line ends; a file that cannot be opened gives an empty
// vector, since the stream simply fails.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<date> <time> [LEVEL] [name] message" -> "LEVEL name message"
std::string shape(const std::string& line) {
  // The first " [" is the one before the level, because date and time hold no brackets; a line
  // without it, such as a continuation line of a multi-line message, is returned unchanged.
  const size_t level = line.find(" [");
  if (level == std::string::npos) return line;
  const size_t levelEnd = line.find("] [", level);
  const size_t nameEnd = line.find("] ", levelEnd + 3);
  // For "D T [INFO] [corvix] [App] hi" the level runs from level+2 to levelEnd giving "INFO", the
  // name from levelEnd+3 to nameEnd giving "corvix", and the rest from nameEnd+2 is "[App] hi", so
  // the result is "INFO corvix [App] hi".
  return line.substr(level + 2, levelEnd - level - 2) + " " + line.substr(levelEnd + 3, nameEnd - levelEnd - 3) +
         " " + line.substr(nameEnd + 2);
}

std::vector<std::string> shapes(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : readLines(path)) out.push_back(shape(line));
  return out;
}

class ScrivletFacility : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the directory keep concurrent runs and separate tests from
    // sharing files; anything left by an earlier run is removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("scrivlet-core-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The facility is destroyed first, so nothing of it outlives the directory its logs are in.
    core_.reset();
    fs::remove_all(dir_);
  }

  // Each call replaces any earlier facility. Logs go under dir_/logs, writers do not gather, and
  // the version source returns "9.9", which is why each opened log carries the "corvix version:
  // 9.9" banner line.
  corvix::ScrivletCore& make(corvix::ScrivletOptions options = {}) {
    options.logDirectory = (dir_ / "logs").string();
    options.writerGather = 0us;
    core_ = std::make_unique<corvix::ScrivletCore>(options);
    core_->setVersionSource([] { return std::string("9.9"); });
    core_->setDataSwitchPublisher(nullptr);
    return *core_;
  }
  // Files named here sit in dir_ itself, beside the logs subdirectory, not inside it.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::unique_ptr<corvix::ScrivletCore> core_;
};

TEST_F(ScrivletFacility, StartsBufferingWithNothingOpen) {
  auto& core = make();
  EXPECT_TRUE(core.debugEnabled);
  EXPECT_FALSE(core.dataLogEnabled);
  EXPECT_TRUE(core.fileOutputEnabled);
  EXPECT_FALSE(core.controllerLogPath());
  // Nothing is created on disk until a log is opened.
  EXPECT_FALSE(fs::exists(core.logDir()));
  core.emit(corvix::kLevelInfo, "App", "early", "");
  core.data("App", "data level is off");
  core.debugEnabled = false;
  core.debug("App", "debug is off");
  core.warning("App", "warning");
  // Of the five lines only "early" and "warning" are kept: data lines are off by default, and the
  // debug line comes after debug was turned off.
  EXPECT_EQ(core.startupBufferHandler()->buffer().size(), 2u);
}

TEST_F(ScrivletFacility, StartupBufferReplaysOldestFirstWithOverflowWarningWhenFull) {
  struct Case {
    int lines;
    bool warned;
    int firstKept;
  } cases[] = {{9, false, 0}, {10, true, 0}, {15, true, 5}};
  for (const auto& c : cases) {
    corvix::ScrivletOptions options;
    options.startupBufferCapacity = 10;
    auto& core = make(options);
    for (int i = 0; i < c.lines; ++i) core.emit(corvix::kLevelInfo, "App", std::to_string(i), "");
    const std::string log = path("ctl-" + std::to_string(c.lines) + ".txt");
    // Opening the controller log replays the buffer and then writes the banner.
    core.setDebugEnabled(true, log);
    // Stopping before the file is read makes sure every queued line has been written.
    core.stop();
    std::vector<std::string> expected;
    if (c.warned) expected.push_back("WARNING corvix SDK startup log buffer overflowed, earliest logs were dropped");
    for (int i = c.firstKept; i < c.lines; ++i) expected.push_back("INFO corvix [App] " + std::to_string(i));
    expected.push_back("INFO corvix corvix version: 9.9");
    EXPECT_EQ(shapes(log), expected) << c.lines << " lines";
  }
}

TEST_F(ScrivletFacility, FailedFirstOpenIsBufferedAndWrittenByTheNextOpen) {
  auto& core = make();
  { std::ofstream(path("file")) << "x"; }
  // A regular file used as a directory makes the open fail with "Not a directory".
  const std::string bad = path("file") + "/sub/ctl.txt";
  core.setDebugEnabled(true, bad);
  EXPECT_FALSE(core.controllerLogPath());
  EXPECT_FALSE(core.startupBufferReplayed());
  core.setDebugEnabled(true, path("ctl.txt"));
  core.stop();
  // The two lines are the buffered failure warning, replayed by this open, and the banner.
  auto lines = shapes(path("ctl.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING corvix Failed to create controller log file " + bad + ": [Errno 20] Not a directory: '" +
                          bad + "'");
  // A second open replays nothing and warns of nothing.
  core.emit(corvix::kLevelInfo, "App", "while closed", "");
  // This file is expected to hold the banner alone: neither the earlier lines nor the one emitted
  // after stop reach it.
  core.setDebugEnabled(true, path("ctl2.txt"));
  core.stop();
  EXPECT_EQ(shapes(path("ctl2.txt")), std::vector<std::string>{"INFO corvix corvix version: 9.9"});
}

TEST_F(ScrivletFacility, ALineWaitedForIsInTheControllerLogWhileOneIsOpen) {
  auto& core = make();
  // Each call gives a fresh deadline five seconds ahead.
  const auto bound = [] { return std::chrono::steady_clock::now() + 5s; };
  core.emit(corvix::kLevelError, "App", "before any log", "");
  EXPECT_FALSE(core.awaitCommonWritten(bound()));  // kept for the first log
  core.setDebugEnabled(true, path("ctl.txt"));
  for (int i = 0; i < 3; ++i) core.emit(corvix::kLevelError, "App", "line " + std::to_string(i), "");
  // With a log open, the wait succeeds once the three lines are in the file.
  EXPECT_TRUE(core.awaitCommonWritten(bound()));
  const std::vector<std::string> lines = shapes(path("ctl.txt"));
  // The replayed "before any log" line and the banner come ahead of these, so only the last three
  // lines are compared.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"ERROR corvix [App] line 0", "ERROR corvix [App] line 1",
                                      "ERROR corvix [App] line 2"}));
  core.closeCommonLog();
  core.emit(corvix::kLevelError, "App", "after the close", "");
  EXPECT_FALSE(core.awaitCommonWritten(bound()));  // kept for the next log
}

TEST_F(ScrivletFacility, RoutingFollowsTheRegistryRecord) {
  auto& core = make();
  core.setDebugEnabled(true, path("ctl.txt"));
  // Routing needs the exact registered string: "aa:bb" below counts as unregistered.
  core.registerProfile("AA:BB");
  core.emit(corvix::kLevelInfo, "T", "no mac", "");
  core.emit(corvix::kLevelInfo, "T", "unregistered", "CC:DD");
  core.emit(corvix::kLevelInfo, "T", "other spelling", "aa:bb");
  // A registered device with no log open sends its line to the controller log and also keeps it in
  // the device buffer. The open below then replays that line into dev.txt ahead of the banner.
  core.emit(corvix::kLevelWarning, "T", "closed", "AA:BB");
  ASSERT_TRUE(core.enableProfileLog("AA:BB", path("dev.txt")));
  // Once the device log is open, its lines go there only and not to the controller log.
  core.emit(corvix::kLevelError, "T", "open", "AA:BB");
  // Controller lines use the corvix_controller logger and stay out of the device log, even though
  // they name the device.
  core.controller("T", "controller names AA:BB");
  core.disableProfileLog("AA:BB");
  core.emit(corvix::kLevelInfo, "T", "closed again", "AA:BB");
  core.stop();
  EXPECT_EQ(shapes(path("ctl.txt")),
            (std::vector<std::string>{"INFO corvix corvix version: 9.9", "INFO corvix [T] no mac",
                                      "INFO corvix [T] unregistered", "INFO corvix [T] other spelling",
                                      "WARNING corvix [T] closed", "INFO corvix_controller [T] controller names AA:BB",
                                      "INFO corvix [T] closed again"}));
  EXPECT_EQ(shapes(path("dev.txt")),
            (std::vector<std::string>{"WARNING corvix.profile.AA:BB [T] closed",
                                      "INFO corvix.profile.AA:BB corvix version: 9.9",
                                      "ERROR corvix.profile.AA:BB [T] open"}));
  // The line after the close went to the controller log and was also kept for a later open.
  EXPECT_EQ(core.findProfile("AA:BB")->buffer.size(), 1u);  // "closed again"
}

TEST_F(ScrivletFacility, DeviceOpenReplaysTheNewestBufferedLinesThenTheBanner) {
  corvix::ScrivletOptions options;
  options.profileBufferCapacity = 20;
  auto& core = make(options);
  core.registerProfile("M");
  // With a capacity of 20, the 25 lines leave 5 to 24 buffered.
  for (int i = 0; i < 25; ++i) core.emit(corvix::kLevelInfo, "T", std::to_string(i), "M");
  { std::ofstream(path("file")) << "x"; }
  EXPECT_FALSE(core.enableProfileLog("M", path("file") + "/dev.txt"));  // fails: buffer kept
  EXPECT_EQ(core.findProfile("M")->buffer.size(), 20u);
  // On success the opened path is returned.
  ASSERT_EQ(core.enableProfileLog("M", path("dev.txt")), path("dev.txt"));
  core.stop();
  auto lines = shapes(path("dev.txt"));
  // Twenty replayed lines, oldest first, then the banner.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.front(), "INFO corvix.profile.M [T] 5");
  EXPECT_EQ(lines[19], "INFO corvix.profile.M [T] 24");
  EXPECT_EQ(lines.back(), "INFO corvix.profile.M corvix version: 9.9");
}

TEST_F(ScrivletFacility, ClosingADeviceLogWhileOthersLogLosesNoLine) {
  // A bounded number of lines, and room for all of them, so that only the closes could
  // lose one: a full queue drops lines by design.
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 20000;
  corvix::ScrivletOptions options;
  options.profileBufferCapacity = kThreads * kLinesPerThread;
  options.queueCapacity = kThreads * kLinesPerThread;
  auto& core = make(options);
  core.registerProfile("M");
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i)
        core.emit(corvix::kLevelInfo, "T", std::to_string(t) + ":" + std::to_string(i), "M");
      running.fetch_sub(1);
    });
  // There are at least ten open-close rounds, and more until every logger has finished, cycling
  // over three file names.
  for (int round = 0; round < 10 || running.load() > 0; ++round) {
    core.enableProfileLog("M", path("dev-" + std::to_string(round % 3) + ".txt"));
    std::this_thread::sleep_for(1ms);
    core.disableProfileLog("M");
  }
  for (auto& l : loggers) l.join();
  // The last open replays whatever was buffered after the final close.
  core.enableProfileLog("M", path("dev-last.txt"));
  core.stop();
  std::map<std::string, int> seen;
  // Only dir_ itself is walked, where the device files were put. Each "[T] " line is counted in
  // every file it appears in.
  for (const auto& entry : fs::directory_iterator(dir_))
    for (const auto& line : shapes(entry.path().string()))
      if (line.find("[T] ") != std::string::npos) ++seen[line];
  // All 80000 distinct lines appear, and the loop below checks that each appears once, so no line
  // was lost or written twice across the closes.
  EXPECT_EQ(static_cast<int>(seen.size()), kThreads * kLinesPerThread);
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

TEST_F(ScrivletFacility, ExternalLinesGoToTheFirstRegisteredDeviceTheyName) {
  auto& core = make();
  // Registration order decides which device gets a line that names several.
  core.registerProfile("AA:BB:CC:DD:EE:FF");
  core.registerProfile("11:22:33:44:55:66");
  core.registerProfile(":-:");
  // Both device logs are opened before any line is routed, so each starts with its banner.
  core.enableProfileLog("AA:BB:CC:DD:EE:FF", path("a.txt"));
  core.enableProfileLog("11:22:33:44:55:66", path("b.txt"));
  core.setDebugEnabled(true, path("ctl.txt"));
  // The text names the device in another spelling, with dashes and lower case, and still reaches
  // a.txt with its level kept as DEBUG.
  core.routeExternal("bumble", "conn to aa-bb-cc-dd-ee-ff up", corvix::kLevelDebug);
  // This line names the second device first, yet it goes to the first registered one, a.txt.
  core.routeExternal("bleak", "11:22:33:44:55:66 then AABBCCDDEEFF", corvix::kLevelWarning);
  // ":-:" was registered, but it normalises to an empty name and matches nothing, so the line goes
  // to the controller log.
  core.routeExternal("bleak", "nobody :-:", corvix::kLevelInfo);
  core.stop();
  EXPECT_EQ(shapes(path("a.txt")).back(), "WARNING corvix.profile.AA:BB:CC:DD:EE:FF [bleak] 11:22:33:44:55:66 then AABBCCDDEEFF");
  EXPECT_EQ(shapes(path("a.txt"))[1], "DEBUG corvix.profile.AA:BB:CC:DD:EE:FF [bumble] conn to aa-bb-cc-dd-ee-ff up");
  // b.txt holds its banner alone.
  EXPECT_EQ(shapes(path("b.txt")).size(), 1u);
  EXPECT_EQ(shapes(path("ctl.txt")).back(), "INFO corvix [bleak] nobody :-:");
}

TEST_F(ScrivletFacility, DefaultNamesStayInsideTheLogDirectory) {
  auto& core = make();
  const std::string dir = core.logDir();
  // The prefixes try parent traversal, an absolute path, a backslash and colon, a bare ".." and an
  // empty prefix.
  for (const char* prefix : {"../../evil", "/abs/name", "a\\b:c", "..", ""}) {
    for (const std::string& made : {core.defaultProfileLogPath(prefix), core.defaultBinPath(prefix)}) {
      // Every made path sits directly in the log directory and holds no "..".
      EXPECT_EQ(fs::path(made).parent_path().string(), dir) << made;
      EXPECT_EQ(made.find(".."), std::string::npos) << made;
    }
  }
  const std::string bin = core.defaultBinPath("Dev");
  EXPECT_EQ(fs::path(bin).filename().string().substr(0, 9), "Dev_data_");
  // An empty prefix gives "log_", a 15-character timestamp and a four-character ending.
  EXPECT_EQ(fs::path(core.defaultProfileLogPath("")).filename().string().size(), std::string("log_").size() + 15 + 4);
}

TEST_F(ScrivletFacility, AStalledWriterEndsTheReplayAndTheOpenStillCompletes) {
  corvix::ScrivletOptions options;
  // A queue of four and a 50 ms replay wait let the replay give up quickly when the writer stalls.
  options.queueCapacity = 4;
  options.replayWait = 50ms;
  auto& core = make(options);
  const std::string fifo = path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end without blocking means the later write-only open of the FIFO finds a
  // reader, so POSIX does not block that open.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string big(4096, 'x');
  // 100 lines of 4 KiB, about 400 KB in all, are more than a pipe holds, so the writer blocks
  // while nobody reads.
  for (int i = 0; i < 100; ++i) core.emit(corvix::kLevelInfo, "T", big, "");
  const auto start = std::chrono::steady_clock::now();
  core.setDebugEnabled(true, fifo);
  // The open returns well within five seconds even though the replay could not finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(core.controllerLogPath(), fifo);
  std::thread drain([&] {
    char buffer[65536];
    // Clearing the flags turns blocking back on, so each read waits for data and returns 0 only at
    // the end of the pipe.
    fcntl(reader, F_SETFL, 0);
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
  });
  core.stop();  // closes the writing end: the drain then sees the end of the pipe
  drain.join();
  ::close(reader);
}

}  // namespace
