// The string-keyed parameters of a device ("get_param", "set_param") and its mode and
// application-control commands ("set_tonara_mode", "set_tonara_app_control"), each run
// on the device's "<MAC>_event" loop by the dispatcher and answered with one reply.
//
// A write changes the switch maps first and then talks to the device, so a read that
// runs on the loop meanwhile already sees the new values; nothing is rolled back when a
// later device command of the write fails. A result that begins with "Error" or "ERROR"
// is a failure wherever a result is judged.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pyutil/convert.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;

namespace {

constexpr const char* kNotSupported = "Error: Not supported";
constexpr char kSeparator = '|';
constexpr std::string_view kImuGroup[] = {"NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO", "NTF_ARMVALE_QUAT",
                                          "NTF_ARMVALE_EULER"};
constexpr std::string_view kSwitchKeys[] = {
    "NTF_GEST", "NTF_EMG",         "NTF_EEG",         "NTF_ECG",          "NTF_IMU",
    "NTF_BRTH", "NTF_IMPEDANCE",   "NTF_MAG_ANGLE",   "NTF_PPG",          "NTF_PPG_RAW",
    "NTF_SPO2", "NTF_ARMVALE_EULER", "NTF_ARMVALE_QUAT", "NTF_ARMVALE_ACC", "NTF_ARMVALE_GYRO"};
constexpr std::string_view kFilterKeys[] = {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

template <size_t N>
bool oneOf(std::string_view key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

bool onOff(std::string_view value) { return value == "ON" || value == "OFF"; }

bool failed(std::string_view result) { return result.starts_with("Error") || result.starts_with("ERROR"); }


// A text entry of the command; missing (or given as None) it is the empty text.
nb::str textEntry(nb::handle cmd, const char* key) {
  nb::object value = cmd.attr("get")(key);
  return value.is_none() ? nb::str("") : nb::str(value);
}

nb::object scrivletClass() { return nb::module_::import_("sensor.scrivlet").attr("Scrivlet"); }

// A switch counts as on only when it holds the text "ON"; a missing one is off.
bool switchOn(nb::handle map, std::string_view key) {
  PyObject* value = PyDict_GetItemString(map.ptr(), std::string(key).c_str());  // borrowed
  return value != nullptr && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "ON") == 0;
}

void setSwitch(nb::handle map, std::string_view key, nb::handle value) { map[str(key)] = value; }

// "key|value|key|value...", keys in code-point order (the order of their UTF-8 bytes).
std::string flattened(nb::handle map) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (nb::handle item : map.attr("items")()) entries.emplace_back(text(item[0]), text(item[1]));
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [key, value] : entries) {
    if (!out.empty()) out += kSeparator;
    out += key;
    out += kSeparator;
    out += value;
  }
  return out;
}

std::string joinedRates(nb::handle rates) {
  std::string out;
  for (nb::handle rate : rates) {
    if (!out.empty()) out += kSeparator;
    out += text(rate);
  }
  return out;
}

bool isTvz(nb::handle ctx) {
  return ctx.attr("getChipType")().equal(radiohiveModule().attr("BLEChipType").attr("TVZ"));
}

bool streaming(nb::handle ctx) { return truth(ctx.attr("isDataTransfering")); }

// --- reads ----------------------------------------------------------------------------------

// A text; the two paths as the file system names them (a surrogate-escaped name stays one).
nb::object paramValue(nb::handle ctx, nb::handle mac, std::string_view key) {
  nb::object switches = ctx.attr("notify_map");
  if (key == "FILTER") return str(flattened(ctx.attr("filter_map")));
  if (key == "NTF") return str(flattened(switches));
  if (key == "NTF_IMU") {
    // The group decides; the map's own entry may lag behind it.
    const bool all = std::all_of(std::begin(kImuGroup), std::end(kImuGroup),
                                 [&](std::string_view k) { return switchOn(switches, k); });
    return str(all ? "ON" : "OFF");
  }
  nb::str keyText = str(key);
  if (PyDict_Contains(switches.ptr(), keyText.ptr()) == 1) return nb::str(switches[keyText]);
  if (key == "DEBUG_LOG_PATH") {
    nb::object path = scrivletClass().attr("get_profile_log_path")(mac);
    return path.is_none() ? str("") : nb::str(path);
  }
  if (key == "DEBUG_BLE_DATA_PATH") {
    nb::object path = ctx.attr("_data_log_path");
    return truth(ctx.attr("_data_log_enabled")) && !path.is_none() ? nb::str(path) : str("");
  }
  if (key == "EEG_SAMPLE_RATE") return nb::str(ctx.attr("get_eeg_sample_rate")());
  if (key == "EEG_SAMPLE_RATE_LIST") {
    nb::object rates = ctx.attr("get_eeg_sample_rate_options")();
    if (nb::len(rates) > 0) return str(joinedRates(rates));
  }
  return str(kNotSupported);
}

// --- writes: the stream switches ---------------------------------------------------------------

// The EMG and gesture rule of the device's variant, made before the switch is stored: on
// the older variant the two exclude each other, on the new one gesture needs EMG.
void applyEmgGestureRule(nb::handle switches, bool newEmg, std::string_view key, std::string_view value) {
  const nb::str on("ON"), off("OFF");
  if (!newEmg) {
    if (key == "NTF_GEST" && value == "ON" && switchOn(switches, "NTF_EMG")) setSwitch(switches, "NTF_EMG", off);
    if (key == "NTF_EMG" && value == "ON" && switchOn(switches, "NTF_GEST")) setSwitch(switches, "NTF_GEST", off);
    return;
  }
  if (key == "NTF_EMG" && value == "OFF") setSwitch(switches, "NTF_GEST", off);
  if (key == "NTF_GEST" && value == "ON" && !switchOn(switches, "NTF_EMG")) setSwitch(switches, "NTF_EMG", on);
}

// (result, restart, resubscribe)
nb::tuple outcome(std::string_view result, bool restart, bool resubscribe) {
  return nb::make_tuple(str(result), nb::bool_(restart), nb::bool_(resubscribe));
}

Coroutine writeSwitch(nb::object ctx, nb::object mac, std::string key, nb::str value, bool wasStreaming) {
  const std::string route = routeMac(mac);
  const std::string switchKey = key == "NTF_PPG_RAW" ? "NTF_PPG" : key;
  const std::string wanted = text(value);
  const bool newEmg = truth(ctx.attr("isNewEMG"));
  {
    nb::object switches = ctx.attr("notify_map");
    if (switchKey == "NTF_IMU")
      for (std::string_view member : kImuGroup) setSwitch(switches, member, value);
    applyEmgGestureRule(switches, newEmg, switchKey, wanted);
    setSwitch(switches, switchKey, value);
    if (oneOf(switchKey, kImuGroup)) {
      const bool all = std::all_of(std::begin(kImuGroup), std::end(kImuGroup),
                                   [&](std::string_view k) { return switchOn(switches, k); });
      setSwitch(switches, "NTF_IMU", str(all ? "ON" : "OFF"));
    }
  }
  std::string result = "OK";
  if (!truth(ctx.attr("hasInit")())) co_return outcome(result, false, false);
  ctx.attr("_buildNotifyDataFlag")();
  const bool tvz = isTvz(ctx);

  if (newEmg && (switchKey == "NTF_EMG" || switchKey == "NTF_GEST")) {
    int functionSwitch = 0;
    {
      nb::object switches = ctx.attr("notify_map");
      const bool emg = switchOn(switches, "NTF_EMG");
      const bool gesture = emg && switchOn(switches, "NTF_GEST");
      functionSwitch = (emg ? 2 : 0) + (gesture ? 1 : 0);
    }
    std::optional<nb::python_error> failure;
    try {
      co_await ctx.attr("armVale").attr("set_function_switch")(functionSwitch);
      co_await asyncio().attr("sleep")(constantSeconds("_FUNCTION_SWITCH_SETTLE_SECONDS"));
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    }
    if (failure) {
      logException("_do_set_param set_function_switch failed: " + route, *failure, route);
      result = "ERROR: set_function_switch fail: " + errorText(*failure);
    }
    // The mask goes to the device again after the switch; the stream itself is left running.
    co_return outcome(result, false, tvz);
  }
  if (wasStreaming) co_return outcome(result, true, tvz);
  if (tvz) {
    std::optional<nb::python_error> failure;
    try {
      nb::object mask = ctx.attr("notifyDataFlag");
      co_await ctx.attr("armVale").attr("set_subscription")(mask);
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    }
    if (failure) {
      logException("_do_set_param set_subscription failed: " + route, *failure, route);
      result = "ERROR: set_subscription fail: " + errorText(*failure);
    }
  }
  // On RFSTAR a quiet device gets the new mask with its next stream start.
  co_return outcome(result, false, false);
}

// --- writes: filters and the EEG sample rate ------------------------------------------------

Coroutine writeFilter(nb::object ctx, nb::object mac, nb::str key, nb::str value) {
  std::string result;
  bool restart = false;
  std::optional<nb::python_error> failure;
  try {
    nb::object given = co_await ctx.attr("setFilter")(key, value);
    result = text(given);
    restart = result == "OK" && truth(ctx.attr("hasInit")()) && streaming(ctx);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string route = routeMac(mac);
    logException("_do_set_param setFilter failed: " + route + " " + text(key) + "=" + text(value), *failure, route);
    result = "ERROR: " + errorText(*failure);
  }
  co_return outcome(result, restart, false);
}

// The rate in a value such as " 250 ": blanks around it, an optional sign, decimal digits.
nb::object decimalRate(nb::handle value) {
  nb::str trimmed = nb::borrow<nb::str>(nb::str(value).attr("strip")());
  const std::string digits = text(trimmed);
  std::string_view rest = digits;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return nb::none();
  return nb::int_(trimmed);
}

Coroutine writeSampleRate(nb::object ctx, nb::str value) {
  pyasync::Local<nb::object> rate = decimalRate(value);
  if (rate->is_none()) co_return outcome("Error: invalid sample rate: " + text(value), false, false);
  {
    nb::object options = ctx.attr("get_eeg_sample_rate_options")();
    if (nb::len(options) == 0) co_return outcome("Error: sample rate capability unknown", false, false);
    if (PySequence_Contains(options.ptr(), rate->ptr()) != 1)
      co_return outcome("Error: unsupported sample rate " + text(*rate) + ", valid: " + joinedRates(options), false,
                        false);
  }
  nb::object given = co_await ctx.attr("set_eeg_sample_rate")(*rate);
  const std::string result = text(given);
  co_return outcome(result, result == "OK" && truth(ctx.attr("hasInit")()) && streaming(ctx), false);
}

// --- writes: the stream restart ---------------------------------------------------------------

// Stops a running stream, writes the mask again where asked (TVZ) and starts the stream
// again; gives the failure text of the restart, or none.
Coroutine restartStream(nb::object ctx, nb::object mac, bool wasStreaming, bool resubscribe) {
  const std::string route = routeMac(mac);
  if (wasStreaming) {
    std::optional<nb::python_error> failure;
    try {
      co_await ctx.attr("stop_streaming")();
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      failure.emplace(std::move(error));
    }
    if (failure)
      logWarning("_do_set_param stop stream failed, resyncing: " + route + ": " + errorText(*failure), route);
  }
  std::optional<nb::python_error> failure;
  try {
    if (resubscribe && isTvz(ctx)) {
      nb::object mask = ctx.attr("notifyDataFlag");
      co_await ctx.attr("armVale").attr("set_subscription")(mask);
    }
    if (wasStreaming) co_await ctx.attr("start_streaming")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (!failure) co_return nb::none();
  logException("_do_set_param restart stream failed: " + route, *failure, route);
  co_return str("ERROR: restart stream fail: " + errorText(*failure));
}

// --- writes: the worker's device log and the capture export ------------------------------------

bool offValue(std::string_view value) { return value.empty() || value == "False"; }

std::string writeLogPath(nb::handle mac, nb::handle value) {
  const std::string wanted = text(value);
  try {
    nb::object scrivlet = scrivletClass();
    if (offValue(wanted)) {
      scrivlet.attr("disable_profile_log")(mac);
      return "OK";
    }
    nb::object path = wanted == "True" ? nb::none() : nb::borrow(value);
    if (!path.is_none()) py::fileSystemPath(path, "value");  // as the export's path below
    nb::object opened = scrivlet.attr("enable_profile_log")(mac, path);
    return opened.is_none() ? "Error: cannot create profile log file" : "OK";
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logException("_do_set_param DEBUG_LOG_PATH failed: " + errorText(error), error, routeMac(mac));
    return "ERROR: " + errorText(error);
  }
}

// The device name (else the MAC) as a file-name prefix: letters and digits of any script
// and "-_()" kept, every other character made "_".
nb::str capturePrefix(nb::handle ctx, nb::handle mac) {
  nb::object info = ctx.attr("_device_info");
  nb::object name = info.is_none() ? nb::none() : nb::getattr(info, "DeviceName", nb::none());
  nb::str source = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 ? nb::borrow<nb::str>(name)
                                                                                        : nb::str(mac);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
  nb::object kept = nb::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(source.ptr())));
  if (!kept.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(source.ptr(), i);
    const bool keep = Py_UNICODE_ISALNUM(c) || c == '-' || c == '_' || c == '(' || c == ')';
    if (PyUnicode_WriteChar(kept.ptr(), i, keep ? c : '_') != 0) throw nb::python_error();
  }
  return nb::steal<nb::str>(kept.release());
}

// The path is stored as given: the capture is copied there by the device link's own file
// calls, never through a shell.
std::string writeCaptureExport(nb::handle ctx, nb::handle mac, nb::handle value) {
  const std::string wanted = text(value);
  nb::object path = nb::borrow(value);
  try {
    if (offValue(wanted)) {
      ctx.attr("_data_log_enabled") = false;
      ctx.attr("_data_log_path") = nb::none();
      return "OK";
    }
    if (wanted == "True") {
      if (!truth(scrivletClass().attr("is_file_output_enabled")())) return "Error: SDK file output disabled";
      path = scrivletClass().attr("get_default_bin_path")(capturePrefix(ctx, mac));
    }
    // A path the file system cannot take (a NUL in it) is refused now, not at the export.
    py::fileSystemPath(path, "value");
    ctx.attr("_data_log_enabled") = true;
    ctx.attr("_data_log_path") = path;
    return "OK";
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    const std::string route = routeMac(mac);
    logException("_do_set_param DEBUG_BLE_DATA_PATH failed: " + route + " path=" + text(path), error, route);
    return "ERROR: " + errorText(error);
  }
}

// --- the device's mode and application control -----------------------------------------------------

// The three flags of an application-control value, or none for a value not taken.
std::optional<std::array<bool, 3>> appControlFlags(std::string_view value) {
  if (value == "OPEN") return std::array{true, false, false};
  if (value == "CLOSE") return std::array{false, true, false};
  if (value == "STOP") return std::array{false, false, true};
  return std::nullopt;
}

// "OK" for an answer with data, else "Error: Unknown error".
std::string answerText(nb::handle answer) { return truth(answer) ? "OK" : "Error: Unknown error"; }

Coroutine writeDeviceMode(nb::object self, nb::object mac, std::string key, std::string value) {
  std::optional<nb::python_error> failure;
  std::string result;
  try {
    // A MAC cleaned up meanwhile raises here.
    pyasync::Local<nb::object> armvale = nb::object(field(self, "_armvales")[mac]);
    nb::object answer;
    if (key == "TONARA_SET_MODE") {
      answer = co_await armvale->attr("set_tonara_mode")(1);
    } else {
      const std::array<bool, 3> flags = *appControlFlags(value);
      answer = co_await armvale->attr("set_tonara_app_control")(flags[0], flags[1], flags[2]);
    }
    result = answerText(answer);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string route = routeMac(mac);
    std::string line = "_do_set_param " + key + " failed: " + route;
    if (key == "TONARA_APP_CONTROL") line += " " + value;
    logException(line, *failure, route);
    result = "ERROR: " + errorText(*failure);
  }
  co_return str(result);
}

enum class DeviceCall { Mode, AppControl };

// The dedicated commands: the device's answer with data is "OK"; one without data is a
// failure, though the device did answer.
Coroutine deviceModeCommand(nb::object self, nb::object cmd, DeviceCall call) {
  pyasync::Local<nb::object> mac = cmd.attr("get")("device_mac");
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> armvale = field(self, "_armvales").attr("get")(*mac);
  if (armvale->is_none()) {
    replyResult(self, *cmdId, *mac, false, str("Not connected"));
    co_return nb::none();
  }
  std::optional<nb::python_error> failure;
  pyasync::Local<nb::object> answer;
  try {
    if (call == DeviceCall::Mode) {
      nb::object mode = cmd.attr("get")("mode", 0);
      answer = co_await armvale->attr("set_tonara_mode")(mode);
    } else {
      const bool open = truth(cmd.attr("get")("open", false));
      const bool close = truth(cmd.attr("get")("close", false));
      const bool stop = truth(cmd.attr("get")("stop", false));
      answer = co_await armvale->attr("set_tonara_app_control")(open, close, stop);
    }
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  if (failure) {
    const std::string route = routeMac(*mac);
    const char* name = call == DeviceCall::Mode ? "_do_set_tonara_mode" : "_do_set_tonara_app_control";
    logException(std::string(name) + " failed: " + route, *failure, route);
    replyResult(self, *cmdId, *mac, false, str(errorText(*failure)));
    co_return nb::none();
  }
  const std::string result = answerText(*answer);
  replyResult(self, *cmdId, *mac, !failed(result), str(result));
  co_return nb::none();
}

// The data context of an initialised device, or none once the refusal has been answered.
nb::object initialisedContext(nb::handle self, nb::handle cmdId, nb::handle mac) {
  nb::object ctx = field(self, "_data_ctxs").attr("get")(mac);
  if (ctx.is_none()) {
    replyResult(self, cmdId, mac, false, str("Error: Please connect first"));
    return nb::none();
  }
  if (!truth(ctx.attr("hasInit")())) {
    replyResult(self, cmdId, mac, false, str("Error: Not initialized"));
    return nb::none();
  }
  return ctx;
}

}  // namespace

Coroutine doGetParam(nb::object self, nb::object cmd) {
  nb::object mac = cmd.attr("get")("device_mac");
  nb::object cmdId = cmd.attr("get")("cmd_id");
  nb::object ctx = initialisedContext(self, cmdId, mac);
  if (ctx.is_none()) co_return nb::none();
  nb::object result = paramValue(ctx, mac, text(textEntry(cmd, "key")));
  replyResult(self, cmdId, mac, !failed(text(result)), result);
  co_return nb::none();
}

Coroutine doSetParam(nb::object self, nb::object cmd) {
  pyasync::Local<nb::object> mac = cmd.attr("get")("device_mac");
  pyasync::Local<nb::object> cmdId = cmd.attr("get")("cmd_id");
  pyasync::Local<nb::object> ctx = initialisedContext(self, *cmdId, *mac);
  if (ctx->is_none()) co_return nb::none();
  pyasync::Local<nb::str> value = textEntry(cmd, "value");
  const std::string key = text(textEntry(cmd, "key"));
  const std::string wanted = text(*value);
  const bool wasStreaming = streaming(*ctx);

  std::string result = kNotSupported;
  bool restart = false, resubscribe = false;
  pyasync::Local<nb::object> step = nb::none();
  if (oneOf(key, kSwitchKeys) && onOff(wanted))
    step = co_await writeSwitch(*ctx, *mac, key, *value, wasStreaming);
  else if (oneOf(key, kFilterKeys) && onOff(wanted))
    step = co_await writeFilter(*ctx, *mac, str(key), *value);
  else if (key == "EEG_SAMPLE_RATE")
    step = co_await writeSampleRate(*ctx, *value);
  if (!step->is_none()) {
    result = text(nb::object((*step)[0]));
    restart = truth(nb::object((*step)[1]));
    resubscribe = truth(nb::object((*step)[2]));
  }
  if (restart || resubscribe) {
    nb::object restartFailure = co_await restartStream(*ctx, *mac, wasStreaming, resubscribe);
    if (!restartFailure.is_none()) result = text(restartFailure);
  }

  if (key == "DEBUG_LOG_PATH") {
    result = writeLogPath(*mac, *value);
  } else if (key == "DEBUG_BLE_DATA_PATH") {
    result = writeCaptureExport(*ctx, *mac, *value);
  } else if ((key == "TONARA_SET_MODE" && wanted == "APP_REMOTE") ||
             (key == "TONARA_APP_CONTROL" && appControlFlags(wanted))) {
    nb::object given = co_await writeDeviceMode(self, *mac, key, wanted);
    result = text(given);
  }
  replyResult(self, *cmdId, *mac, !failed(result), str(result));
  co_return nb::none();
}

Coroutine doSetTonaraMode(nb::object self, nb::object cmd) {
  return deviceModeCommand(std::move(self), std::move(cmd), DeviceCall::Mode);
}

Coroutine doSetTonaraAppControl(nb::object self, nb::object cmd) {
  return deviceModeCommand(std::move(self), std::move(cmd), DeviceCall::AppControl);
}

}  // namespace corvix::radiohive
