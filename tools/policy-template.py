#!/usr/bin/env python3
"""Writes the administrative template of one build's updater: an ADMX file
and its English ADML, for Group Policy (the central store, or
%WINDIR%\\PolicyDefinitions) and for management tools that import ADMX.

  tools/policy-template.py --company NAME --product NAME --out DIR
      [--port N] [--stall-seconds N] [--connect-seconds N] [--min-rate N]

DIR gets <Product>Patcher.admx and en-US/<Product>Patcher.adml (the
product's name without what a file name cannot hold). The key and value
names are those the updater reads (policy/PolicyRules.h); the numbers given
are the build's own values, shown as each box's default; the limits'
ranges and defaults are the build settings' (cmake/Settings.table)."""
import argparse
import os
import re
import sys
from xml.sax.saxutils import escape, quoteattr

NAMESPACE = "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"
SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "Settings.table")


def settings():
    """{CMake variable: (default, (low, high) or None)} from the settings'
    table; a range is there for the settings that are numbers."""
    out = {}
    with open(SETTINGS, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("|")
            low, dots, high = fields[4].partition("..")
            out[fields[0]] = (fields[3], (int(low), int(high)) if dots else None)
    return out


SETTING = settings()
STALL = SETTING["STONELEAF_STALL_SECONDS"][1]
CONNECT = SETTING["STONELEAF_CONNECT_SECONDS"][1]
RATE = SETTING["STONELEAF_MIN_RATE"][1]


def policies(build):
    """(name, display name, explanation, value, elements): value is the
    DWORD set when enabled (and 0 when disabled, where disabled means
    something), or None for a policy of elements; elements are
    (id, kind, value name, low, high, default, label)."""
    return [
        ("UpdatesDisabled", "Turn off updates",
         "Enabled: the updater downloads nothing and asks nothing of the network; it starts the product at once, "
         "as when it is up to date. Use this where the company deploys the product's updates with its own tools.\n\n"
         "Disabled or not configured: the updater checks for updates at each start.", 1, []),
        ("UpdateServer", "Update server (an internal mirror)",
         "The host name or dotted address, and the port, of the server the updater asks for updates, in place "
         "of the publisher's. A mirror must serve the publisher's own files: the updater starts only update "
         "programs signed by the publisher, whatever server they come from. A host that is not a host name or "
         "a dotted address (a port or a path in it, more than 253 characters) is ignored, and the updater's own "
         "server stands.", None,
         [("UpdateHost", "text", "UpdateHost", None, 253, None, "Host name or address:"),
          ("UpdatePort", "decimal", "UpdatePort", 1, 65535, build.port, "Port:")]),
        ("OfflineStart", "Start the product when the update server cannot be reached",
         "Enabled: when the update server cannot be reached (no network, a captive portal, a proxy that "
         "refuses), the product starts without a message.\n\nDisabled: the user is told, then the product "
         "starts.\n\nNot configured: as the updater was built.", 1, []),
        ("StallSeconds", "Stall limit",
         "Seconds in which a download must receive 1 KiB and a connection be made (%d to %d); past it the "
         "download fails. Not configured: as the updater was built." % STALL, None,
         [("StallSeconds", "decimal", "StallSeconds") + STALL + (build.stall_seconds, "Seconds:")]),
        ("ConnectSeconds", "Connect limit",
         "Seconds in which one route's connection (to the server or to one proxy) must be made (%d to %d; "
         "above the stall limit, the stall limit counts). Not configured: as the updater was built." % CONNECT,
         None, [("ConnectSeconds", "decimal", "ConnectSeconds") + CONNECT + (build.connect_seconds, "Seconds:")]),
        ("MinRate", "Least download rate",
         "Bytes a second the update must average from one stall limit after its request on (0: no such rule; "
         "at most %d). Not configured: as the updater was built." % RATE[1], None,
         [("MinRate", "decimal", "MinRate") + RATE + (build.min_rate, "Bytes a second:")]),
        ("RefuseDowngrade", "Refuse downgrades",
         "Enabled: when the server offers a lower version than the one installed, the updater starts the "
         "product without downloading it. A policy can turn this on, never off: where the updater was built "
         "to refuse downgrades, it always does.", 1, []),
    ]


def stem_of(product):
    return re.sub(r"[^A-Za-z0-9]", "", product) + "Patcher"


def admx(company, product, key, build):
    prefix = stem_of(product).lower()
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitions xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" revision="1.0" schemaVersion="1.0" '
           'xmlns="%s">' % NAMESPACE,
           '  <policyNamespaces>',
           '    <target prefix=%s namespace=%s />' % (quoteattr(prefix), quoteattr(
               "%s.Policies.%s" % (re.sub(r"[^A-Za-z0-9]", "", company) or "Publisher", stem_of(product)))),
           '  </policyNamespaces>',
           '  <resources minRequiredRevision="1.0" />',
           '  <supportedOn>',
           '    <definitions>',
           '      <definition name="SUPPORTED_PATCHER" displayName="$(string.SUPPORTED_PATCHER)" />',
           '    </definitions>',
           '  </supportedOn>',
           '  <categories>',
           '    <category name="Product" displayName="$(string.Category_Product)" />',
           '    <category name="Patcher" displayName="$(string.Category_Patcher)">',
           '      <parentCategory ref="Product" />',
           '    </category>',
           '  </categories>',
           '  <policies>']
    for name, _, _, value, elements in policies(build):
        attributes = 'name="%s" class="Both" displayName="$(string.%s)" explainText="$(string.%s_Explain)" ' \
                     'key=%s' % (name, name, name, quoteattr(key))
        if elements:
            attributes += ' presentation="$(presentation.%s)"' % name
        else:
            attributes += ' valueName="%s"' % name
        out.append('    <policy %s>' % attributes)
        out.append('      <parentCategory ref="Patcher" />')
        out.append('      <supportedOn ref="SUPPORTED_PATCHER" />')
        if value is not None:
            out.append('      <enabledValue><decimal value="%d" /></enabledValue>' % value)
            if name != "RefuseDowngrade":
                out.append('      <disabledValue><decimal value="0" /></disabledValue>')
        if elements:
            out.append('      <elements>')
            for element, kind, value_name, low, high, _, _ in elements:
                if kind == "text":
                    out.append('        <text id="%s" valueName="%s" required="true" maxLength="%d" />'
                               % (element, value_name, high))
                else:
                    out.append('        <decimal id="%s" valueName="%s" required="true" minValue="%d" '
                               'maxValue="%d" />' % (element, value_name, low, high))
            out.append('      </elements>')
        out.append('    </policy>')
    out += ['  </policies>', '</policyDefinitions>', '']
    return "\r\n".join(out)


def adml(company, product, build):
    strings = [("SUPPORTED_PATCHER", "The %s updater" % product),
               ("Category_Product", product),
               ("Category_Patcher", "Updater")]
    for name, display, explain, _, _ in policies(build):
        strings.append((name, display))
        strings.append((name + "_Explain", explain + "\n\nSet for the computer, a policy wins over the same "
                        "policy set for the user. A value outside its range is ignored."))
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<policyDefinitionResources xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" revision="1.0" schemaVersion="1.0" '
           'xmlns="%s">' % NAMESPACE,
           '  <displayName>%s</displayName>' % escape("%s updater" % product),
           '  <description>%s</description>' % escape("Policies for the updater of %s by %s" % (product, company)),
           '  <resources>',
           '    <stringTable>']
    out += ['      <string id="%s">%s</string>' % (i, escape(text)) for i, text in strings]
    out += ['    </stringTable>', '    <presentationTable>']
    for name, _, _, _, elements in policies(build):
        if not elements:
            continue
        out.append('      <presentation id="%s">' % name)
        for element, kind, _, _, _, default, label in elements:
            if kind == "text":
                out.append('        <textBox refId="%s"><label>%s</label></textBox>' % (element, escape(label)))
            else:
                out.append('        <decimalTextBox refId="%s" defaultValue="%d">%s</decimalTextBox>'
                           % (element, default, escape(label)))
        out.append('      </presentation>')
    out += ['    </presentationTable>', '  </resources>', '</policyDefinitionResources>', '']
    return "\r\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="Writes the updater's administrative template (ADMX and ADML).")
    parser.add_argument("--company", required=True)
    parser.add_argument("--product", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--stall-seconds", type=int, default=int(SETTING["STONELEAF_STALL_SECONDS"][0]))
    parser.add_argument("--connect-seconds", type=int, default=int(SETTING["STONELEAF_CONNECT_SECONDS"][0]))
    parser.add_argument("--min-rate", type=int, default=int(SETTING["STONELEAF_MIN_RATE"][0]))
    build = parser.parse_args()
    if not build.company or not build.product or "\\" in build.company + build.product:
        sys.exit("policy-template: the company and product name the registry key: not empty, no backslash")
    key = "Software\\Policies\\%s\\%s\\Patcher" % (build.company, build.product)
    stem = stem_of(build.product)
    os.makedirs(os.path.join(build.out, "en-US"), exist_ok=True)
    with open(os.path.join(build.out, stem + ".admx"), "w", encoding="utf-8", newline="") as f:
        f.write(admx(build.company, build.product, key, build))
    with open(os.path.join(build.out, "en-US", stem + ".adml"), "w", encoding="utf-8", newline="") as f:
        f.write(adml(build.company, build.product, build))
    print(os.path.join(build.out, stem + ".admx"))
    print(os.path.join(build.out, "en-US", stem + ".adml"))


if __name__ == "__main__":
    main()
