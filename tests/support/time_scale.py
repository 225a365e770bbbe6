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


def arm_whole_run_check(seen=None):
    """Ends the process a little before ctest's own limit (CGI_TEST_LIMIT_S,
    which the CMake suite sets) would kill it without a word: first it writes
    the hang message, every thread's stack (what each waits on) and seen(),
    what the test saw last. Does nothing without the variable."""
    import faulthandler
    import sys
    import threading

    limit = os.environ.get("CGI_TEST_LIMIT_S", "")
    if not limit.isdigit():
        return
    limit = int(limit)
    at = max(limit - 15, limit * 0.9)

    def report():
        sys.stderr.write("hang check: the whole run is past %g s of ctest's limit of %d s "
                         "(CGI_TEST_TIME_SCALE=%d); where each thread waits:\n" % (at, limit, SCALE))
        faulthandler.dump_traceback(sys.stderr, all_threads=True)
        if seen is not None:
            sys.stderr.write(seen())
        sys.stderr.flush()
        os._exit(1)

    timer = threading.Timer(at, report)
    timer.daemon = True
    timer.start()
