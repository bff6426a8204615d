"""The proxy settings of the Wine prefix, written where Windows keeps them
and in the binary form that WinHTTP reads, and tinyproxy on loopback with a
configuration and a log of its own."""
import os
import socket
import struct
import subprocess
import time

WINE = os.environ.get("WINE", "wine")
# The user's settings (Internet Options), and the machine's WinHTTP setting
# (what `netsh winhttp set proxy` writes).
USER_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
USER_VALUE = "DefaultConnectionSettings"
MACHINE_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
MACHINE_VALUE = "WinHttpSettings"
# The flags of the user's settings.
DIRECT, PROXY, SCRIPT, AUTO_DETECT = 1, 2, 4, 8


def _text(value):
    data = value.encode("ascii")
    return struct.pack("<I", len(data)) + data


def user_settings(flags, proxy="", bypass="", script_url=""):
    """DefaultConnectionSettings: version, counter, flags, then the proxy
    list, the bypass list and the script's URL, each after its length, then
    fields that WinHTTP does not read."""
    return struct.pack("<III", 0x46, 1, flags) + _text(proxy) + _text(bypass) + _text(script_url) + bytes(32)


def machine_settings(proxy, bypass=""):
    return struct.pack("<III", 0x18, 0, PROXY) + _text(proxy) + _text(bypass)


def _reg(*args, check=True):
    subprocess.run([WINE, "reg"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=check)


def set_user(data):
    _reg("add", USER_KEY, "/v", USER_VALUE, "/t", "REG_BINARY", "/d", data.hex(), "/f")


def set_machine(data):
    _reg("add", MACHINE_KEY, "/v", MACHINE_VALUE, "/t", "REG_BINARY", "/d", data.hex(), "/f")


def clear():
    """Back to a prefix in which nothing is set (auto-detection, Windows'
    default, which finds nothing on loopback)."""
    _reg("delete", USER_KEY, "/v", USER_VALUE, "/f", check=False)
    _reg("delete", MACHINE_KEY, "/v", MACHINE_VALUE, "/f", check=False)


def free_port():
    """A loopback port that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(proc, seconds):
    """Asks a helper server to end, and kills it when it has not within
    seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_listening(server, name, seconds, pause):
    """Waits until the proxy server started (its proc) takes connections on
    its port; stops it and raises when it has not within seconds."""
    deadline = time.time() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", server.port), 0.2).close()
            return
        except OSError:
            if time.time() > deadline or server.proc.poll() is not None:
                server.stop()
                raise RuntimeError("%s did not start" % name)
            time.sleep(pause)


class TinyProxy:
    """tinyproxy in the foreground on a free loopback port."""

    def __init__(self, work):
        self.dir = os.path.join(work, "tinyproxy")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "tinyproxy.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        self.port = free_port()
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            # Also on 127.0.0.2, an address without a reverse name.
            f.write('Port %d\nListen 127.0.0.1\nListen 127.0.0.2\nTimeout 30\nLogFile "%s"\nLogLevel Info\n'
                    'PidFile "%s"\nMaxClients 20\nAllow 127.0.0.0/8\n' % (self.port, self.log, os.path.join(self.dir, "pid")))
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_listening(self, "tinyproxy", 10, 0.05)
        self.mark()

    def mark(self):
        """Requests from here on are the ones requests() gives."""
        self._from = os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def requests(self):
        """The request lines tinyproxy took since mark(), in order."""
        time.sleep(0.2)  # its log follows the answer
        with open(self.log, "rb") as f:
            f.seek(self._from)
            lines = f.read().decode("latin-1").splitlines()
        return [line.split("): ", 1)[1] for line in lines if "Request (file descriptor" in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Squid:
    """squid in the foreground on a free loopback port, letting through only
    requests that log in, with the schemes given, in the order given (the
    order of its Proxy-Authenticate fields): ("basic", {name: password})
    checked by squid's basic_ncsa_auth against a password file, ("ntlm",
    Samba) checked by Samba's ntlm_auth through its winbindd, ("negotiate",
    Kdc) checked by squid's Kerberos helper with the KDC's keytab."""

    def __init__(self, work, schemes):
        import tempfile
        # squid's helpers run as its own user: a folder everyone can read.
        self.dir = tempfile.mkdtemp(prefix="squid-", dir="/tmp")
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        auth = ""
        env = dict(os.environ)
        for scheme, how in schemes:
            if scheme == "basic":
                passwords = os.path.join(self.dir, "passwords")
                with open(passwords, "w") as f:
                    for name, password in how.items():
                        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True,
                                                text=True, check=True).stdout.strip()
                        f.write("%s:%s\n" % (name, hashed))
                os.chmod(passwords, 0o644)
                auth += ("auth_param basic program /usr/lib/squid/basic_ncsa_auth %s\n"
                         "auth_param basic realm Stoneleaf test proxy\n" % passwords)
            elif scheme == "ntlm":
                auth += ("auth_param ntlm program /usr/bin/ntlm_auth --helper-protocol=squid-2.5-ntlmssp "
                         "--configfile=%s\nauth_param ntlm children 2\n" % how.conf)
            elif scheme == "negotiate":
                auth += ("auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s GSS_C_NO_NAME "
                         "-k %s\nauth_param negotiate children 2\n" % how.keytab)
                env["KRB5_CONFIG"] = how.config
        self.access_log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write("http_port 127.0.0.1:%d\n"
                    "%s"
                    "acl logged_in proxy_auth REQUIRED\n"
                    "http_access allow logged_in\n"
                    "http_access deny all\n"
                    "cache deny all\n"
                    "access_log %s\n"
                    "cache_log %s\n"
                    "pid_filename %s\n"
                    "coredump_dir %s\n"
                    "shutdown_lifetime 0 seconds\n"
                    "logfile_rotate 0\n"
                    % (self.port, auth, self.access_log, os.path.join(self.dir, "cache.log"),
                       os.path.join(self.dir, "squid.pid"), self.dir))
        self.proc = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        wait_listening(self, "squid", 30, 0.1)

    def logged(self):
        """The access log's lines: the user each request logged in as."""
        time.sleep(0.3)
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            return f.read().splitlines()

    def stop(self):
        import shutil
        end_process(self.proc, 15)
        shutil.rmtree(self.dir, ignore_errors=True)
