"""End to end: the real updater under Wine with the administrator's policy
in the prefix's registry (HKLM and HKCU\\Software\\Policies\\Stoneleaf\\
Stoneleaf\\Patcher, the test build's company and product): updates off, a
mirror, the machine over the user, bad values ignored, downgrades refused."""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from patcher_harness import (VERSION_PATH, Run, Scenario, ScenarioServer, UpdaterCase, config, failure_text,
                             http_response, signed_update, version_info)
from test_log import log_file, read_events

KEY = r"Software\Policies\Stoneleaf\Stoneleaf\Patcher"
NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "policy-template.py")
ROOTS = {"machine": "HKEY_LOCAL_MACHINE", "user": "HKEY_CURRENT_USER"}


def reg_value(value):
    """A value as a .reg file writes it: an int is a DWORD, a str a string,
    bytes a QWORD's eight bytes."""
    if isinstance(value, int):
        return "dword:%08x" % value
    if isinstance(value, bytes):
        return "hex(b):" + ",".join("%02x" % b for b in value)
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def set_policy(**where):
    """Replaces the policy: where is machine= and user= dicts of values,
    written as Group Policy writes them (the 64-bit view)."""
    clear_policy()
    lines = ["REGEDIT4", ""]
    for name, values in where.items():
        lines.append("[%s\\%s]" % (ROOTS[name], KEY))
        lines += ['"%s"=%s' % (k, reg_value(v)) for k, v in values.items()]
        lines.append("")
    with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=config().work, delete=False) as f:
        f.write("\r\n".join(lines))
    reg("import", f.name, "/reg:64")
    os.remove(f.name)


def clear_policy():
    for root in ("HKLM", "HKCU"):
        reg("delete", root + r"\Software\Policies\Stoneleaf", "/f", "/reg:64", check=False)


def reg(*args, check=True):
    subprocess.run([os.environ.get("WINE", "wine"), "reg"] + list(args), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=check)


class Policy(UpdaterCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(clear_policy)
        if os.path.exists(log_file()):
            os.remove(log_file())

    def rows(self, cases):
        for case in super().rows(cases):
            if os.path.exists(log_file()):
                os.remove(log_file())
            yield case

    def events(self, name):
        return [e for e in read_events() if e.name == name]

    def policy_lines(self):
        return [(e["name"], e["from"], e["value"], e["result"]) for e in self.events("policy")]

    def test_updates_off(self):
        # The main program at once, as when the versions are equal, and
        # nothing asked of the network.
        set_policy(machine={"UpdatesDisabled": 1})
        self.offer(7, signed_update())
        run = Run("policy-off", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        self.assertEqual([], self.server.paths())
        self.assertEqual([], self.events("proxy"), "no proxy lookup either")
        (start,) = self.events("start")
        self.assertEqual(("UpdatesDisabled", "1"), (start["policy"], start["updates_disabled"]))
        (decision,) = self.events("decision")
        self.assertEqual("updates_disabled", decision["reason"])

    def test_a_mirror(self):
        # Host and port from the policy: the requests go to the mirror, which
        # serves the publisher's signed update or nothing is started.
        mirror = ScenarioServer(0)
        self.addCleanup(mirror.stop)
        cases = [("the publisher's update", signed_update(), None),
                 ("another key's", signed_update("other"), 101)]
        for name, update, code in self.rows(cases):
            with self.subTest(name):
                mirror.reset()
                set_policy(machine={"UpdateHost": "localhost", "UpdatePort": mirror.port})
                mirror.set(VERSION_PATH, Scenario(http_response(version_info(7, len(update)))))
                mirror.set("/Updates/slu7.exe", Scenario(http_response(update)))
                run = Run("policy-mirror", local_version=5)
                rc, boxes = run.run(boxes=0 if code is None else 1)
                self.assertEqual([VERSION_PATH, "/Updates/slu7.exe"], mirror.paths())
                self.assertEqual([], self.server.paths(), "nothing of the build's server")
                if code is None:
                    self.assertEqual((0, []), (rc, boxes))
                    self.assertEqual([("slu7.exe", "")], run.started())
                else:
                    self.assertEqual([failure_text(code)], [b["text"] for b in boxes])
                    self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
                (start,) = self.events("start")
                self.assertEqual(("localhost", str(mirror.port), "UpdateHost,UpdatePort"),
                                 (start["server"], start["port"], start["policy"]))

    def test_the_machine_over_the_user(self):
        # The user's value counts only for what the machine does not set.
        mirror = ScenarioServer(0)
        self.addCleanup(mirror.stop)
        set_policy(machine={"UpdatePort": mirror.port}, user={"UpdatePort": config().port, "StallSeconds": 30})
        mirror.set(VERSION_PATH, Scenario(http_response(version_info(5, 0))))
        run = Run("policy-machine-user", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([VERSION_PATH], mirror.paths())
        self.assertEqual([("UpdatePort", "machine", str(mirror.port), "taken"),
                          ("UpdatePort", "user", str(config().port), "set_by_machine"),
                          ("StallSeconds", "user", "30", "taken")], self.policy_lines())
        (start,) = self.events("start")
        self.assertEqual(("30", "UpdatePort,StallSeconds"), (start["stall_seconds"], start["policy"]))

    def test_bad_values_are_ignored(self):
        # Each bad value leaves the build's own, and says why in the log;
        # the run goes on against the build's server as if none were set.
        set_policy(machine={"StallSeconds": 4, "ConnectSeconds": "3", "UpdatePort": 0, "MinRate": 2000000,
                            "UpdateHost": "mirror:8080", "OfflineStart": b"\x01" + bytes(7)},
                   user={"UpdateHost": "a" * 300, "UpdatesDisabled": 7})
        self.offer(5)
        run = Run("policy-bad", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([VERSION_PATH], self.server.paths())
        self.assertEqual(sorted([("UpdateHost", "machine", "mirror:8080", "not_a_host"),
                                 ("UpdatePort", "machine", "0", "out_of_range"),
                                 ("OfflineStart", "machine", "", "wrong_type"),
                                 ("StallSeconds", "machine", "4", "out_of_range"),
                                 ("ConnectSeconds", "machine", "3", "wrong_type"),
                                 ("MinRate", "machine", "2000000", "out_of_range"),
                                 ("UpdatesDisabled", "user", "7", "out_of_range"),
                                 ("UpdateHost", "user", "", "too_long")]),
                         sorted(self.policy_lines()))
        (start,) = self.events("start")
        self.assertEqual(("127.0.0.1", str(config().port), "10", "4", "none"),
                         (start["server"], start["port"], start["stall_seconds"], start["connect_seconds"],
                          start["policy"]))

    def test_downgrades_refused_by_policy(self):
        # The build lets a lower version through; the policy refuses it.
        update = signed_update()
        self.offer(4, update)
        set_policy(user={"RefuseDowngrade": 1})
        run = Run("policy-downgrade", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual([("StoneleafMgr.exe", "_LINKED_")], run.started())
        self.assertEqual([VERSION_PATH], self.server.paths())

    def test_the_template(self):
        # The template a release ships, for the test build's names: well
        # formed in the ADMX namespace, every string and presentation it
        # names in the ADML, and its keys and value names those the updater
        # reads: each policy enabled as the template says, the updater takes
        # every value, all eight of them.
        out = os.path.join(config().work, "template")
        subprocess.run([sys.executable, TOOL, "--company", "Stoneleaf", "--product", "Stoneleaf", "--out", out,
                        "--port", str(config().port), "--stall-seconds", "10", "--connect-seconds", "4"],
                       check=True, capture_output=True)
        admx = ET.parse(os.path.join(out, "StoneleafPatcher.admx")).getroot()
        adml = ET.parse(os.path.join(out, "en-US", "StoneleafPatcher.adml")).getroot()
        self.assertEqual("{%s}policyDefinitions" % NS["p"], admx.tag)
        self.assertEqual("{%s}policyDefinitionResources" % NS["p"], adml.tag)
        strings = {e.get("id") for e in adml.iterfind(".//p:stringTable/p:string", NS)}
        presentations = {e.get("id"): {c.get("refId") for c in e} for e in adml.iterfind(".//p:presentation", NS)}
        named = set()
        for element in admx.iter():
            for value in element.attrib.values():
                named.update(re.findall(r"\$\((string|presentation)\.([^)]+)\)", value))
        self.assertEqual(set(), {n for kind, n in named if kind == "string"} - strings)
        self.assertEqual(set(), {n for kind, n in named if kind == "presentation"} - set(presentations))
        values = {}
        for policy in admx.iterfind(".//p:policy", NS):
            self.assertEqual(KEY, policy.get("key"))
            if policy.get("valueName"):
                enabled = policy.find("p:enabledValue/p:decimal", NS)
                values[policy.get("valueName")] = int(enabled.get("value"))
            elements = policy.findall("p:elements/*", NS)
            if elements:
                presentation = re.match(r"\$\(presentation\.(.+)\)", policy.get("presentation")).group(1)
                self.assertEqual({e.get("id") for e in elements}, presentations[presentation])
            for e in elements:
                values[e.get("valueName")] = "localhost" if e.tag.endswith("}text") else int(e.get("minValue"))
        set_policy(machine=values)
        run = Run("policy-template", local_version=5)
        self.assertEqual((0, []), run.run())
        self.assertEqual(sorted(values), sorted(n for n, where, _, result in self.policy_lines()
                                                if where == "machine" and result == "taken"))
        (start,) = self.events("start")
        self.assertEqual("UpdatesDisabled,UpdateHost,UpdatePort,OfflineStart,StallSeconds,ConnectSeconds,MinRate,"
                         "RefuseDowngrade", start["policy"])
