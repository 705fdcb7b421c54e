// A block's channel lists (ChannelList) and each channel's samples (SampleList) read as
// Python lists are read: an item by index (negative counts from the end), a slice as a
// new plain list, search, counting, comparison and concatenation, with list's rules and
// messages. Python objects are made only for the items a read hands out or must compare:
// a Sample searched for or compared is matched by identity without making the others.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/export.h"
#include "sigframe/sample.h"
#include "sigframe/sigframe_data.h"

namespace corvix::py {

namespace nb = nanobind;

// How a list's items meet Python; one for each of the two list types.
struct CORVIX_EXPORT SampleItems {
  using List = SampleChannel;
  static size_t size(const SampleChannel& list) { return list.size(); }
  // The sample object of slot `i`; the slot is shared from then on, so the object and
  // the list stay one sample.
  static nb::object item(SampleChannel& list, size_t i);
  // Whether slot `i` equals `value` by list's rule (identity first, then ==).
  static bool matches(SampleChannel& list, size_t i, nb::handle value);
  static bool sameAt(const SampleChannel& a, const SampleChannel& b, size_t i);
};

struct CORVIX_EXPORT ChannelItems {
  using List = ChannelList;
  static size_t size(const ChannelList& list) { return list.channels.size(); }
  static nb::object item(ChannelList& list, size_t i);
  static bool matches(ChannelList& list, size_t i, nb::handle value);
  static bool sameAt(const ChannelList& a, const ChannelList& b, size_t i);
};

template <typename Items>
struct CORVIX_EXPORT ListReads {
  using List = typename Items::List;

  static size_t size(const List& list) { return Items::size(list); }
  // list[index] for anything but a slice: IndexError and TypeError as list gives them.
  static nb::object item(List& list, nb::handle index);
  static nb::list slice(List& list, const nb::slice& range);
  // Every item, in order, as a new plain list.
  static nb::list items(List& list);
  static nb::object reversed(List& list);
  static bool contains(List& list, nb::handle value);
  static Py_ssize_t count(List& list, nb::handle value);
  static Py_ssize_t index(List& list, nb::handle value, nb::handle start, nb::handle stop);
  // Equal to a list or to a list of the same type; NotImplemented for anything else.
  static nb::object equals(List& list, nb::handle other);
  // self + other (other + self when `reflected`) as a new plain list, for another list
  // of the kit's or a Python list; NotImplemented for anything else.
  static nb::object concat(List& list, nb::handle other, bool reflected);
};

// The argument of list[index] for anything but a slice, so that a binding takes slices
// and the rest in two overloads; taken as it is, for item() to refuse as list does.
struct ListIndex {
  nb::handle value;
};

extern template struct ListReads<SampleItems>;
extern template struct ListReads<ChannelItems>;

using SampleListReads = ListReads<SampleItems>;
using ChannelListReads = ListReads<ChannelItems>;

}  // namespace corvix::py

namespace nanobind::detail {

template <>
struct type_caster<corvix::py::ListIndex> {
  NB_TYPE_CASTER(corvix::py::ListIndex, const_name("typing.SupportsIndex"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (PySlice_Check(src.ptr())) return false;
    value.value = src;
    return true;
  }
};

}  // namespace nanobind::detail
