/*
 * Implements Python list reads for a block's channel lists and for each channel's samples.
 * SampleItems and ChannelItems say how one slot is made into a Python object, matched against a
 * value, and compared by identity with the same slot of another list. ListReads builds indexing,
 * slicing, search, counting, equality and concatenation from those three operations. Making an
 * object or calling == can run Python code that changes the list, so every loop reads the list's
 * size again on each step. Matching takes identity shortcuts where it can, so objects are made
 * only for the slots a read hands out or must compare by ==.
 */
#include "sigframe/list_reads_py.h"

#include <nanobind/stl/shared_ptr.h>

#include <algorithm>

namespace corvix::py {
namespace {

// The sample type's object: looked up once, as every comparison asks.
PyTypeObject* sampleType() {
  // The lookup is cached in a function static. A null handle, from a call made before the type is
  // registered, is not kept, because `!type` tries again on the next call.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(nb::type<SampleValue>().ptr());
  return type;
}

// Compared against Py_TYPE by exact type, so a Python subclass of SampleList does not take the
// identity path in ChannelItems::matches.
PyTypeObject* sampleListType() {
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(nb::type<SampleChannel>().ptr());
  return type;
}

// list's rule for an item and a value: identity, then ==.
bool equalObjects(nb::handle item, nb::handle value) {
  // PyObject_RichCompareBool treats an identical object as equal before it calls ==. It returns -1
  // when == raises, and that error is passed on here.
  const int equal = PyObject_RichCompareBool(item.ptr(), value.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal != 0;
}

template <typename List>
List* ownList(nb::handle value) {
  // Gives null when `value` does not hold a C++ List of this type. Callers use this both as a type
  // test and to reach the C++ list.
  List* list = nullptr;
  return nb::try_cast(value, list) ? list : nullptr;
}

// Two channels match when each slot holds the very same sample storage; the values are not
// compared. The same channel object matches itself without a loop, and channels of different sizes
// never match.
bool sameSamples(const SampleChannel& a, const SampleChannel& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SampleItems::sameAt(a, b, i)) return false;
  return true;
}

// A start or stop of index(): list's conversion, counted from the end when negative.
Py_ssize_t searchBound(nb::handle value, size_t size) {
  // Raises the same TypeError and message as list.index for a bound that is not an integer.
  if (!PyIndex_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "slice indices must be integers or have an __index__ method");
    throw nb::python_error();
  }
  // A null exception type makes PyNumber_AsSsize_t clamp to the Py_ssize_t range, so the default
  // stop PY_SSIZE_T_MAX stays huge and the loop in index() bounds it. Example with size 5: -2
  // becomes 3, and -10 becomes 0.
  Py_ssize_t at = PyNumber_AsSsize_t(value.ptr(), nullptr);  // beyond the range: clamped
  if (at == -1 && PyErr_Occurred()) throw nb::python_error();
  if (at < 0) at = std::max<Py_ssize_t>(0, at + static_cast<Py_ssize_t>(size));
  return at;
}

// Used by concat to accept either of the kit's list types as the other operand.
bool isKitList(nb::handle value) {
  return ownList<SampleChannel>(value) != nullptr || ownList<ChannelList>(value) != nullptr;
}

}  // namespace

// --- the items -------------------------------------------------------------------------------

nb::object SampleItems::item(SampleChannel& list, size_t i) { return nb::cast(list.share(i)); }

bool SampleItems::matches(SampleChannel& list, size_t i, nb::handle value) {
  // A Sample has no == of its own, so a sample object equals a slot only by being the
  // slot's own object; a plain slot has none yet and needs none made to tell.
  if (Py_TYPE(value.ptr()) == sampleType() && nb::inst_ready(value))
    return &list.at(i) == nb::inst_ptr<SampleValue>(value);
  // Any other value is compared by list's rule against the slot's object. Making that object
  // shares the slot from then on.
  return equalObjects(item(list, i), value);
}

// Identity of storage: two lists agree at `i` only when both slots are one shared sample.
bool SampleItems::sameAt(const SampleChannel& a, const SampleChannel& b, size_t i) { return &a.at(i) == &b.at(i); }

nb::object ChannelItems::item(ChannelList& list, size_t i) { return nb::cast(list.channels[i]); }

bool ChannelItems::matches(ChannelList& list, size_t i, nb::handle value) {
  // A copy of the shared pointer, so the channel stays alive while the comparison below runs
  // Python code that could remove it from `list`.
  const SharedChannel channel = list.channels[i];
  if (channel) {
    // An exact SampleList is compared slot by slot by identity. An exact plain list is compared
    // item by item through SampleListReads::equals. Anything else, and any null channel, falls
    // back to the channel's object and ==.
    if (Py_TYPE(value.ptr()) == sampleListType()) {
      if (const SampleChannel* other = ownList<SampleChannel>(value)) return sameSamples(*channel, *other);
    } else if (PyList_CheckExact(value.ptr())) {
      // equals returns a bool here, never NotImplemented, because `value` is an exact list.
      return nb::cast<bool>(SampleListReads::equals(*channel, value));
    }
  }
  return equalObjects(item(list, i), value);
}

bool ChannelItems::sameAt(const ChannelList& a, const ChannelList& b, size_t i) {
  const SharedChannel& x = a.channels[i];
  const SharedChannel& y = b.channels[i];
  // A null channel equals only another null channel.
  if (!x || !y) return x == y;
  return sameSamples(*x, *y);
}

// --- list's reads ------------------------------------------------------------------------------
// Items are made one at a time and each one's position is checked again before it is
// made: making an object can run the collector, and with it Python code that may change
// the list.

template <typename Items>
nb::object ListReads<Items>::item(List& list, nb::handle index) {
  // Same TypeError and message that list gives for a non-integer index.
  if (!PyIndex_Check(index.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(index.ptr())->tp_name);
    throw nb::python_error();
  }
  // Passing IndexError makes an int too large for Py_ssize_t raise IndexError instead of
  // OverflowError, as list does.
  Py_ssize_t at = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
  if (at == -1 && PyErr_Occurred()) throw nb::python_error();
  const auto size = static_cast<Py_ssize_t>(Items::size(list));
  // Example with size 4: -1 becomes 3, and -5 becomes -1, which is refused below.
  if (at < 0) at += size;
  if (at < 0 || at >= size) throw nb::index_error("list index out of range");
  return Items::item(list, static_cast<size_t>(at));
}

template <typename Items>
nb::list ListReads<Items>::slice(List& list, const nb::slice& range) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  // Unpacks the slice and adjusts it to the current size. Example: size 5 and [::2] give start 0,
  // step 2 and count 3, so slots 0, 2 and 4 are read.
  if (PySlice_Unpack(range.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
  const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(Items::size(list)), &start, &stop, step);
  nb::list out;
  for (Py_ssize_t k = 0, at = start; k < count; ++k, at += step) {
    // The list can shrink while items are made, so the slice stops early instead of reading past
    // the end.
    if (static_cast<size_t>(at) >= Items::size(list)) break;
    out.append(Items::item(list, static_cast<size_t>(at)));
  }
  return out;
}

template <typename Items>
nb::list ListReads<Items>::items(List& list) {
  nb::list out;
  // The size is read again on each pass, so the list comes out as it stands at each step.
  for (size_t i = 0; i < Items::size(list); ++i) out.append(Items::item(list, i));
  return out;
}

template <typename Items>
nb::object ListReads<Items>::reversed(List& list) {
  // A snapshot reversed as a plain list. Changes made to the list after the call do not show in
  // the iterator.
  nb::list out = items(list);
  if (PyList_Reverse(out.ptr()) < 0) throw nb::python_error();
  return nb::iter(out);
}

template <typename Items>
bool ListReads<Items>::contains(List& list, nb::handle value) {
  // Each match may run Python == and may change the list, so the bound is read again on each pass.
  for (size_t i = 0; i < Items::size(list); ++i)
    if (Items::matches(list, i, value)) return true;
  return false;
}

template <typename Items>
Py_ssize_t ListReads<Items>::count(List& list, nb::handle value) {
  Py_ssize_t found = 0;
  for (size_t i = 0; i < Items::size(list); ++i)
    if (Items::matches(list, i, value)) ++found;
  return found;
}

template <typename Items>
Py_ssize_t ListReads<Items>::index(List& list, nb::handle value, nb::handle start, nb::handle stop) {
  // Both bounds are converted before any matching, so a bad stop is refused even when a match
  // would come first. Example with size 5: start -2 begins the search at 3.
  const Py_ssize_t from = searchBound(start, Items::size(list));
  const Py_ssize_t to = searchBound(stop, Items::size(list));
  // `to` can be far past the end, so the loop is also bounded by the current size.
  for (Py_ssize_t i = from; i < to && static_cast<size_t>(i) < Items::size(list); ++i)
    if (Items::matches(list, static_cast<size_t>(i), value)) return i;
  // ValueError with list's message, showing the repr of the value.
  PyErr_Format(PyExc_ValueError, "%R is not in list", value.ptr());
  throw nb::python_error();
}

template <typename Items>
nb::object ListReads<Items>::equals(List& list, nb::handle other) {
  // The other operand is a list of the same kit type, so slots are compared by identity and no
  // Python objects are made.
  if (const List* same = ownList<List>(other)) {
    if (same == &list) return nb::bool_(true);
    if (Items::size(*same) != Items::size(list)) return nb::bool_(false);
    for (size_t i = 0; i < Items::size(list); ++i)
      if (!Items::sameAt(list, *same, i)) return nb::bool_(false);
    return nb::bool_(true);
  }
  // PyList_Check also accepts list subclasses. For anything else NotImplemented lets Python try
  // the other operand's __eq__.
  if (!PyList_Check(other.ptr())) return nb::borrow(Py_NotImplemented);
  // Read again on each use, because == run by matches can change the other list's size.
  const auto otherSize = [&] { return static_cast<size_t>(PyList_GET_SIZE(other.ptr())); };
  if (otherSize() != Items::size(list)) return nb::bool_(false);
  for (size_t i = 0; i < Items::size(list) && i < otherSize(); ++i) {
    nb::object value = nb::borrow(PyList_GET_ITEM(other.ptr(), static_cast<Py_ssize_t>(i)));
    if (!Items::matches(list, i, value)) return nb::bool_(false);
  }
  // A size change in either list during the loop makes the result false.
  return nb::bool_(otherSize() == Items::size(list));
}

template <typename Items>
nb::object ListReads<Items>::concat(List& list, nb::handle other, bool reflected) {
  // Other operand types get NotImplemented, so Python raises its own TypeError for something like
  // a tuple.
  if (!PyList_Check(other.ptr()) && !isKitList(other)) return nb::borrow(Py_NotImplemented);
  nb::list mine = items(list);
  // PySequence_List copies either kind of operand into a fresh plain list by iterating it.
  nb::object theirs = nb::steal(PySequence_List(other.ptr()));
  if (!theirs.is_valid()) throw nb::python_error();
  // When `reflected`, this is other + self, for __radd__.
  nb::object joined =
      nb::steal(reflected ? PySequence_Concat(theirs.ptr(), mine.ptr()) : PySequence_Concat(mine.ptr(), theirs.ptr()));
  if (!joined.is_valid()) throw nb::python_error();
  return joined;
}

// The only two instantiations; the header's extern declarations rely on them.
template struct ListReads<SampleItems>;
template struct ListReads<ChannelItems>;

}  // namespace corvix::py
