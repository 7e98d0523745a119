#!/usr/bin/env python3
"""The collector for a team: PostgreSQL, several collector processes, nginx terminating TLS.

    stack.py up DIR      start everything with its state in DIR; writes DIR/stack.json
    stack.py down DIR    stop everything that "up" started; the data stays in DIR
    stack.py status DIR  print DIR/stack.json and whether each process still runs

Everything is in DIR and runs as the current user (as root, PostgreSQL and nginx's workers run as
an unprivileged user made for it, see tools/collector/pg_cluster.py):
  DIR/postgres, DIR/pgpass       the PostgreSQL cluster and its password file (made on first "up")
  DIR/ca                         the test CA and server certificate (only without --cert/--key)
  DIR/collector-<n>/             each collector's state file and log
  DIR/nginx/                     nginx.conf made from deploy/nginx.conf.in, its logs and pid
  DIR/stack.json                 {"url", "ca", "control", "control_token", "collector_pids",
                                 "nginx_pid", "postgres_port"}, mode 0600 (it holds the token)

Settings (options, or the environment variables named; none of them is an edit of a file):
  --listen ADDR:PORT   GORSE_STACK_LISTEN     where nginx takes HTTPS (default 127.0.0.1 and a
                                              free port)
  --url URL            GORSE_STACK_URL        the base URL the library posts to (default
                                              https://localhost:<port>)
  --cert/--key PEM     GORSE_STACK_CERT/_KEY  nginx's server certificate and key (default: from the
                                              test CA in DIR/ca)
  --ca PEM             GORSE_STACK_CA         the CA that clients trust for that certificate
  --database URL       GORSE_STACK_DATABASE   an existing PostgreSQL database instead of the
                                              cluster in DIR
  --collectors N       GORSE_STACK_COLLECTORS collector processes (default 2)
Free ports are chosen at run time, outside 18443..18640.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "tools", "collector")
sys.path.insert(0, TOOLS)

import pg_cluster  # noqa: E402
from pg_cluster import pid_alive  # noqa: E402

COLLECTOR = os.path.join(TOOLS, "collector.py")
MAKE_CA = os.path.join(TOOLS, "make_test_ca.sh")
TEMPLATE = os.path.join(HERE, "nginx.conf.in")
START_LIMIT_SECONDS = 60


def nginx_bin():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def write_private(path, text):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)




def process_is(pid, word):
    """True when pid runs and its command line contains word (a reused pid is left alone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return word.encode() in f.read()
    except OSError:
        return False


class Stack:
    """One stack in one folder; up() and down() also serve the fault tests and the benchmark."""

    def __init__(self, folder, listen=None, url=None, cert=None, key=None, ca=None, database=None, collectors=2):
        self.folder = os.path.abspath(folder)
        self.listen = listen
        self.url = url
        self.cert, self.key, self.ca = cert, key, ca
        self.database = database
        self.count = collectors
        self.cluster = pg_cluster.PgCluster(self.folder)
        self.nginx_dir = os.path.join(self.folder, "nginx")
        self.state_path = os.path.join(self.folder, "stack.json")
        self.collectors = []  # [(Popen or pid, state dict)]
        self.info = None

    # -- pieces ----------------------------------------------------------

    def certificates(self):
        """(client-facing cert, key, CA clients trust, collectors' cert, key, CA nginx trusts).

        The hop from nginx to the collectors always uses the test CA in DIR/ca (loopback only);
        the certificate the library sees is the one given, or that same test one.
        """
        ca_dir = os.path.join(self.folder, "ca")
        subprocess.run(["sh", MAKE_CA, ca_dir], check=True, stdout=subprocess.DEVNULL)
        inner = (os.path.join(ca_dir, "server.crt"), os.path.join(ca_dir, "server.key"), os.path.join(ca_dir, "ca.crt"))
        if self.cert and self.key:
            return (self.cert, self.key, self.ca or self.cert) + inner
        return inner + inner

    def start_collector(self, index, dsn, cert, key):
        work = os.path.join(self.folder, "collector-%d" % index)
        os.makedirs(work, mode=0o700, exist_ok=True)
        state = os.path.join(work, "state.json")
        if os.path.exists(state):
            os.remove(state)
        log = open(os.path.join(work, "collector.log"), "ab")
        proc = subprocess.Popen(
            [sys.executable, COLLECTOR, "--port", "0", "--control-port", "0", "--cert", cert, "--key", key,
             "--database", dsn, "--state-file", state],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True, cwd=work,
        )
        log.close()
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while not os.path.exists(state):
            if proc.poll() is not None:
                raise RuntimeError("collector %d exited with %d (see %s/collector.log)" % (index, proc.returncode, work))
            if time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("collector %d did not start" % index)
            time.sleep(0.05)
        with open(state) as f:
            return proc, json.load(f)

    def worker_user(self):
        """nginx's worker user when we are root (None otherwise: workers run as we do)."""
        if os.geteuid() != 0:
            return None
        pg_cluster.server_user()
        return pg_cluster.SERVICE_USER

    def write_nginx_conf(self, listen, cert, key, ca):
        for sub in ("", "tmp", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
            os.makedirs(os.path.join(self.nginx_dir, sub), mode=0o700, exist_ok=True)
        user = self.worker_user()
        if user is not None:
            # Workers buffer request bodies here; they run as the unprivileged user.
            entry = pwd.getpwnam(user)
            for sub in ("tmp", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
                os.chown(os.path.join(self.nginx_dir, sub), entry.pw_uid, entry.pw_gid)
            os.chmod(self.nginx_dir, 0o711)
        servers = "\n".join(
            "        server 127.0.0.1:%d max_fails=1 fail_timeout=5s;" % state["port"] for _, state in self.collectors
        )
        with open(TEMPLATE) as f:
            text = f.read()
        values = {
            "USER_LINE": "user %s;" % user if user else "# workers run as the user who started nginx",
            "NGINX_DIR": self.nginx_dir,
            "UPSTREAM_SERVERS": servers,
            "LISTEN": listen,
            "CERT": cert,
            "KEY": key,
            "UPSTREAM_CA": self.upstream_ca,
            "UPSTREAM_NAME": "localhost",
        }
        for name, value in values.items():
            text = text.replace("@%s@" % name, value)
        conf = os.path.join(self.nginx_dir, "nginx.conf")
        write_private(conf, text)
        return conf

    def nginx(self, *args):
        conf = os.path.join(self.nginx_dir, "nginx.conf")
        return subprocess.run(
            [nginx_bin(), "-p", self.nginx_dir, "-c", conf, "-e", os.path.join(self.nginx_dir, "error.log"), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        )

    def start_nginx(self):
        result = self.nginx()
        if result.returncode != 0:
            raise RuntimeError("nginx did not start: %s" % result.stdout.decode(errors="replace"))
        pid_file = os.path.join(self.nginx_dir, "nginx.pid")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        raise RuntimeError("nginx wrote no pid file")

    def restart_nginx(self):
        """Stops nginx and starts it again with the same configuration; stack.json follows."""
        self.stop_nginx(self.info["nginx_pid"])
        self.info["nginx_pid"] = self.start_nginx()
        write_private(self.state_path, json.dumps(self.info, indent=2) + "\n")
        return self.info["nginx_pid"]

    def nginx_pid_file(self):
        try:
            with open(os.path.join(self.nginx_dir, "nginx.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop_nginx(self, pid):
        if pid and process_is(pid, "nginx"):
            # Fast shutdown: the master ends its workers now. A graceful quit would wait for the
            # clients' idle keep-alive connections.
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 15
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)

    # -- up and down -----------------------------------------------------

    def up(self):
        os.makedirs(self.folder, exist_ok=True)
        if os.path.exists(self.state_path):
            raise RuntimeError("%s exists: the stack runs already (stack.sh down %s first)" % (self.state_path, self.folder))
        if nginx_bin() is None:
            raise RuntimeError("nginx is not installed (Debian package nginx; scripts/setup.sh installs it)")
        old_umask = os.umask(0o077)
        try:
            cert, key, ca, inner_cert, inner_key, self.upstream_ca = self.certificates()
            if self.database:
                dsn = self.database
                postgres_port = urllib.parse.urlsplit(dsn).port or 5432
            else:
                dsn = self.cluster.start()
                postgres_port = self.cluster.port
            try:
                for index in range(1, self.count + 1):
                    self.collectors.append(self.start_collector(index, dsn, inner_cert, inner_key))
                listen = self.listen or "127.0.0.1:%d" % pg_cluster.free_port()
                port = int(listen.rsplit(":", 1)[1])
                self.write_nginx_conf(listen, cert, key, ca)
                nginx_pid = self.start_nginx()
            except BaseException:
                for proc, _ in self.collectors:
                    proc.kill()
                if not self.database:
                    self.cluster.stop()
                raise
            first = self.collectors[0][1]
            self.info = {
                "url": self.url or "https://localhost:%d" % port,
                "ca": ca,
                "control": "http://127.0.0.1:%d" % first["control_port"],
                "control_token": first["control_token"],
                "collector_pids": [state["pid"] for _, state in self.collectors],
                "nginx_pid": nginx_pid,
                "postgres_port": postgres_port,
            }
            write_private(self.state_path, json.dumps(self.info, indent=2) + "\n")
            return self.info
        finally:
            os.umask(old_umask)

    def load(self):
        with open(self.state_path) as f:
            self.info = json.load(f)
        return self.info

    def down(self):
        info = self.load() if os.path.exists(self.state_path) else {}
        for pid in info.get("collector_pids", []):
            if process_is(pid, "collector.py"):
                os.kill(pid, signal.SIGTERM)
        # nginx's own pid file names the running master even if someone restarted it since.
        for pid in {info.get("nginx_pid"), self.nginx_pid_file()}:
            self.stop_nginx(pid)
        deadline = time.monotonic() + 20
        for pid in info.get("collector_pids", []):
            while process_is(pid, "collector.py") and time.monotonic() < deadline:
                time.sleep(0.05)
            if process_is(pid, "collector.py"):
                os.kill(pid, signal.SIGKILL)
        # Collectors this process started are its children: collect their exit status.
        for proc, _ in self.collectors:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.cluster.initialized():
            self.cluster.stop()
        if os.path.exists(self.state_path):
            os.remove(self.state_path)

    def status(self):
        info = self.load()
        alive = {
            "collectors": [process_is(p, "collector.py") for p in info["collector_pids"]],
            "nginx": process_is(info["nginx_pid"], "nginx"),
            "postgres": self.cluster.running() if not self.database else None,
        }
        return info, alive


def parse_args(argv):
    env = os.environ.get
    p = argparse.ArgumentParser(description="PostgreSQL + collectors + nginx in one folder")
    p.add_argument("command", choices=("up", "down", "status"))
    p.add_argument("dir")
    p.add_argument("--listen", default=env("GORSE_STACK_LISTEN"))
    p.add_argument("--url", default=env("GORSE_STACK_URL"))
    p.add_argument("--cert", default=env("GORSE_STACK_CERT"))
    p.add_argument("--key", default=env("GORSE_STACK_KEY"))
    p.add_argument("--ca", default=env("GORSE_STACK_CA"))
    p.add_argument("--database", default=env("GORSE_STACK_DATABASE"))
    p.add_argument("--collectors", type=int, default=int(env("GORSE_STACK_COLLECTORS") or 2))
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.collectors < 1:
        p.error("--collectors must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    stack = Stack(args.dir, args.listen, args.url, args.cert, args.key, args.ca, args.database, args.collectors)
    try:
        if args.command == "up":
            info = stack.up()
            shown = dict(info, control_token="(in %s)" % stack.state_path)
            print(json.dumps(shown, indent=2))
        elif args.command == "down":
            stack.down()
            print("stack: stopped; data kept in %s" % stack.folder)
        else:
            info, alive = stack.status()
            print(json.dumps({"stack": dict(info, control_token="(hidden)"), "running": alive}, indent=2))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        sys.stderr.write("stack: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
