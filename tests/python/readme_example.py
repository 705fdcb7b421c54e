"""The README's example program, as a user copies it."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_example() -> str:
    """The one python block of the README's "Example" section."""
    section = README.read_text(encoding="utf-8").split("\n## Example\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)
    return block
