"""Running Windows programs under Wine: the environment, the prefix of a
build tree, and an Xvfb display when none is given."""
import contextlib
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("WINE", "wine")
DESKTOP_COLOUR = "#3a6ea5"  # Windows' default desktop background


def env(prefix, base=None, **extra):
    """The environment for Wine programs with the given prefix: quiet, and
    without the .NET and HTML engines' first-start dialogs."""
    out = dict(os.environ if base is None else base)
    out.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    out.update(extra)
    return out


def ensure_prefix(prefix, environment=None):
    """Makes the prefix once and keeps a wineserver running for it, with
    Wine's services on the display of environment (default: this process's)."""
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "wine-prefix.sh"), prefix],
                   env=env(prefix, environment), check=True)


@contextlib.contextmanager
def display(environment, size="640x480x24"):
    """Yields environment with a DISPLAY: its own, or a new Xvfb display that
    goes away afterwards (True as the second value then)."""
    if environment.get("DISPLAY"):
        yield environment, False
        return
    for number in range(90, 120):
        if not os.path.exists("/tmp/.X%d-lock" % number):
            break
    else:
        raise RuntimeError("no free X display number")
    # -noreset: the server keeps the desktop's colour when its last client
    # (xsetroot) goes.
    proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    # Windows' own desktop colour, where Xvfb would show black.
    subprocess.run(["xsetroot", "-solid", DESKTOP_COLOUR], env=dict(environment, DISPLAY=":%d" % number),
                   stderr=subprocess.DEVNULL)
    try:
        yield dict(environment, DISPLAY=":%d" % number), True
    finally:
        subprocess.run(["wineserver", "-k"], env=environment, stderr=subprocess.DEVNULL)
        proc.terminate()
        proc.wait()
