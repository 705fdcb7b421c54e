"""nanobind's stub generator (same options), with three changes for this package's modules.

- A private class bound by the module is kept, with its public members: public calls return
  them (`Scrivlet.bind`, `iter_bin_records`), and a name left out of the stub would make a
  type checker see Any there. Other private names stay out.
- A method written against the C API (a method descriptor, as `_BoundScrivlet.w`) becomes a
  method taking anything, where nanobind would write an attribute of an undefined type.
- `__slots__` is left out: it says nothing to a type checker, and nanobind writes it as a
  tuple holding a string.
"""

import types

from nanobind import stubgen


class StubGen(stubgen.StubGen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.all_private = self.include_private

    def put(self, value, name=None, parent=None):
        if name == "__slots__":
            return
        # Looked at again for every member, so only the class itself escapes the private filter.
        self.include_private = self.all_private or (
            isinstance(value, type)
            and value.__name__ == name
            and value.__module__ == self.module.__name__
            and type(value).__module__ == "nanobind"
        )
        super().put(value, name, parent)

    def is_function(self, tp):
        return issubclass(tp, types.MethodDescriptorType) or super().is_function(tp)

    def put_function(self, fn, name=None, parent=None):
        if not isinstance(fn, types.MethodDescriptorType):
            return super().put_function(fn, name, parent)
        any_type = self.import_object("typing", "Any")
        self.write_ln(f"def {name}(self, *args: {any_type}, **kwargs: {any_type}) -> {any_type}:")
        self.depth += 1
        if fn.__doc__ and self.include_docstrings:
            self.put_docstr(fn.__doc__)
        else:
            self.write_ln("...")
        self.depth -= 1
        self.write("\n")


if __name__ == "__main__":
    stubgen.StubGen = StubGen
    stubgen.main()
