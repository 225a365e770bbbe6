"""The factor every time bound of the tests is multiplied by, so that a bound
follows the work a step does and a slow or busy machine can widen it:
CGI_TEST_TIME_SCALE, a whole number of at least 1 (default 1; the CMake
suite scales ctest's own limits by the same factor). A scaled bound is a hang
check, never a speed goal: speed lives in bench/."""

import os


def _factor():
    v = os.environ.get("CGI_TEST_TIME_SCALE", "")
    return int(v) if v.isdigit() and 1 <= int(v) <= 1000 else 1


SCALE = _factor()


def scaled(seconds):
    """`seconds` times the factor."""
    return seconds * SCALE


def hang_message(what, seconds):
    """The failure text of a bound that is a hang check: what was awaited, the
    bound as scaled, and how to widen it."""
    return ("hang check: %s within %g s (a bound of %g s times CGI_TEST_TIME_SCALE=%d; "
            "raise the factor on a slow or busy machine)" % (what, scaled(seconds), seconds, SCALE))
