// The forms of the host's commands: where each type runs and which fields it reads, in
// one table, so that every command is checked once, before any handler acts on it.
#include <algorithm>
#include <array>
#include <cmath>

#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

namespace {

using Route = CommandForm::Route;
using Kind = CommandField::Kind;

// Optional: a missing device_mac passes, and so does None; kRequiredMac rejects both as missing.
constexpr CommandField kMac{"device_mac", Kind::OptionalText};
constexpr CommandField kRequiredMac{"device_mac", Kind::Text, true};

// One row per command type: its route, its handler name (nullptr for inline types) and its field
// rules. commandForm takes the first row whose type matches, so a repeated type would hide the
// later row. fieldProblem reads a row's fields up to the first slot without a name. The two multi_
// rows also pass one more member, false.
constexpr auto kForms = std::to_array<CommandForm>({
    {"scan_once", Route::Scan, "_do_scan_once", {{{"period", Kind::Number}, {"scan_id", Kind::Integer}}}},
    {"start_scan", Route::Scan, "_do_start_scan", {{{"period", Kind::Number}}}},
    {"stop_scan", Route::Inline, nullptr, {}},
    {"terminate", Route::Inline, nullptr, {}},
    {"set_log_dir",
     Route::Inline,
     nullptr,
     {{{"dir", Kind::OptionalText}, {"enabled", Kind::Boolean}, {"controller_log_path", Kind::OptionalText}}}},
    {"set_debug_enabled",
     Route::Inline,
     nullptr,
     {{{"enabled", Kind::Boolean}, {"controller_log_path", Kind::OptionalText}}}},
    {"connect",
     Route::MainLoop,
     "_do_connect",
     {{kRequiredMac,
       {"device_address", Kind::Text, true},
       {"name", Kind::Text},
       {"service_data", Kind::ServiceData},
       {"profile_log_path", Kind::OptionalText},
       {"_is_reconnect", Kind::Boolean}}}},
    {"replay_bin",
     Route::MainLoop,
     "_do_replay_bin",
     {{kRequiredMac, {"path", Kind::Text}, {"realtime", Kind::Boolean}}}},
    {"multi_start_notification",
     Route::MainLoop,
     "_do_multi_start_notification",
     // `max_attempts` is coerced by the handler, whatever it holds.
     {{{"device_macs", Kind::TextList}, {"max_delay_dispersion_ms", Kind::Number}}},
     false},
    {"multi_stop_notification",
     Route::MainLoop,
     "_do_multi_stop_notification",
     {{{"device_macs", Kind::TextList}}},
     false},
    {"pause_replay_bin", Route::Inline, nullptr, {{kMac, {"paused", Kind::Boolean}}}},
    {"stop_replay_bin", Route::Inline, nullptr, {{kMac}}},
    {"cancel_reconnect", Route::Inline, nullptr, {{kMac}}},
    {"force_link_drop", Route::Inline, nullptr, {{kMac}}},
    {"disconnect", Route::Device, "_do_disconnect", {{kMac}}},
    {"init",
     Route::Device,
     "_do_init",
     {{kMac, {"package_sample_count", Kind::Integer}, {"power_refresh_interval", Kind::Integer}}}},
    {"start_notification", Route::Device, "_do_start_notification", {{kMac}}},
    {"stop_notification", Route::Device, "_do_stop_notification", {{kMac}}},
    {"get_battery", Route::Device, "_do_get_battery", {{kMac}}},
    {"get_param", Route::Device, "_do_get_param", {{kMac, {"key", Kind::Text}}}},
    {"set_param", Route::Device, "_do_set_param", {{kMac, {"key", Kind::Text}, {"value", Kind::Text}}}},
    {"set_tonara_mode", Route::Device, "_do_set_tonara_mode", {{kMac, {"mode", Kind::Integer}}}},
    {"set_tonara_app_control",
     Route::Device,
     "_do_set_tonara_app_control",
     {{kMac, {"open", Kind::Boolean}, {"close", Kind::Boolean}, {"stop", Kind::Boolean}}}},
});
// An empty type would otherwise match a command whose type is the empty text.
static_assert(std::ranges::none_of(kForms, [](const CommandForm& form) { return form.type.empty(); }));

// The wording of fieldProblem's message. The last return is reached only by a value outside the
// enumerators.
const char* expected(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a text";
    case Kind::OptionalText: return "a text or None";
    case Kind::Number: return "a number of 64-bit range";
    case Kind::Integer: return "a 64-bit integer";
    case Kind::Boolean: return "a boolean";
    case Kind::TextList: return "a list of texts";
    case Kind::ServiceData: return "a map with text keys";
  }
  return "";
}

bool isText(PyObject* value) { return PyUnicode_Check(value); }

// A bool is an int to the interpreter, but never a count or a period.
bool isInteger(PyObject* value) {
  // A bool is rejected first. An int beyond long long, such as 2**63, sets overflow to nonzero and
  // fails. The converted value itself is discarded.
  if (!PyLong_Check(value) || PyBool_Check(value)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

// What the handlers cut to a 64-bit integer.
bool isNumber(PyObject* value) {
  // An int goes by the integer rule. A float must be finite and smaller in magnitude than 9.2e18,
  // just under 2**63, so 1e19, inf and NaN fail.
  if (!PyFloat_Check(value)) return isInteger(value);
  const double number = PyFloat_AS_DOUBLE(value);
  return std::isfinite(number) && std::fabs(number) < 9.2e18;
}

bool isFalse(PyObject* value) {
  // PyObject_IsTrue gives -1 when the object's truth test raises. That error is cleared, and the
  // value then counts as not false.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) PyErr_Clear();
  return truth == 0;
}

// The fast-sequence macros read items directly, so `sequence` must be a list or tuple; fits checks
// this before calling.
bool allOf(PyObject* sequence, bool (*check)(PyObject*)) {
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  for (Py_ssize_t i = 0; i < size; ++i)
    if (!check(items[i])) return false;
  return true;
}

// Only its service UUIDs are read: what the data is, the connect decides.
bool isServiceData(PyObject* value) {
  if (!PyDict_Check(value)) return false;
  Py_ssize_t at = 0;
  PyObject *key, *item;
  // Every key must be a str. Values are not looked at, and an empty dict passes.
  while (PyDict_Next(value, &at, &key, &item))
    if (!isText(key)) return false;
  return true;
}

bool fits(Kind kind, PyObject* value) {
  switch (kind) {
    case Kind::Text: return isText(value);
    case Kind::OptionalText: return value == Py_None || isText(value);
    case Kind::Number: return isNumber(value);
    case Kind::Integer: return isInteger(value);
    // A non-bool 64-bit int such as 0, 1 or 7 is accepted too, but a float is not.
    case Kind::Boolean: return PyBool_Check(value) || isInteger(value);
    // An empty or false value counts as an empty list.
    case Kind::TextList:
      // A list or tuple of str passes, including an empty one. Anything else passes only when
      // falsy, such as None, 0 or "". A non-empty list holding one int fails.
      return ((PyList_Check(value) || PyTuple_Check(value)) && allOf(value, isText)) || isFalse(value);
    case Kind::ServiceData: return isServiceData(value);
  }
  return false;
}

}  // namespace

// A linear scan of the table; an unknown type gives nullptr.
const CommandForm* commandForm(std::string_view type) {
  for (const CommandForm& form : kForms)
    if (form.type == type) return &form;
  return nullptr;
}

std::optional<std::string> fieldProblem(const CommandForm& form, nb::handle cmd) {
  // Every request may state how long its host waits for the reply.
  static constexpr CommandField kReplyWithin{"reply_within", Kind::Number};
  // Room for every field slot of the form plus reply_within. Slots are collected up to the first
  // one with no name.
  std::array<const CommandField*, std::tuple_size_v<decltype(form.fields)> + 1> rules{};
  size_t count = 0;
  for (const CommandField& rule : form.fields) {
    if (rule.name == nullptr) break;
    rules[count++] = &rule;
  }
  rules[count++] = &kReplyWithin;
  // Rules are checked in table order, with reply_within last. Only the first failing rule is
  // reported.
  for (size_t i = 0; i < count; ++i) {
    const CommandField& rule = *rules[i];
    // `cmd` must be an actual dict here. A missing key gives nullptr, and no reference is owned.
    PyObject* value = PyDict_GetItemString(cmd.ptr(), rule.name);  // borrowed; never raises
    // A missing field fails only when it is required, and for a required field None counts as
    // missing. For an optional field, None goes on to the kind check, which only OptionalText and
    // a falsy TextList accept. So None for an optional Text is reported as "must be a text, not
    // NoneType".
    if (value == nullptr || (rule.required && value == Py_None)) {
      if (rule.required) return "field '" + std::string(rule.name) + "' is missing";
      continue;
    }
    // For example: field 'period' must be a number of 64-bit range, not str.
    if (!fits(rule.kind, value))
      return "field '" + std::string(rule.name) + "' must be " + expected(rule.kind) + ", not " +
             Py_TYPE(value)->tp_name;
  }
  return std::nullopt;
}

bool isCommandMap(nb::handle item) {
  // PyDict_Check also accepts dict subclasses. Anything else is logged with its type name and
  // dropped, not raised.
  if (PyDict_Check(item.ptr())) return true;
  logWarning(std::string("command dropped, not a map: ") + Py_TYPE(item.ptr())->tp_name);
  return false;
}

}  // namespace corvix::radiohive
