#!/usr/bin/env python3
"""Measures the real updater under Wine against the loopback server and
prints one table: medians over repeated runs, their spread (min to max), and
the ratio to each row's reference. Called by scripts/bench.sh."""
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from support import presets, wine  # noqa: E402

BUILD = presets.build_dir("test")
os.environ.setdefault("PATCHER_EXE", os.path.join(BUILD, "StoneleafPatcher.exe"))
os.environ.setdefault("DRIVER_EXE", os.path.join(BUILD, "tests", "patcher_driver.exe"))
os.environ.setdefault("STUB_EXE", os.path.join(BUILD, "tests", "recorder_stub.exe"))
os.environ.setdefault("SIGNING_DIR", os.path.join(BUILD, "signing"))
os.environ.setdefault("PATCHER_PORT", str(presets.port("test")))
os.environ.setdefault("SUPPORT_ADDRESS", "support@stoneleaf.example")
os.environ.setdefault("E2E_WORK_DIR", os.path.join(BUILD, "bench-work"))
os.environ.update(wine.env(os.path.join(BUILD, "wineprefix")))

import patcher_harness as h  # noqa: E402
from support.scenario_server import Scenario, ScenarioServer, http_response  # noqa: E402

FLOOR_START = os.path.join(BUILD, "bench", "floor_start.exe")
FLOOR_UPDATE = os.path.join(BUILD, "bench", "floor_update.exe")
FLOOR_MICRO = os.path.join(BUILD, "bench", "floor_micro.exe")
# Another build of the updater to measure beside this one (for before and after).
BEFORE = os.environ.get("BENCH_BEFORE_EXE")
# The same updater built without its log (scripts/bench.sh builds it).
NOLOG = os.environ.get("BENCH_NOLOG_EXE")
# The updater built with offline start (the test build's own, by default):
# its start when the server cannot be reached, beside the up-to-date start.
OFFLINE = os.environ.get("BENCH_OFFLINE_EXE", os.path.join(BUILD, "tests", "patcher_offline_start.exe"))
# The updater built for https (the test build's own).
HTTPS = os.environ.get("BENCH_HTTPS_EXE", os.path.join(BUILD, "tests", "patcher_https.exe"))
WORK = os.environ["E2E_WORK_DIR"]
FILETIME_EPOCH = 11644473600
ROWS = []


def stub_times(run):
    """Unix times at which the stub programs began, by name."""
    with open(run.path("started.log"), "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    return {line.split("\t")[0]: int(line.split("\t")[3]) / 1e7 - FILETIME_EPOCH for line in lines}


def timed_start(run, argv, started_name, timeout=300):
    """Seconds from launching argv in the run's folder to the stub's start."""
    log = run.path("started.log")
    if os.path.exists(log):
        os.remove(log)
    t0 = time.time()
    proc = subprocess.Popen(argv, cwd=run.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.wait(timeout)
    deadline = time.time() + 20
    while time.time() < deadline:
        if os.path.exists(log):
            times = stub_times(run)
            if started_name in times:
                return times[started_name] - t0
        time.sleep(0.02)
    raise RuntimeError("%s did not start %s" % (argv, started_name))


def row(name, samples, reference=None, ref_name="", goal="", paired_with=None):
    """paired_with: the reference's samples, each taken back to back with the
    sample of the same index; the median of their ratios is shown beside the
    ratio of the medians (a slow phase of a loaded machine then hits both
    sides of a pair)."""
    med = statistics.median(samples)
    ratio = med / reference if reference else None
    paired = statistics.median(a / b for a, b in zip(samples, paired_with)) if paired_with else None
    ROWS.append((name, med, min(samples), max(samples), ref_name, reference, ratio, paired, goal))
    print("  %-38s median %.6f s (%d runs)" % (name, med, len(samples)), flush=True)
    return med


def paired_runs(count, *measures):
    """Runs each measure count times, back to back, the order reversed every
    other time; returns the samples of each."""
    samples = [[] for _ in measures]
    for i in range(count):
        order = list(enumerate(measures))
        for index, measure in (order if i % 2 == 0 else order[::-1]):
            samples[index].append(measure())
    return samples


def patcher_pids():
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if b"StoneleafPatcher.exe" in f.read():
                        pids.append(int(pid))
            except OSError:
                pass
    return pids


def proc_value(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tls_rows(server, run, repeats, start):
    """The updater built for https against a TLS server on loopback (the
    test build's own, for localhost:47443), beside the plain one: the
    up-to-date start and the 1, 16 and 64 MiB updates, paired."""
    import ssl
    from support import signing
    print("https against plain", flush=True)
    der = os.path.join(WORK, "tls-ca.der")
    with open(der, "wb") as f:
        f.write(signing.pem_to_der(os.path.join(h.config().signing, "tls-ca.crt")))
    h.driver("add-root", h.windows_path(der))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(h.config().signing, "tls-localhost.crt"),
                        os.path.join(h.config().signing, "tls-localhost.key"))
    secure = ScenarioServer(47443, tls=tls)
    try:
        shutil.copy(HTTPS, run.path("https.exe"))
        for each in (server, secure):
            each.set(h.VERSION_PATH, Scenario(http_response(h.version_info(5))))
        plain, https = paired_runs(repeats, start("StoneleafPatcher.exe"), start("https.exe"))
        p = row("up-to-date start, plain", plain)
        row("up-to-date start, https", https, p, "plain", "", paired_with=plain)
        for mib in (1, 16, 64):
            update = h.signed_update_of_size(mib << 20)
            for each in (server, secure):
                each.set(h.VERSION_PATH, Scenario(http_response(h.version_info(7, len(update)))))
                each.set("/Updates/slu7.exe", Scenario(http_response(update)))

            def download(program, name):
                def measure():
                    r = h.Run("bench-tls-%s-%d" % (name, mib), local_version=5)
                    shutil.copy(program, r.path("updater.exe"))
                    return timed_start(r, ["wine", "updater.exe"], "slu7.exe")
                return measure
            plain, https = paired_runs(repeats, download(h.config().patcher, "plain"), download(HTTPS, "https"))
            p = row("%d MiB update, plain" % mib, plain)
            row("%d MiB update, https" % mib, https, p, "plain", "<= 1.15", paired_with=plain)
    finally:
        secure.stop()


def main():
    os.makedirs(WORK, exist_ok=True)
    wine.ensure_prefix(os.environ["WINEPREFIX"])
    server = ScenarioServer(int(os.environ["PATCHER_PORT"]))
    keeper = h.DesktopKeeper().__enter__()
    repeats = int(os.environ.get("BENCH_REPEATS", "7"))
    try:
        print("up-to-date start", flush=True)
        server.set(h.VERSION_PATH, Scenario(http_response(h.version_info(5))))
        run = h.Run("bench-start", local_version=5)
        shutil.copy(FLOOR_START, run.path("floor_start.exe"))
        shutil.copy(h.config().patcher, run.path("StoneleafPatcher.exe"))
        if NOLOG:
            shutil.copy(NOLOG, run.path("nolog.exe"))
        if BEFORE:
            shutil.copy(BEFORE, run.path("before.exe"))
        timed_start(run, ["wine", "StoneleafPatcher.exe"], "StoneleafMgr.exe")  # warm the caches

        def start(program, *args):
            return lambda: timed_start(run, ["wine", program] + list(args), "StoneleafMgr.exe")
        # In this order, every other time reversed: the direct start beside
        # the floor, the floor beside the updater, the updater with its log
        # beside the one without.
        measures = [start("StoneleafMgr.exe", "_LINKED_"), start("floor_start.exe"), start("StoneleafPatcher.exe")]
        if NOLOG:
            measures.append(start("nolog.exe"))
        if BEFORE:
            measures.append(start("before.exe"))
        samples = paired_runs(repeats, *measures)
        direct, floor, updater = samples[:3]
        d = row("start the main program directly", direct)
        f = row("floor program", floor, d, "direct start", paired_with=direct)
        u = row("updater, versions equal", updater, f, "floor program", "<= 1.15", paired_with=floor)
        if NOLOG:
            nolog = samples[3]
            n = row("updater without its log, versions equal", nolog, f, "floor program", paired_with=floor)
            ROWS.append(("  with its log, against without", u, min(updater), max(updater), "without log", n, u / n,
                         statistics.median(a / b for a, b in zip(updater, nolog)), "<= 1.02"))
        if BEFORE:
            before = samples[-1]
            b = row("build before, versions equal", before, f, "floor program", paired_with=floor)
            ROWS.append(("  this build, against the one before", u, min(updater), max(updater), "build before", b,
                         u / b, statistics.median(a / c for a, c in zip(updater, before)), "<= 1.02"))

        if os.path.exists(OFFLINE):
            # Offline start: from the updater's start to the main program's,
            # with the server refused and with a proxy name that does not
            # resolve, beside the up-to-date start above.
            from support import proxy
            shutil.copy(OFFLINE, run.path("offline.exe"))
            server.stop()
            try:
                refused = [start("offline.exe")() for _ in range(repeats)]
                row("offline start, server refused", refused, u, "up-to-date start")
                proxy.set_user(proxy.user_settings(proxy.PROXY, "no-such-proxy.invalid:3128"))
                unresolved = [start("offline.exe")() for _ in range(repeats)]
                row("offline start, proxy name not resolved", unresolved, u, "up-to-date start")
            finally:
                proxy.clear()
                server = ScenarioServer(int(os.environ["PATCHER_PORT"]))

        if os.path.exists(HTTPS) and os.environ.get("BENCH_ROWS") in (None, "tls"):
            tls_rows(server, run, repeats, start)

        # BENCH_ROWS=start: the up-to-date rows alone; tls: with the TLS rows.
        if os.environ.get("BENCH_ROWS") not in ("start", "tls"):
            print("per-block costs", flush=True)

            def micro(*args, per=1, cwd=None):
                out = subprocess.run(["wine", FLOOR_MICRO] + [str(a) for a in args], capture_output=True, text=True,
                                     cwd=cwd or WORK)
                fields = dict(line.split("=") for line in out.stdout.split())
                return float(fields["microseconds"]) / 1e6 / (int(fields["blocks"]) if "blocks" in fields else per)

            row("cross-thread SendMessage (per message)", [micro("sendmessage", 20000, per=20000) for _ in range(3)])
            row("one status window repaint (per paint)", [micro("paint", 3000, per=3000) for _ in range(3)])
            row("one repaint request (per request)", [micro("invalidate", 20000, per=20000) for _ in range(3)])
            row("one block to the raw file (per block)", [micro("write", 20000, per=20000) for _ in range(3)])
            row("one block decoded to the part file", [micro("decode", 20000, per=20000) for _ in range(3)])

            for mib in (1, 16, 64):
                print("update of %d MiB" % mib, flush=True)
                update = h.signed_update_of_size(mib << 20)
                response = http_response(update)
                name = "slu7.exe"
                server.set(h.VERSION_PATH, Scenario(http_response(h.version_info(7, len(update)))))
                server.set("/Updates/" + name, Scenario(response))
                run = h.Run("bench-%d" % mib, local_version=5)
                shutil.copy(h.config().patcher, run.path("StoneleafPatcher.exe"))
                shutil.copy(FLOOR_UPDATE, run.path("floor_update.exe"))
                if BEFORE:
                    shutil.copy(BEFORE, run.path("before.exe"))
                count = repeats if mib < 64 else max(3, repeats // 2)
                def download(*argv):
                    return lambda: timed_start(run, ["wine"] + list(argv), name)

                def with_curl():
                    t0 = time.time()
                    subprocess.run(["curl", "-s", "-o", run.path("curl.bin"), "http://127.0.0.1:%s/Updates/%s"
                                    % (os.environ["PATCHER_PORT"], name)], check=True)
                    return time.time() - t0
                # Interleaved, so that a change in the machine's load touches all
                # alike; the floor and the updater back to back, in turns first.
                measures = [download("floor_update.exe", name), download("StoneleafPatcher.exe"), with_curl]
                if BEFORE:
                    measures.append(download("before.exe"))
                samples = paired_runs(count, *measures)
                floor, times, curl = samples[:3]
                before = samples[3] if BEFORE else []
                if mib == 16:
                    # Paid by every block: one recv.
                    row("one recv of a 1024-byte block",
                        [micro("recv", os.environ["PATCHER_PORT"], "/Updates/" + name) for _ in range(3)])
                c = row("curl, %d MiB" % mib, curl)
                f = row("floor program, %d MiB" % mib, floor)
                med = row("updater, %d MiB update" % mib, times, f, "floor program", "<= 1.15", paired_with=floor)
                ROWS.append(("  same, against curl", med, min(times), max(times), "curl", c, med / c, None, ""))
                if BEFORE:
                    row("  updater before, %d MiB" % mib, before, f, "floor program")

            print("memory and processor while held", flush=True)
            peaks = {}
            for mib in (1, 64):
                update = h.signed_update_of_size(mib << 20)
                response = http_response(update)
                hold_at = len(response) - 1 if mib == 1 else len(response) // 2
                held = Scenario(response, hold_at=hold_at)
                server.set(h.VERSION_PATH, Scenario(http_response(h.version_info(7, len(update)))))
                server.set("/Updates/slu7.exe", held)
                run = h.Run("bench-mem-%d" % mib, local_version=5).start()
                if not held.held.wait(300):
                    raise RuntimeError("the download was not held")
                # The server is held; wait until the updater has taken all that was
                # sent (less what its file buffer still holds).
                tmp = run.path("slu7.exe.tmp")
                deadline = time.time() + 300
                while time.time() < deadline and (not os.path.exists(tmp) or os.path.getsize(tmp) < hold_at - 8192):
                    time.sleep(0.1)
                time.sleep(0.5)
                pids = patcher_pids()
                peaks[mib] = max(proc_value(p, "VmHWM") for p in pids)
                if mib == 64:
                    before = sum(cpu_seconds(p) for p in pids)
                    time.sleep(5)
                    after = sum(cpu_seconds(p) for p in pids)
                    cpu = (after - before) / 5 * 100
                # VmHWM is the peak so far: poll it until the process is gone, so
                # the copy and the check at the end are counted too.
                peak = peaks[mib]
                held.release.set()
                while run.proc.poll() is None:
                    try:
                        peak = max([peak] + [proc_value(p, "VmHWM") for p in pids])
                    except OSError:
                        pass
                    time.sleep(0.02)
                peaks[mib] = peak
            ROWS.append(("peak memory (VmHWM), 1 MiB update", peaks[1] / 1024, peaks[1] / 1024, peaks[1] / 1024,
                         "", None, None, None, "MiB"))
            grow = (peaks[64] - peaks[1]) / 1024
            ROWS.append(("peak memory (VmHWM), 64 MiB update", peaks[64] / 1024, peaks[64] / 1024, peaks[64] / 1024,
                         "", None, None, None, "growth %.2f MiB, <= 1" % grow))
            ROWS.append(("processor while held for 5 s (%)", cpu, cpu, cpu, "", None, None, None, "< 5 % of a core"))
    finally:
        h.Run.kill_all()
        server.stop()
        keeper.__exit__(None, None, None)

    print()
    print("machine: %d cores; repeats: %d" % (os.cpu_count(), repeats))
    # ratio: of the medians; paired: the median of the ratios of runs made
    # back to back.
    print("%-44s %10s %23s %-14s %8s %8s  %s" % ("measure", "median", "spread (min - max)", "reference", "ratio",
                                                 "paired", "goal"))
    for name, med, lo, hi, ref_name, ref, ratio, paired, goal in ROWS:
        if name.startswith(("one ", "cross-thread")):
            # Per-block costs, in microseconds.
            name, med, lo, hi = name + " [us]", med * 1e6, lo * 1e6, hi * 1e6
        print("%-44s %10.4f %10.4f - %-10.4f %-14s %8s %8s  %s" % (name, med, lo, hi, ref_name,
                                                                   "%.3f" % ratio if ratio else "",
                                                                   "%.3f" % paired if paired else "", goal))


if __name__ == "__main__":
    main()
