"""nanobind's report, at exit, of the bound objects still alive: the kit asks for it only
where CORVIX_LEAK_REPORT is 1, and the tests set it for every program they run, so that an
empty stderr at exit is also their leak check."""

import os

LEAK_REPORT = "CORVIX_LEAK_REPORT"


def without_kit_settings(environ=os.environ) -> dict:
    """`environ` without the kit's settings, the leak report kept."""
    return {k: v for k, v in environ.items() if not k.startswith("CORVIX_") or k == LEAK_REPORT}
