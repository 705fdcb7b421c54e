"""The README's example program, as a user copies it."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_example() -> str:
    """The one python block of the README's "Example" section."""
    section = README.read_text(encoding="utf-8").split("\n## Example\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)
    return block


def readme_example_at_module_level() -> str:
    """The example as many applications are written: main()'s body at module level under the
    guard, its globals alive at exit, one of them a bound method of a device object."""
    head, body = readme_example().split("\ndef main() -> None:\n", 1)
    body = body.split("\n\nif __name__", 1)[0]
    assert "\n    kit.terminate()" in body
    body = body.replace("\n    kit.terminate()", "\n    for fn in [ready[0].disconnect]: fn()\n    kit.terminate()")
    return head + '\nif __name__ == "__main__":\n' + body + "\n"
