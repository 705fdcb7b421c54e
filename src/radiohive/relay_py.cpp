// The device set-up relay and the battery reads: "init", "get_battery" and the periodic
// battery poll an init starts. All three run on the device's "<MAC>_event" loop; the
// reads themselves travel on the Armvale's loop.
//
// A device has at most one poll: an init that starts one stops the one an earlier init
// of the connection started, which nothing else would stop while the device stays
// connected with a positive interval.
#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

namespace py = corvix::py;

namespace {

constexpr int64_t kDefaultPackageCount = 16;

// An entry of the command; an entry given as None counts as missing.
nb::object entryOr(nb::handle cmd, const char* key, nb::handle fallback) {
  nb::object value = cmd.attr("get")(key);
  return value.is_none() ? nb::borrow(fallback) : value;
}

bool compare(nb::handle value, long bound, int op) {
  nb::object limit = nb::int_(bound);
  const int outcome = PyObject_RichCompareBool(value.ptr(), limit.ptr(), op);
  if (outcome < 0) throw nb::python_error();
  return outcome == 1;
}

bool contains(nb::handle map, nb::handle key) { return truth(map.attr("__contains__")(key)); }

void powerChanged(nb::handle self, nb::handle mac, nb::handle level) {
  publish(self, "power_changed", {{"device_mac", mac}, {"power", level}});
}

// Stops the poll an earlier init left for the device; it runs on the device loop, which
// is this one unless the device's loop was made anew since.
void stopEarlierPoll(nb::handle self, nb::handle mac) {
  nb::object earlier = field(self, "_battery_tasks").attr("get")(mac);
  if (earlier.is_none() || truth(earlier.attr("done")())) return;
  nb::object loop = earlier.attr("get_loop")();
  if (loop.is(runningLoopOrNone()))
    earlier.attr("cancel")();
  else if (loopOpen(loop))
    loop.attr("call_soon_threadsafe")(earlier.attr("cancel"));
}

void startPoll(nb::handle self, nb::handle mac) {
  stopEarlierPoll(self, mac);
  nb::object task = asyncio().attr("get_running_loop")().attr("create_task")(method(self, "_battery_loop")(mac));
  field(self, "_battery_tasks")[mac] = task;
  keepTask(self, task);  // a failure the loop does not catch is logged
}

// The worker-wide count of multi-device starts and stops in progress; 0 until the first.
bool multiDeviceCommandRunning(nb::handle self) {
  nb::object active = nb::getattr(self, "_multi_notification_active", nb::int_(0));
  return compare(active, 0, Py_GT);
}

}  // namespace

Coroutine doInit(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = cmd.attr("get")("device_mac");
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> interval = entryOr(cmd, "power_refresh_interval", nb::int_(0));
  const std::string route = routeMac(*mac);
  pyasync::Local<nb::object> context = field(self, "_data_ctxs").attr("get")(*mac);
  if (context->is_none()) {
    replyResult(self, *cmdId, *mac, false, str("Not connected"));
    co_return nb::none();
  }

  std::optional<nb::python_error> failure;
  pyasync::Local<nb::object> outcome;
  try {
    nb::object packageCount = entryOr(cmd, "package_sample_count", nb::int_(kDefaultPackageCount));
    outcome = co_await context->attr("init")(std::move(packageCount));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    logException("_do_init failed: " + text(*mac), *failure, route);
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
    co_return nb::none();
  }
  const bool ready = truth(*outcome);

  if (ready) {
    field(self, "_power_intervals")[*mac] = *interval;
    pyasync::Local<nb::object> armvale = field(self, "_armvales").attr("get")(*mac);
    if (!armvale->is_none()) {
      try {
        nb::object level = co_await armvale->attr("get_battery_level")();
        powerChanged(self, *mac, level);
      } catch (nb::python_error& error) {
        if (!ordinary(error)) throw;
        logException("Unexpected error", error, route);
      }
    }
    if (compare(*interval, 0, Py_GT)) startPoll(self, *mac);
  }

  nb::object info = ready ? nb::object(context->attr("_device_info")) : nb::none();
  publish(self, "command_result",
          {{"cmd_id", *cmdId},
           {"device_mac", *mac},
           {"success", nb::bool_(ready)},
           {"result", nb::bool_(ready)},
           {"device_info", info}});
  co_return nb::none();
}

Coroutine doGetBattery(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = cmd.attr("get")("device_mac");
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> armvale = field(self, "_armvales").attr("get")(*mac);
  if (armvale->is_none()) {
    replyResult(self, *cmdId, *mac, false, nb::int_(-1));
    co_return nb::none();
  }
  pyasync::Local<nb::object> level;
  try {
    level = co_await armvale->attr("get_battery_level")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("_do_get_battery failed: " + text(*mac), error, routeMac(*mac));
    replyResult(self, *cmdId, *mac, false, nb::int_(-1));
    co_return nb::none();
  }
  powerChanged(self, *mac, *level);
  replyResult(self, *cmdId, *mac, true, *level);
  co_return nb::none();
}

Coroutine batteryLoop(nb::object self, nb::object mac) {
  const std::string route = routeMac(mac);
  while (true) {
    double seconds = 0;
    {
      nb::object interval = field(self, "_power_intervals").attr("get")(mac, nb::int_(0));
      if (compare(interval, 0, Py_LE) || !contains(field(self, "_armvales"), mac)) co_return nb::none();
      seconds = py::toDouble(interval, "_power_intervals") / 1000.0;
    }
    co_await asyncio().attr("sleep")(seconds);
    if (multiDeviceCommandRunning(self)) continue;

    pyasync::Local<nb::object> context = field(self, "_data_ctxs").attr("get")(mac);
    bool failed = false;
    try {
      // A device cleaned up since the last cycle fails here, and the next cycle ends the poll.
      pyasync::Local<nb::object> reading = field(self, "_armvales")[mac].attr("get_battery_level")();
      nb::object level = co_await nb::handle(*reading);
      powerChanged(self, mac, level);
      if (!context->is_none()) context->attr("note_command_channel_result")(nb::bool_(compare(level, 0, Py_GE)));
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      logException("Battery refresh failed: " + text(mac), error, route);
      failed = true;
    }
    if (failed && !context->is_none())
      loggedStep([&] { context->attr("note_command_channel_result")(nb::bool_(false)); });
  }
}

}  // namespace corvix::radiohive
