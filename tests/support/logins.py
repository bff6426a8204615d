"""What a company proxy checks logins against, run for one test class on
loopback: a standalone Samba's winbindd for NTLM (holding the logged-on
user's password the way a domain member's does), and a Kerberos KDC for
Negotiate. Under Wine the logged-on user is the Unix user running the tests.

winbindd answers on a fixed socket folder (/run/samba/winbindd): one per
machine, so a class that uses it never runs beside another, nor beside a
winbindd of the machine's own."""
import getpass
import os
import shutil
import signal
import subprocess
import tempfile
import time

from support.proxy import end_process, free_port, wait_listening

WINBINDD_SOCKETS = "/run/samba/winbindd"


def _run(args, stdin=None, env=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, env=env, timeout=30)


class Samba:
    """A standalone Samba whose only user is the logged-on one, with
    winbindd holding that user's password for NTLM logins (as
    `wbinfo --ccache-save` leaves it)."""

    DOMAIN = "STONELEAF"

    def __init__(self, password):
        if _run(["wbinfo", "--ping"]).returncode == 0:
            raise RuntimeError("a winbindd already answers on %s; these tests need their own" % WINBINDD_SOCKETS)
        self.user = getpass.getuser()
        self.dir = tempfile.mkdtemp(prefix="samba-", dir="/tmp")
        os.chmod(self.dir, 0o755)  # squid's helper, as squid's user, reads the configuration
        for sub in ("private", "state", "cache", "lock", "pid", "ncalrpc"):
            os.mkdir(os.path.join(self.dir, sub))
        self.conf = os.path.join(self.dir, "smb.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\n"
                    "  workgroup = %(domain)s\n"
                    "  netbios name = %(domain)s\n"
                    "  server role = standalone server\n"
                    "  passdb backend = tdbsam:%(dir)s/private/passdb.tdb\n"
                    "  private dir = %(dir)s/private\n"
                    "  state directory = %(dir)s/state\n"
                    "  cache directory = %(dir)s/cache\n"
                    "  lock directory = %(dir)s/lock\n"
                    "  pid directory = %(dir)s/pid\n"
                    "  ncalrpc dir = %(dir)s/ncalrpc\n"
                    "  log file = %(dir)s/log.%%m\n"
                    % {"domain": self.DOMAIN, "dir": self.dir})
        self.set_password(password, add=True)
        self.proc = subprocess.Popen(["winbindd", "-F", "--no-process-group", "-s", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 20
        while _run(["wbinfo", "--ping"]).returncode != 0:
            if time.time() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("winbindd did not start")
            time.sleep(0.1)
        # squid's NTLM helper talks to winbindd's privileged socket.
        shutil.chown(os.path.join(self.dir, "state", "winbindd_privileged"), group="proxy")
        saved = _run(["wbinfo", "--ccache-save=%s\\%s%%%s" % (self.DOMAIN, self.user, password)])
        if saved.returncode != 0:
            self.stop()
            raise RuntimeError("winbindd did not take the user's password: " + saved.stdout + saved.stderr)

    def set_password(self, password, add=False):
        """The user's password in Samba's database (what the proxy checks);
        winbindd goes on holding the one it was given."""
        args = ["smbpasswd", "-c", self.conf, "-s"] + (["-a"] if add else []) + [self.user]
        done = _run(args, stdin="%s\n%s\n" % (password, password))
        if done.returncode != 0:
            raise RuntimeError("smbpasswd: " + done.stdout + done.stderr)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(WINBINDD_SOCKETS, ignore_errors=True)


class Kdc:
    """A Kerberos KDC for the realm STONELEAF.TEST on a free loopback port,
    knowing the logged-on user and the proxy's service HTTP/<proxy_host>,
    whose key squid reads from keytab. env() is what the updater and kinit
    need to find it and the user's ticket cache."""

    REALM = "STONELEAF.TEST"

    def __init__(self, password, proxy_host="localhost"):
        self.user = getpass.getuser()
        self.password = password
        self.dir = tempfile.mkdtemp(prefix="kdc-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.config = os.path.join(self.dir, "krb5.conf")
        self.keytab = os.path.join(self.dir, "http.keytab")
        self.cache = os.path.join(self.dir, "ccache")
        with open(self.config, "w") as f:
            f.write("[libdefaults]\n"
                    "  default_realm = %(realm)s\n"
                    "  dns_lookup_kdc = false\n"
                    "  dns_lookup_realm = false\n"
                    "  rdns = false\n"
                    "  dns_canonicalize_hostname = false\n"
                    "[realms]\n"
                    "  %(realm)s = {\n    kdc = 127.0.0.1:%(port)d\n  }\n"
                    "[domain_realm]\n"
                    "  %(host)s = %(realm)s\n"
                    % {"realm": self.REALM, "port": self.port, "host": proxy_host})
        profile = os.path.join(self.dir, "kdc.conf")
        with open(profile, "w") as f:
            f.write("[kdcdefaults]\n"
                    "  kdc_ports = %(port)d\n  kdc_tcp_ports = %(port)d\n"
                    "[realms]\n"
                    "  %(realm)s = {\n"
                    "    database_name = %(dir)s/principal\n"
                    "    key_stash_file = %(dir)s/stash\n"
                    "    acl_file = %(dir)s/kadm5.acl\n"
                    "    kdc_ports = %(port)d\n    kdc_tcp_ports = %(port)d\n"
                    "  }\n"
                    "[logging]\n  kdc = FILE:%(dir)s/kdc.log\n"
                    % {"realm": self.REALM, "port": self.port, "dir": self.dir})
        self.admin_env = dict(os.environ, KRB5_CONFIG=self.config, KRB5_KDC_PROFILE=profile)
        master = os.urandom(12).hex()
        steps = [["kdb5_util", "create", "-s", "-r", self.REALM, "-P", master],
                 ["kadmin.local", "-q", "addprinc -pw %s %s" % (password, self.user)],
                 ["kadmin.local", "-q", "addprinc -randkey HTTP/%s" % proxy_host],
                 ["kadmin.local", "-q", "ktadd -k %s HTTP/%s" % (self.keytab, proxy_host)]]
        for step in steps:
            done = _run(step, env=self.admin_env)
            if done.returncode != 0:
                raise RuntimeError("%s: %s%s" % (step[0], done.stdout, done.stderr))
        os.chmod(self.keytab, 0o644)  # squid's helper runs as squid's user
        self.proc = subprocess.Popen(["krb5kdc", "-n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.admin_env)
        wait_listening(self, "krb5kdc", 20, 0.1)

    def env(self):
        return {"KRB5_CONFIG": self.config, "KRB5CCNAME": "FILE:" + self.cache}

    def kinit(self):
        """The user's ticket, as a logon to the domain leaves it."""
        done = _run(["kinit", self.user], stdin=self.password + "\n", env=dict(os.environ, **self.env()))
        if done.returncode != 0:
            raise RuntimeError("kinit: " + done.stdout + done.stderr)

    def kdestroy(self):
        if os.path.exists(self.cache):
            os.remove(self.cache)

    def stop(self):
        end_process(self.proc, 10)
        shutil.rmtree(self.dir, ignore_errors=True)
