#!/usr/bin/env python3
"""Runs the demonstration; called by scripts/demo.sh after the build."""
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support import presets, signing, wine  # noqa: E402

BUILD = presets.build_dir("demo")
RUN = os.path.join(BUILD, "run")
SITE = os.path.join(BUILD, "site")
SHOTS = os.path.join(BUILD, "screenshots")
SIGNING = os.path.join(BUILD, "signing")
PORT = presets.port("demo")
NEW_VERSION = 2


def screenshot(env, name):
    path = os.path.join(SHOTS, name)
    # The part of the screen where the status window and the sample's window are.
    subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", "-crop", "560x260+40+40", "+repage",
                    path], env=env, stderr=subprocess.DEVNULL)
    return path


def wait_for(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def local_version():
    try:
        with open(os.path.join(RUN, "sl.ver")) as f:
            text = f.read()
        return int(text.split("<localversion>")[1].split("</localversion>")[0])
    except (OSError, IndexError, ValueError):
        return 0


def main():
    reset = "--reset" in sys.argv
    if reset or not os.path.isdir(RUN):
        shutil.rmtree(RUN, ignore_errors=True)
        os.makedirs(RUN)
        with open(os.path.join(RUN, "sl.ver"), "w") as f:
            f.write("<localversion>1</localversion>\r\n")
    shutil.copy(os.path.join(BUILD, "StoneleafPatcher.exe"), RUN)
    shutil.copy(os.path.join(BUILD, "samples", "StoneleafMgr.exe"), RUN)
    os.makedirs(SHOTS, exist_ok=True)

    # Sign the sample update with the demonstration's certificate and publish
    # it, once: a published version never changes (publish.py refuses other
    # bytes under it), so a second run serves the same site.
    if reset:
        shutil.rmtree(SITE, ignore_errors=True)
    if not os.path.exists(os.path.join(SITE, "Updates", "slu%d.exe" % NEW_VERSION)):
        signed = os.path.join(BUILD, "sample_update-signed.exe")
        signing.sign(os.path.join(BUILD, "samples", "sample_update.exe"), signed, SIGNING)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "publish.py"), "--program", signed,
                        "--version", str(NEW_VERSION), "--cert", os.path.join(SIGNING, "publisher.crt"),
                        "--site", SITE], check=True)

    with wine.display(wine.env(os.path.join(BUILD, "wineprefix"), STONELEAF_SAMPLE_SECONDS="6")) as (env, own):
        wine.ensure_prefix(env["WINEPREFIX"], env)
        shots = demonstrate(env, own)
    for shot in shots:
        print("demo: screenshot %s" % shot)
    if not shots:
        print("demo: shown on display %s" % os.environ.get("DISPLAY"))


def show_log(env, lines=8):
    """Where the updater's log is, as Windows and as Linux name it, and its
    last lines."""
    wine_cmd = env.get("WINE", "wine")
    folder = subprocess.run([wine_cmd, "cmd", "/c", "echo %LOCALAPPDATA%"], env=env, capture_output=True,
                            text=True).stdout.strip()
    windows = folder + "\\Stoneleaf\\Patcher\\patcher.log"
    unix = subprocess.run(["winepath", "-u", windows], env=env, capture_output=True, text=True).stdout.strip()
    print("demo: the log is %s (%s); its last lines:" % (windows, unix))
    try:
        with open(unix, errors="replace") as f:
            for line in f.read().splitlines()[-lines:]:
                print("  " + line)
    except OSError as e:
        print("  (not readable: %s)" % e)


def demonstrate(env, xvfb):
    """Serves the site and runs the updater; returns the screenshots taken
    (on a display of the demonstration's own only)."""
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "server", "update_server.py"), "--site", SITE,
                               "--port", str(PORT), "--rate", "120000", "--delay", "2"],
                              stderr=subprocess.DEVNULL)
    shots = []
    try:
        time.sleep(0.5)
        before = local_version()
        print("demo: sl.ver records version %d; the server offers version %d" % (before, NEW_VERSION))
        patcher = subprocess.Popen([env.get("WINE", "wine"), "StoneleafPatcher.exe"], cwd=RUN, env=env)
        if before != NEW_VERSION:
            time.sleep(1.2)
            if xvfb:
                shots.append(screenshot(env, "1-checking.png"))
            update = os.path.join(RUN, "slu%d.exe.tmp" % NEW_VERSION)
            size = os.path.getsize(os.path.join(SITE, "Updates", "slu%d.exe" % NEW_VERSION))
            wait_for(lambda: os.path.exists(update) and os.path.getsize(update) > size * 0.45, 30)
            if xvfb:
                shots.append(screenshot(env, "2-downloading.png"))
            wait_for(lambda: local_version() == NEW_VERSION, 30)
            time.sleep(1.5)
            if xvfb:
                shots.append(screenshot(env, "3-updated-and-started.png"))
        if before == NEW_VERSION:
            # The second run's own window, while it checks; the versions are
            # equal, so the main program follows at once.
            time.sleep(1.2)
            if xvfb:
                shots.append(screenshot(env, "4-up-to-date-started.png"))
        patcher.wait(60)
        after = local_version()
        print("demo: the updater ended with exit status %d; sl.ver now records version %d" % (patcher.returncode,
                                                                                               after))
        if before != NEW_VERSION:
            print("demo: run it again: the versions are equal and the main program starts at once")
        show_log(env)
        time.sleep(5)  # the sample main program closes itself
    finally:
        server.terminate()
        server.wait()
    return shots


if __name__ == "__main__":
    main()
