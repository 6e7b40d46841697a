# SPDX-License-Identifier: MIT
"""The service's values, by the names of src/netd/netd_values.h.

Read from that header, so that the scenario cases name a value as the C++
code does and the numbers stand in one place only:

    from netd_values import NETD_ORIGIN_LINK_LOCAL
"""

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parents[2] / "src" / "netd" / "netd_values.h"

# "    NETD_ORIGIN_STATIC = 1," inside an enum of the header.
_ENUMERATOR = re.compile(r"^\s*(NETD_\w+)\s*=\s*(-?\d+)\b", re.MULTILINE)


def read(header=HEADER):
    """Every NETD_ enumerator of the header, by name."""
    values = {name: int(number) for name, number in _ENUMERATOR.findall(header.read_text())}
    if not values:
        raise RuntimeError(f"{header}: no NETD_ enumerator found")
    return values


VALUES = read()
globals().update(VALUES)
__all__ = sorted(VALUES)
