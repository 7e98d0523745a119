"""A private PostgreSQL cluster in one folder, for the collector's tests, benchmarks and stack.

    cluster = PgCluster(folder)      # the cluster lives in folder/postgres, secrets beside it
    cluster.start(port)              # initdb on first use; listens on 127.0.0.1:port only
    cluster.dsn                      # postgresql://gorse@127.0.0.1:<port>/gorse?passfile=...
    cluster.stop()                   # fast shutdown; the data stays

Debian's server binaries (initdb, pg_ctl, postgres under /usr/lib/postgresql/<version>/bin) are
run directly: no system service, nothing written outside the folder. initdb and postgres refuse to
run as root; as root they run as the unprivileged user SERVICE_USER (made once with useradd), who
owns folder/postgres. The server listens on loopback TCP only (no Unix socket in a shared folder)
and asks for a password (SCRAM); the password is made at initdb and kept in folder/pgpass (mode
0600), which the address names, so it never shows in a process list.
"""

import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import time

SERVICE_USER = "gorse-service"
DATABASE = "gorse"
ROLE = "gorse"


def postgres_bin(name):
    """The newest Debian PostgreSQL's program name, or None."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/%s" % name),
        key=lambda p: [int(x) if x.isdigit() else 0 for x in p.split("/")[4].split(".")],
    )
    if found:
        return found[-1]
    return shutil.which(name)


def available():
    return postgres_bin("initdb") is not None and postgres_bin("pg_ctl") is not None


def free_port(avoid=range(18443, 18641)):
    """A loopback TCP port free now, outside the range other test runs use."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in avoid:
            return port
    raise RuntimeError("no free port")


def server_user():
    """(uid, gid) to run the server as: ourselves, or SERVICE_USER when we are root."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(SERVICE_USER)
    except KeyError:
        subprocess.run(
            ["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
             "--shell", "/usr/sbin/nologin", SERVICE_USER],
            check=True,
        )
        entry = pwd.getpwnam(SERVICE_USER)
    return entry.pw_uid, entry.pw_gid



def pid_alive(pid):
    """Whether a process with this id exists (one of another user's counts as alive)."""
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True

class PgCluster:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.data = os.path.join(self.folder, "postgres")
        self.passfile = os.path.join(self.folder, "pgpass")
        self.log = os.path.join(self.folder, "postgres.log")
        self.port = None
        self.user = server_user()

    @property
    def dsn(self):
        return "postgresql://%s@127.0.0.1:%d/%s?passfile=%s" % (ROLE, self.port, DATABASE, self.passfile)

    def run(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.STDOUT)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        if self.user is not None:
            kwargs["user"], kwargs["group"] = self.user
            kwargs["extra_groups"] = []
        result = subprocess.run(argv, cwd=self.folder, **kwargs)
        if result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (os.path.basename(argv[0]), result.returncode,
                                                       (result.stdout or b"").decode(errors="replace")[-2000:]))
        return result

    def initialized(self):
        return os.path.exists(os.path.join(self.data, "PG_VERSION"))

    def init(self):
        os.makedirs(self.folder, exist_ok=True)
        if self.user is not None:
            # The server's user must reach its folder: let others pass through ours (not list it).
            mode = os.stat(self.folder).st_mode & 0o777
            os.chmod(self.folder, mode | 0o111)
            reach = subprocess.run(["test", "-x", self.folder], user=self.user[0], group=self.user[1], extra_groups=[])
            if reach.returncode != 0:
                raise RuntimeError(
                    "%s cannot reach %s: every folder above it must be searchable by others (o+x)"
                    % (SERVICE_USER, self.folder)
                )
        password = secrets.token_urlsafe(24)
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        if self.user is not None:
            os.chown(self.data, *self.user)
        pwfile = os.path.join(self.folder, ".initdb-password")
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(password + "\n")
        if self.user is not None:
            os.chown(pwfile, *self.user)
        try:
            self.run([postgres_bin("initdb"), "-D", self.data, "-U", ROLE, "--pwfile", pwfile, "-E", "UTF8",
                      "--no-locale", "--auth-local=scram-sha-256", "--auth-host=scram-sha-256"])
        finally:
            os.remove(pwfile)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("\n# gorse: loopback TCP only, no socket outside this folder\n"
                    "listen_addresses = '127.0.0.1'\nunix_socket_directories = ''\n")
        fd = os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("127.0.0.1:*:*:%s:%s\n" % (ROLE, password))

    def start(self, port=None, timeout=60):
        if not self.initialized():
            self.init()
        if self.running():
            raise RuntimeError("a server already runs in %s (pid %d)" % (self.data, self.pid()))
        self.port = port or free_port()
        log_fd = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        if self.user is not None:
            os.fchown(log_fd, *self.user)
        os.close(log_fd)
        self.run([postgres_bin("pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-t", str(timeout),
                  "-o", "-p %d" % self.port, "start"])
        try:
            self.ensure_database()
        except BaseException:
            self.stop("immediate")
            raise
        return self.dsn

    def ensure_database(self):
        import psycopg

        admin = "postgresql://%s@127.0.0.1:%d/postgres?passfile=%s" % (ROLE, self.port, self.passfile)
        deadline = time.monotonic() + 30
        while True:
            try:
                with psycopg.connect(admin, autocommit=True, connect_timeout=5) as conn:
                    if conn.execute("SELECT 1 FROM pg_database WHERE datname = %s", (DATABASE,)).fetchone() is None:
                        conn.execute("CREATE DATABASE %s" % DATABASE)
                return
            except psycopg.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def pid(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def running(self):
        pid = self.pid()
        return pid is not None and pid_alive(pid)

    def stop(self, mode="fast"):
        if not self.running():
            return
        self.run([postgres_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"])
