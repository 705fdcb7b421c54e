// The plain records of the device protocol as Python classes: every field a Python value
// that may be read and replaced, construction by position or name with per-field
// defaults, equality by fields, a repr, and for the configuration and capability records
// their byte forms (to_bytes, from_bytes).
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "armvale/records.h"
#include "pyutil/export.h"

namespace corvix::armvale::py {

namespace nb = nanobind;

// Ids of the record classes: the nine coded records first, in RecordKind order.
enum RecordId : int {
  kRequestRecord = static_cast<int>(kRecordKindCount),
  kResponseRecord,
  kCharacteristicRecord,
};

// One record class: its fields, in declaration order.
template <int Id, size_t N>
struct Record {
  static constexpr int kId = Id;
  static constexpr size_t kFieldCount = N;
  std::array<nb::object, N> fields;

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (const nb::object& field : nb::inst_ptr<Record>(self)->fields) Py_VISIT(field.ptr());
    return 0;
  }
  static int clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    for (nb::object& field : nb::inst_ptr<Record>(self)->fields) field.reset();
    return 0;
  }
  static inline PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {0, nullptr},
  };
};

using EmgRawDataConfig = Record<static_cast<int>(RecordKind::EmgRawDataConfig), 4>;
using EmgRawDataCap = Record<static_cast<int>(RecordKind::EmgRawDataCap), 4>;
using EegRawDataConfig = Record<static_cast<int>(RecordKind::EegRawDataConfig), 5>;
using EegRawDataCap = Record<static_cast<int>(RecordKind::EegRawDataCap), 4>;
using EcgRawDataConfig = Record<static_cast<int>(RecordKind::EcgRawDataConfig), 5>;
using EcgRawDataCap = Record<static_cast<int>(RecordKind::EcgRawDataCap), 4>;
using ImuRawDataConfig = Record<static_cast<int>(RecordKind::ImuRawDataConfig), 5>;
using BrthRawDataConfig = Record<static_cast<int>(RecordKind::BrthRawDataConfig), 5>;
using PpgRawDataConfig = Record<static_cast<int>(RecordKind::PpgRawDataConfig), 5>;
using Request = Record<kRequestRecord, 3>;          // cmd, has_res, body
using Response = Record<kResponseRecord, 3>;        // code, cmd, data
using Characteristic = Record<kCharacteristicRecord, 3>;  // uuid, service_uuid, descriptor_uuids

// --- shared behaviour of the record classes (records_py.cpp) ------------------------------

// "Name(field=repr, ...)", "..." for a record met again inside its own fields.
CORVIX_EXPORT nb::str recordRepr(nb::handle self, const char* name, std::span<const char* const> names,
                                 std::span<const nb::object> fields);
// The comparison of two records' fields, as tuples compare.
CORVIX_EXPORT nb::object fieldsEqual(std::span<const nb::object> mine, std::span<const nb::object> theirs);
// The byte form of a coded record. OverflowError for a value that does not fit its field,
// TypeError for one that is no number (or, for `reserved`, no sequence).
CORVIX_EXPORT nb::bytes recordToBytes(RecordKind kind, std::span<const char* const> names,
                                      std::span<const nb::object> fields);
// The field values decoded from a bytes-like object: ValueError for a length the layout
// does not take, TypeError for no bytes at all.
CORVIX_EXPORT std::vector<nb::object> recordFieldsFromBytes(RecordKind kind, nb::handle data);
// The class of each coded record, noted when it is bound; a record of `kind` decoded
// from a bytes-like object, as from_bytes makes it.
CORVIX_EXPORT void setRecordType(RecordKind kind, nb::handle type);
// `type` (the record class of `kind` when not given) makes the record.
CORVIX_EXPORT nb::object recordFromBytes(RecordKind kind, nb::handle data, nb::handle type = nb::handle());
// A new PpgRawDataConfig's `reserved` when none was given.
CORVIX_EXPORT nb::list defaultReserved();

// The Python classes, once bound (for building instances from native code).
CORVIX_EXPORT nb::object makeResponse(nb::object code, nb::object command, nb::object data);

// --- binding ------------------------------------------------------------------------------

template <typename R, size_t Required, size_t... I>
void defineRecordInit(nb::class_<R>& cls, const std::array<const char*, R::kFieldCount>& names,
                      const std::array<nb::object, R::kFieldCount>& defaults, std::index_sequence<I...>) {
  auto argument = [&](size_t i) {
    nb::arg a(names[i]);
    return a.none();
  };
  auto withDefault = [&]<size_t K>() {
    if constexpr (K < Required)
      return argument(K);
    else
      return nb::arg_v(argument(K), nb::object(defaults[K]));
  };
  cls.def(
      "__init__",
      [](R* self, decltype((void)I, nb::handle())... values) {
        new (self) R{{nb::borrow(values)...}};
        if constexpr (R::kId == static_cast<int>(RecordKind::PpgRawDataConfig)) {
          if (self->fields[4].is_none()) self->fields[4] = defaultReserved();
        }
      },
      withDefault.template operator()<I>()...);
}

// Binds a record class: `Required` leading fields without default, the rest defaulting to
// `defaults`. Equal by fields, unhashable (it is mutable), with a repr and __match_args__.
template <typename R, size_t Required = 0>
nb::class_<R> bindRecord(nb::handle scope, const char* name, const std::array<const char*, R::kFieldCount>& names,
                         const std::array<nb::object, R::kFieldCount>& defaults, const char* doc) {
  nb::class_<R> cls(scope, name, nb::type_slots(R::slots), doc);
  defineRecordInit<R, Required>(cls, names, defaults, std::make_index_sequence<R::kFieldCount>());
  for (size_t i = 0; i < R::kFieldCount; ++i) {
    cls.def_prop_rw(
        names[i], [i](const R& self) { return self.fields[i]; },
        [i](R& self, nb::handle value) { self.fields[i] = nb::borrow(value); }, nb::for_setter(nb::arg("value").none()));
  }
  static const std::array<const char*, R::kFieldCount> kNames = names;
  static const char* const kName = name;
  cls.def("__repr__", [](nb::handle self) {
    return recordRepr(self, kName, kNames, nb::inst_ptr<R>(self)->fields);
  });
  // Records of the same class only, as dataclasses compare.
  cls.def(
      "__eq__",
      [](nb::handle self, nb::handle other) -> nb::object {
        if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
        return fieldsEqual(nb::inst_ptr<R>(self)->fields, nb::inst_ptr<R>(other)->fields);
      },
      nb::arg("other").none());
  nb::setattr(cls, "__hash__", nb::none());
  nb::list matchArgs;
  for (const char* field : names) matchArgs.append(field);
  nb::setattr(cls, "__match_args__", nb::tuple(matchArgs));
  return cls;
}

// Binds a configuration or capability record: a record with every field defaulted, its
// to_bytes and its class-level from_bytes.
template <typename R>
nb::class_<R> bindCodedRecord(nb::handle scope, const char* name, const std::array<const char*, R::kFieldCount>& names,
                              const std::array<nb::object, R::kFieldCount>& defaults, const char* doc) {
  nb::class_<R> cls = bindRecord<R>(scope, name, names, defaults, doc);
  static const std::array<const char*, R::kFieldCount> kNames = names;
  constexpr RecordKind kind = static_cast<RecordKind>(R::kId);
  cls.def("to_bytes", [](const R& self) { return recordToBytes(kind, kNames, self.fields); },
          "The record's fields in the byte form of its set command.");
  // A class method, so a subclass gets a record of its own class.
  nb::object fromBytes = nb::cpp_function(
      [](nb::handle type, nb::handle data) { return recordFromBytes(kind, data, type); }, nb::arg("cls"),
      nb::arg("data").none(), "A new record from the data of a device's answer.");
  cls.attr("from_bytes") = nb::steal(PyClassMethod_New(fromBytes.ptr()));
  setRecordType(kind, cls);
  return cls;
}

}  // namespace corvix::armvale::py
