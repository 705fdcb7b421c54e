"""nanobind's stub generator (same options), with these changes for this package's modules.

- A private class bound by the module is kept, with its public members: public calls return
  them (`Scrivlet.bind`, `iter_bin_records`), and a name left out of the stub would make a
  type checker see Any there. Other private names stay out.
- A method written against the C API (a method descriptor, as `_BoundScrivlet.w`) becomes a
  method taking anything, where nanobind would write an attribute of an undefined type.
- `__slots__` is left out: it says nothing to a type checker, and nanobind writes it as a
  tuple holding a string.
- A class made unhashable (`__hash__ = None`, as a list is) says so as typeshed's list
  does, where nanobind would write an assignment a checker refuses.
- A class method made from a nanobind function (`Sigframe.from_flatbuffers`) keeps that
  function's signature, where nanobind would write one taking anything.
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
        if name == "__hash__" and value is None and parent is not None:
            class_var = self.import_object("typing", "ClassVar")
            self.write_ln(f"__hash__: {class_var}[None]  # type: ignore[assignment]\n")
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
        if isinstance(fn, classmethod) and type(fn.__func__).__module__ == "nanobind":
            # nanobind writes a plain function inside a class as a static method, and the
            # class argument as an object.
            start = len(self.output)
            self.put_nb_func(fn.__func__, name)
            indent = "    " * self.depth
            written = self.output[start:].replace(f"{indent}@staticmethod\n", f"{indent}@classmethod\n", 1)
            written = written.replace(f"def {name}(cls: object", f"def {name}(cls", 1)
            self.output = self.output[:start] + written
            return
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
