// Replay of a recording through the worker's decoder, as if its device streamed, and the
// control of a running replay. The controller keeps no replay state: the worker holds
// the replay, the device object its transfer flag and the count of data messages taken in.
//
// The device object is marked transferring for the replay, since it hands data to its
// callback only then, and keeps the mark until the data messages the worker reports as
// published have reached it: they travel on the data queue, which the host reads after
// the reply. The call then returns once its data have been through the data callback, so
// an application that ends after it has had them all.
//
// A replay answers with its device object only when every data block the worker reported
// has been through the data callback; otherwise None, with an ERROR line that says why,
// written to the logs before it returns. A terminate meanwhile ends the replay: what its
// data pool still held may be dropped, and the host it ends dispatches nothing more. That
// the replay was cut is its own record, taken as it began, not the controller's flag: a
// call on another thread may have reopened the kit since. The terminate waits for the
// replay's answer before it closes the logs.
#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "fleetdesk/fleetdesk_py.h"
#include "probeline/probeline_py.h"
#include "pyutil/call_py.h"
#include "pyutil/convert.h"
#include "scrivlet/scrivlet_py.h"

namespace corvix::fleetdesk {

using namespace nb::literals;
using Hold = nb::call_guard<py::HoldThreadAtExit>;

namespace {

using py::truth;

constexpr double kRealtimeReplyFloorSeconds = 60.0;
constexpr double kRealtimeReplyMarginSeconds = 30.0;
constexpr double kFullSpeedReplySeconds = 600.0;
constexpr double kDataArrivalSeconds = 30.0;
constexpr double kDataPollSeconds = 0.05;
constexpr double kControlReplySeconds = 10.0;
// The most a replay waits for its answer's line to be written to the controller log.
constexpr double kLineOutSeconds = 2.0;

const char* boolText(bool value) { return value ? "True" : "False"; }

void requireSensorOrNone(nb::handle sensor) {
  if (sensor.is_none()) return;
  const int is = PyObject_IsInstance(sensor.ptr(), probelineClass().ptr());
  if (is < 0) throw nb::python_error();
  if (is == 0) py::raiseArgumentType("sensor", "Probeline or None", sensor);
}

nb::object peerstubRecord(nb::handle name, nb::handle mac) {
  static nb::handle cls = nb::object(nb::module_::import_("sensor.peerstub").attr("BLEDevice")).release();
  return cls(name, mac, 0);
}

// The registered device object of the recording's MAC, made and registered when there is
// none; None (with its error line, after the line naming the recording's damage, if any)
// when the summary names no device.
nb::object recordingSensor(Fleetdesk& controller, nb::handle summary, nb::handle filePath,
                           const std::optional<std::string>& damage) {
  nb::object mac = summary.is_none() ? nb::none() : nb::object(summary.attr("get")("device_mac"));
  if (!truth(mac)) {
    if (damage) warningLine(*damage);
    errorLine(summary.is_none() ? "replayBinFile: no config record in " + py::text(filePath)
                                : std::string("replayBinFile: config record missing device_mac"));
    return nb::none();
  }
  nb::object name = summary.attr("get")("device_name");
  if (!truth(name)) name = nb::str("");
  RegistryLock hold(controller);
  nb::dict map = nb::borrow<nb::dict>(controller.probelines);
  if (!map.contains(mac))
    map[mac] = probelineClass()("device"_a = peerstubRecord(name, mac), "radiodock"_a = controller.radiodock);
  return map[mac];
}

double replyWait(nb::handle summary, bool realtime, std::optional<double> timeout) {
  if (timeout) return *timeout;
  if (!realtime) return kFullSpeedReplySeconds;
  double duration = 0.0;
  if (!summary.is_none()) {
    nb::object value = summary.attr("get")("replay_duration");
    if (!value.is_none()) duration = py::toDouble(value, "replay_duration");
  }
  return std::max(duration + kRealtimeReplyMarginSeconds, kRealtimeReplyFloorSeconds);
}

int64_t receivedCount(nb::handle sensor) {
  return py::toInt(sensor.attr("_received_sigframe_msgs"), "_received_sigframe_msgs");
}

// Whether the device object's worker host has been stopped: nothing it would hand on comes.
bool hostStopped(nb::handle sensor) {
  if (!nb::isinstance<probeline::Probeline>(sensor)) return false;
  nb::handle host = probeline::probelineOf(sensor).radiodock;
  return !host.is_none() && truth(host.attr("_should_exit"));
}

// How many of them had not arrived at the end: none once all have.
int64_t waitReplayDataArrived(nb::handle sensor, int64_t baseline, int64_t expected, double timeout) {
  const auto deadline = deadlineAfterSeconds(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (receivedCount(sensor) - baseline >= expected) return 0;
    if (hostStopped(sensor)) return std::max<int64_t>(expected - (receivedCount(sensor) - baseline), 0);
    py::InterpreterUnlocked unlocked;
    std::this_thread::sleep_for(waitOfSeconds(kDataPollSeconds));
  }
  const int64_t arrived = receivedCount(sensor) - baseline;
  warningLine("replayBinFile: replay published " + std::to_string(expected) + " data messages but only " +
              std::to_string(arrived) + " arrived within " + secondsText(timeout) + "s");
  return std::max<int64_t>(expected - arrived, 0);
}

// What arrived, through the data callback, at most `timeout` seconds, or until the host has
// stopped (terminate ended it, having handed on what it would): the data tasks are queued
// by the time they count as arrived. On the device's own data thread the rest can only
// follow once the calling callback has returned. What had not been through the callback at
// the end: none once all have.
probeline::DataDelivery::Mark waitReplayDataDelivered(nb::handle sensor, double timeout) {
  probeline::Probeline& p = probeline::probelineOf(sensor);
  if (probeline::onDataThreadOf(p)) {
    warningLine("replayBinFile called in a data callback of " + p.macText +
                ": its data reach the callback after this call has returned");
    return {};
  }
  const probeline::DataDelivery::Mark mark = p.delivery.mark();
  const auto deadline = deadlineAfterSeconds(timeout);
  for (;;) {
    const probeline::DataDelivery::Mark rest =
        probeline::awaitDataDelivered(p, mark, std::min(deadline, deadlineAfterSeconds(kDataPollSeconds)));
    if (rest.tasks == 0 || std::chrono::steady_clock::now() >= deadline || hostStopped(sensor)) return rest;
  }
}

// The lines written so far, the replay's answer among them, in the logs as it returns.
void linesOut() { scrivlet::commonLinesOut(deadlineAfterSeconds(kLineOutSeconds)); }

// A failure's ERROR line, in the logs as the call returns; None.
nb::object failed(const std::string& line) {
  errorLine(line);
  linesOut();
  return nb::none();
}

// Whether the device object sends through the controller's worker host, which alone
// reaches the worker the replay runs in; an error line saying why not when it does not.
bool hostReaches(const Fleetdesk& controller, nb::handle sensor) {
  const probeline::Probeline& p = probeline::probelineOf(sensor);
  if (p.radiodock.is(controller.radiodock)) return true;
  errorLine("replayBinFile: the device object of " + p.macText +
            (p.radiodock.is_none() ? " has no worker host" : " has a worker host other than the controller's") +
            ", so no request can reach the worker: replay into one the controller made (requireSensor, getSensor)");
  return false;
}

// The count of data messages a successful reply reports; 0 when it reports none.
int64_t publishedCount(nb::handle reply) {
  nb::object value = reply.attr("get")("published_data_msgs");
  if (value.is_none() || !PyLong_Check(value.ptr())) return 0;
  return py::toInt(value, "published_data_msgs");
}

nb::object replayBinFile(nb::handle self, nb::handle filePath, nb::handle given, nb::handle realtimeValue,
                         nb::handle timeout) {
  if (!PyUnicode_Check(filePath.ptr())) py::raiseArgumentType("file_path", "str", filePath);
  requireSensorOrNone(given);
  const bool realtime = truth(realtimeValue);
  std::optional<double> seconds;
  if (!timeout.is_none()) seconds = py::secondsInRange(timeout, "timeout");
  Fleetdesk& controller = fleetdeskOf(self);

  controllerLine("replayBinFile called: " + py::text(filePath) + " realtime=" + boolText(realtime));
  if (!namesRegularFile(filePath)) return failed("replayBinFile: file not found: " + py::text(filePath));
  // Refused: the line that says why is in the logs as the call returns.
  const auto refused = [] {
    linesOut();
    return nb::none();
  };
  if (!given.is_none() && !hostReaches(controller, given)) return refused();
  if (refusedOnHostThread(controller.radiodock, "replayBinFile", "no result", nullptr)) return refused();
  if (!ensureRadiodock(self, "replayBinFile")) return refused();
  const ReplayUnderWay underWay;
  // Damage in the recording is named by the worker, which reads it to its end, or here when
  // no request goes.
  std::optional<std::string> damage;
  nb::object summary = binFileInfo(filePath, &damage);
  const double wait = replyWait(summary, realtime, seconds);

  nb::object sensor = given.is_none() ? recordingSensor(controller, summary, filePath, damage) : nb::borrow(given);
  if (sensor.is_none()) return refused();

  // The replay's own data tasks: those of a stream before it may end undelivered meanwhile.
  const probeline::DataDelivery::Watch ownData(probeline::probelineOf(sensor).delivery);
  // What of the data the worker reported had not arrived, or not been through the data
  // callback, when the waits ended.
  int64_t published = 0, missing = 0;
  probeline::DataDelivery::Mark rest;
  const bool previous = truth(sensor.attr("_is_data_transfering"));
  sensor.attr("_set_data_transfering")(true);
  nb::object reply;
  try {
    const int64_t baseline = receivedCount(sensor);
    nb::dict cmd;
    cmd["type"] = "replay_bin";
    cmd["path"] = nb::module_::import_("os.path").attr("abspath")(filePath);
    cmd["realtime"] = realtime;
    reply = sensor.attr("_send_cmd_sync")(cmd, wait);
    if (truth(reply) && truth(reply.attr("get")("success"))) {
      published = publishedCount(reply);
      if (published > 0) {
        missing = waitReplayDataArrived(sensor, baseline, published, kDataArrivalSeconds);
        rest = waitReplayDataDelivered(sensor, wait);
      }
    }
  } catch (...) {
    // Restored on the way out; an error of the restore must not hide the first one.
    try {
      sensor.attr("_set_data_transfering")(previous);
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("restoring a replayed device's transfer flag");
    }
    throw;
  }
  sensor.attr("_set_data_transfering")(previous);

  const std::string cut = "replayBinFile: terminate ended the replay of " + py::text(filePath) +
                          " before all its data had been through the data callback";
  if (!truth(reply)) {
    if (underWay.cutByTerminate()) return failed(cut);
    // No outcome is known: a failure to the caller, while the worker may still replay.
    warningLine("replayBinFile: no result within timeout=" + secondsText(wait) + "s, replay may still be running");
    linesOut();
    return nb::none();
  }
  nb::object result = reply.attr("get")("result");
  if (!truth(reply.attr("get")("success"))) return failed("replayBinFile failed: " + py::text(result));
  // Tasks that ended without the callback (a stop's or start's new epoch dropped them).
  const probeline::DataDelivery::Mark dropped = ownData.undelivered();
  if (missing > 0 || rest.tasks > 0 || dropped.tasks > 0) {
    if (underWay.cutByTerminate()) return failed(cut);
    const int64_t blocks = rest.blocks + dropped.blocks;
    const std::string notThrough = std::to_string(blocks) + " data blocks not through the data callback";
    return failed("replayBinFile: the wait for the data of " + py::text(filePath) + " ended with " +
                  (missing > 0 ? std::to_string(missing) + " of its " + std::to_string(published) +
                                     " data messages not arrived" + (blocks > 0 ? " and " + notThrough : "")
                               : notThrough));
  }
  controllerLine("replayBinFile finished: " + py::text(result));
  linesOut();
  return sensor;
}

// The control request of a running replay; its text result.
nb::object controlReplay(nb::handle self, nb::handle sensor, const char* operation, const std::string& line,
                         nb::dict cmd) {
  requireSensorOrNone(sensor);
  const std::string mac = sensor.is_none() ? "None" : py::text(sensor.attr("BLEDevice").attr("Address"));
  controllerLine(line + mac);
  if (sensor.is_none()) return nb::str("Error: no sensor");
  if (!fleetdeskOf(self).radiodockStarted) return nb::str("Error: BLE host not started");
  if (refusedOnHostThread(fleetdeskOf(self).radiodock, operation, "\"Error: Timeout\"", nullptr))
    return nb::str("Error: Timeout");
  nb::object reply = sensor.attr("_send_cmd_sync")(cmd, kControlReplySeconds);
  if (!truth(reply)) return nb::str("Error: Timeout");
  nb::object result = reply.attr("get")("result");
  if (result.is_none()) return nb::str("Error: Unknown error");
  return nb::str(result);
}

nb::object setReplayPaused(nb::handle self, nb::handle sensor, nb::handle pausedValue) {
  const bool paused = truth(pausedValue);
  nb::dict cmd;
  cmd["type"] = "pause_replay_bin";
  cmd["paused"] = paused;
  return controlReplay(self, sensor, paused ? "pauseBinReplay" : "resumeBinReplay",
                       std::string("setBinReplayPaused: ") + boolText(paused) + " ", cmd);
}

}  // namespace

void bindReplay(Class& cls) {
  cls.def("replayBinFile", &replayBinFile, "file_path"_a.none(), "sensor"_a.none() = nb::none(),
          "realtime"_a.none() = true, "timeout"_a.none() = nb::none(), Hold(),
          nb::sig("def replayBinFile(self, file_path: str, sensor: sensor.probeline.Probeline | None = None, "
                  "realtime: bool = True, timeout: float | None = None) -> sensor.probeline.Probeline | None"),
          "Replays the recording through the worker's decoder as data of `sensor` (by default the registered "
          "device object of the recording's MAC, made when there is none) and returns that device object; None "
          "when the replay failed or its outcome did not come within `timeout` seconds.");
  cls.def_static(
      "_wait_replay_data_arrived",
      [](nb::handle sensor, nb::handle baseline, nb::handle expected, nb::handle timeout) {
        waitReplayDataArrived(sensor, py::toInt(baseline, "baseline"), py::toInt(expected, "expected"),
                              py::toDouble(timeout, "timeout"));
      },
      "sensor"_a.none(), "baseline"_a.none(), "expected"_a.none(), "timeout"_a.none() = kDataArrivalSeconds, Hold(),
      "Waits until `expected` data messages beyond `baseline` have reached the device object, at most "
      "`timeout` seconds; a warning when they have not.");
  cls.def(
      "pauseBinReplay", [](nb::handle self, nb::handle sensor) { return setReplayPaused(self, sensor, Py_True); },
      "sensor"_a.none(), Hold(),
      nb::sig("def pauseBinReplay(self, sensor: sensor.probeline.Probeline | None) -> str"),
      "Pauses the device's running replay: \"OK\" or an error text.");
  cls.def(
      "resumeBinReplay", [](nb::handle self, nb::handle sensor) { return setReplayPaused(self, sensor, Py_False); },
      "sensor"_a.none(), Hold(),
      nb::sig("def resumeBinReplay(self, sensor: sensor.probeline.Probeline | None) -> str"),
      "Resumes the device's paused replay: \"OK\" or an error text.");
  cls.def("_setBinReplayPaused", &setReplayPaused, "sensor"_a.none(), "paused"_a.none(), Hold());
  cls.def(
      "stopBinReplay",
      [](nb::handle self, nb::handle sensor) {
        nb::dict cmd;
        cmd["type"] = "stop_replay_bin";
        return controlReplay(self, sensor, "stopBinReplay", "stopBinReplay: ", cmd);
      },
      "sensor"_a.none(), Hold(), nb::sig("def stopBinReplay(self, sensor: sensor.probeline.Probeline | None) -> str"),
      "Stops the device's running replay, whose own call then returns: \"OK\" or an error text.");
}

}  // namespace corvix::fleetdesk
