#!/usr/bin/env python3
"""A wall of several machines, made on this one machine, to try a host file before the screens
are there (and for the wall's own tests).

Every machine named in the host file gets what a real one has:
- a host name of its own (a UTS namespace) and an address of its own on the loopback network
  (the controller's machine 127.0.0.1, the wall machines 127.0.0.2, 127.0.0.3, ...), which
  every machine finds by name (a hosts file seen by the rehearsal only);
- wall machines: an sshd of their own with their own host keys, on port 22 of their address,
  taking key-only logins of the running user; their own view of the image folder (a mount
  namespace), so that a picture can be missing on one machine only; and an X server of their
  own for their tiles.
The controller's machine is the one this program runs on, renamed as the host file's first line
says. The rehearsal's processes live in a network namespace of their own: nothing reaches or
disturbs the machine's own network, its sshd or its port 9000, and the machine's ssh settings
are left alone (the launcher gets its own key, known hosts and options through its settings).

The MPI launcher is then used exactly as an operator sets it up for real machines:
HYDRA_HOST_FILE names the host file, HYDRA_LAUNCHER=ssh and HYDRA_LAUNCHER_EXEC an ssh with the
rehearsal's options, and WALL_DISPLAYS tells each wall machine which display its tiles open.

As a program (as root; scripts/rehearse-wall.sh builds the wall and runs it so):
    rehearse_wall.py [--hosts FILE] [--images DIR] [--root DIR] -- CONTROLLER [ARGS]
runs CONTROLLER on the controller's machine with those settings, and ends every machine when
it ends. As a module, Rehearsal does the same for tests.
"""

import argparse
import ctypes
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEFAULT_HOSTS = "desk:1\nwall-a:2\nwall-b:2\n"
IN_LAN = "WALL_REHEARSAL_LAN"  # set to the pid of a process that made its own namespaces
SSHD = "/usr/sbin/sshd"  # sshd runs only from its absolute path
PRIVSEP_DIR = "/run/sshd"  # where this build of sshd confines its unprivileged child
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the rehearsal ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def in_private_lan():
    return os.environ.get(IN_LAN) == str(os.getpid())


def enter_private_lan(argv=None):
    """Runs this program again in network, mount and UTS namespaces of its own, with the
    loopback interface up (replaces the process; needs root). Returns when already there."""
    if in_private_lan():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    argv = argv if argv is not None else [sys.executable] + sys.argv
    os.environ[IN_LAN] = str(os.getpid())  # unshare execs in place: the pid stays
    os.execvp("unshare", ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                          "--"] + argv)


def parse_hosts(text):
    """[(name, slots)] of a host file: `name[:slots]` a line, # comments."""
    hosts = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, _, slots = line.partition(":")
        hosts.append((name.strip(), int(slots) if slots.strip() else 1))
    if not hosts:
        raise ValueError("the host file names no machine")
    return hosts


def password_locked(user):
    """Whether the user's password is locked ("!..."): sshd refuses such an account even for
    a key unless PAM decides, so the rehearsal's sshd uses PAM then."""
    try:
        with open("/etc/shadow") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name == user:
                    return rest.startswith("!")
    except OSError:
        pass
    return False


def uts_namespace(pid):
    """An identity of the UTS namespace of a process, or None when it has gone."""
    try:
        info = os.stat(f"/proc/{pid}/ns/uts")
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def running(pid):
    """True while pid runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def program_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def processes_in(namespace):
    """Pids of the running processes in a UTS namespace."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and uts_namespace(entry) == namespace and running(entry):
            pids.append(int(entry))
    return pids


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def read_line(fd, timeout):
    """One line from a pipe, waiting at most timeout seconds ('' when none came)."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        line += chunk
    return line.decode(errors="replace").strip()


def start_xvfb(run, width, height, owner):
    """A virtual screen started through run (Popen or a machine's run): (process, display)."""
    read_fd, write_fd = os.pipe()
    proc = run(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                "-nolisten", "tcp", "-noreset"],
               pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        number = read_line(read_fd, 30)
    finally:
        os.close(read_fd)
    if not number.isdigit():
        proc.kill()
        raise RuntimeError(f"the X server of {owner} did not start")
    return proc, ":" + number


class Machine:
    """One wall machine: namespaces held by a sleeping anchor process, its sshd and X server."""

    def __init__(self, rehearsal, name, address, slots):
        self.rehearsal, self.name, self.address, self.slots = rehearsal, name, address, slots
        self.folder = os.path.join(rehearsal.root, "machines", name)
        self.images = os.path.join(self.folder, "images")  # this machine's view of the images
        os.makedirs(self.images)
        self.anchor = None
        self.sshd = None
        self.xserver = None
        self.display = None
        self.started = []  # every Popen started on this machine

    # --- the machine's namespaces ----------------------------------------------------------

    def boot(self):
        read_fd, write_fd = os.pipe()
        # Its X server's socket file goes into a folder of its own: starting it must never
        # replace the socket file of a display of the machine's own.
        script = ('hostname "$1" && mount --bind "$2" "$3" && '
                  'mount -t tmpfs -o mode=1777 wall-x11 /tmp/.X11-unix && echo up >&"$4" && '
                  'exec sleep infinity')
        self.anchor = subprocess.Popen(
            ["unshare", "--uts", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             script, "sh", self.name, self.images, self.rehearsal.images, str(write_fd)],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(write_fd)
        try:
            if read_line(read_fd, 20) != "up":
                raise RuntimeError(f"machine {self.name} did not come up")
        finally:
            os.close(read_fd)
        self.namespace = uts_namespace(self.anchor.pid)

    def run(self, argv, **popen_args):
        """Starts argv on this machine (in its host name and file system view)."""
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(["nsenter", "--target", str(self.anchor.pid), "--uts", "--mount",
                                 "--"] + argv, preexec_fn=die_with_parent, **popen_args)
        self.started.append(proc)
        return proc

    def processes(self):
        """Pids of what runs on this machine, but for its anchor, its sshd and its X server."""
        keep = {p.pid for p in (self.anchor, self.sshd, self.xserver) if p is not None}
        return [p for p in processes_in(self.namespace) if p not in keep]

    # --- sshd ------------------------------------------------------------------------------

    def write_sshd_config(self):
        key = os.path.join(self.folder, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name, "-f",
                        key], check=True, stdin=subprocess.DEVNULL)
        self.sshd_config = os.path.join(self.folder, "sshd_config")
        user = self.rehearsal.user
        with open(self.sshd_config, "w") as f:
            f.write(f"""ListenAddress {self.address}:22
HostKey {key}
PidFile none
AuthorizedKeysFile {self.rehearsal.ssh_dir}/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers {user}
UsePAM {"yes" if password_locked(user) else "no"}
StrictModes no
PermitUserEnvironment no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PrintMotd no
LogLevel VERBOSE
""")
        with open(key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return f"{self.name},{self.address} {kind} {blob}\n"

    def start_sshd(self, timeout=20):
        log = open(os.path.join(self.folder, "sshd.log"), "ab")
        self.sshd = self.run([SSHD, "-D", "-e", "-f", self.sshd_config], stdout=log, stderr=log)
        log.close()

        def answers():
            try:
                with socket.create_connection((self.address, 22), timeout=1) as s:
                    return s.recv(8).startswith(b"SSH-")
            except OSError:
                return False

        if not wait_until(answers, timeout, step=0.1):
            raise RuntimeError(f"the sshd of {self.name} does not answer")

    def kill_sshd(self):
        """Kills this machine's sshd and every session it serves, as a crash of it would."""
        for pid in processes_in(self.namespace):
            if program_name(pid) == "sshd":
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not any(program_name(p) == "sshd"
                                   for p in processes_in(self.namespace)), 5)
        self.sshd.wait(timeout=5)
        self.sshd = None

    # --- X server --------------------------------------------------------------------------

    def start_xserver(self, width, height):
        self.xserver, self.display = start_xvfb(self.run, width, height, self.name)

    # --- the end ---------------------------------------------------------------------------

    def end(self):
        """Ends everything on this machine, the anchor last."""
        for _ in range(3):
            pids = [p for p in processes_in(self.namespace) if p != self.anchor.pid]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_until(lambda: not [p for p in processes_in(self.namespace)
                                    if p != self.anchor.pid], 5)
        for proc in self.started + [self.anchor]:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


class Rehearsal:
    """The machines of a host file, made on this machine. Must run in a private LAN
    (enter_private_lan). close() ends every machine and everything on it."""

    def __init__(self, hosts=DEFAULT_HOSTS, screen=(1024, 768), root=None, switched_off=()):
        """switched_off: names of machines that have an address and a name but are not there
        (nothing answers on their address), to put into a host file."""
        if not in_private_lan():
            raise RuntimeError("a rehearsal runs in namespaces of its own: enter_private_lan()")
        if os.geteuid() != 0:
            raise RuntimeError("a rehearsal makes namespaces and runs sshd: it needs root")
        self.hosts = parse_hosts(hosts)
        self.root = root or tempfile.mkdtemp(prefix="wall-rehearsal-")
        os.chmod(self.root, 0o755)
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.ssh_dir = os.path.join(self.root, "ssh")
        self.images = os.path.join(self.root, "images")  # as the controller's machine sees it
        self.host_file = os.path.join(self.root, "hosts")
        os.makedirs(self.ssh_dir)
        os.makedirs(self.images)
        self.desk = self.hosts[0][0]
        self.switched_off = list(switched_off)
        self.machines = []
        try:
            self._name_service()
            for name, slots in self.hosts[1:]:
                if name == self.desk or any(m.name == name for m in self.machines):
                    continue  # a machine named twice is one machine
                self.machines.append(Machine(self, name, self.addresses[name], slots))
            self._ssh()
            self._keep_display(os.environ.get("DISPLAY", ""))
            for machine in self.machines:
                machine.boot()
                machine.start_sshd()
                machine.start_xserver(*screen)
        except BaseException:
            self.close()
            raise

    def _name_service(self):
        """The controller's machine takes its name; every machine finds the others by name."""
        socket.sethostname(self.desk)
        self.addresses = {self.desk: "127.0.0.1"}
        number = 2
        for name in [name for name, _ in self.hosts[1:]] + self.switched_off:
            self.addresses.setdefault(name, f"127.0.0.{number}")
            number += 1
        lines = [f"127.0.0.1\tlocalhost {self.desk}"]
        lines += [f"{address}\t{name}" for name, address in self.addresses.items()
                  if name != self.desk]
        names = os.path.join(self.root, "etc-hosts")
        with open(names, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["mount", "--bind", names, "/etc/hosts"], check=True)
        with open(self.host_file, "w") as f:
            f.write("".join(f"{name}:{slots}\n" for name, slots in self.hosts))

    def _ssh(self):
        """The launcher's ssh: its own key, known hosts and options; the machines' sshd."""
        key = os.path.join(self.ssh_dir, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "wall-rehearsal",
                        "-f", key], check=True, stdin=subprocess.DEVNULL)
        shutil.copy(key + ".pub", os.path.join(self.ssh_dir, "authorized_keys"))
        known = "".join(machine.write_sshd_config() for machine in self.machines)
        with open(os.path.join(self.ssh_dir, "known_hosts"), "w") as f:
            f.write(known)
        self.ssh_config = os.path.join(self.ssh_dir, "config")
        with open(self.ssh_config, "w") as f:
            f.write(f"""Host *
  User {self.user}
  IdentityFile {key}
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile {self.ssh_dir}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
  ServerAliveInterval 2
  ServerAliveCountMax 2
  LogLevel ERROR
""")
        # The launcher runs one program for ssh: this one adds the rehearsal's options.
        self.ssh = os.path.join(self.ssh_dir, "ssh")
        with open(self.ssh, "w") as f:
            f.write(f'#!/bin/sh\nexec ssh -F "{self.ssh_config}" "$@"\n')
        os.chmod(self.ssh, 0o755)
        if not os.path.isdir(PRIVSEP_DIR):
            os.mkdir(PRIVSEP_DIR, 0o755)  # sshd's own runtime folder, as its service makes it

    def _keep_display(self, display):
        """Keeps the machines' X servers off the number of the controller's display. Display
        numbers are told apart by socket names that each network namespace has of its own;
        the name held here makes a client in the rehearsal fall back to the display's socket
        file, that is to the display the controller was given."""
        self.kept_display = None
        number = display[1:].split(".")[0] if display.startswith(":") else ""
        if number.isdigit():
            self.kept_display = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.kept_display.bind(f"\0/tmp/.X11-unix/X{number}")

    def machine(self, name):
        return next(m for m in self.machines if m.name == name)

    def launcher_env(self):
        """The settings an operator gives the controller for this wall."""
        return {
            "HYDRA_HOST_FILE": self.host_file,
            "HYDRA_LAUNCHER": "ssh",
            "HYDRA_LAUNCHER_EXEC": self.ssh,
            "WALL_DISPLAYS": " ".join(f"{m.name}={m.display}" for m in self.machines),
        }

    def close(self):
        for machine in self.machines:
            if machine.anchor is not None:
                machine.end()
        self.machines = []
        if getattr(self, "kept_display", None) is not None:
            self.kept_display.close()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", help="the host file to rehearse (default: " +
                        DEFAULT_HOSTS.replace("\n", " ").strip() + ")")
    parser.add_argument("--images", help="a folder of pictures every wall machine holds")
    parser.add_argument("--screen", default="1024x768", help="size of each machine's screen")
    parser.add_argument("--root", help="the folder to make the machines in (made anew)")
    parser.add_argument("controller", nargs=argparse.REMAINDER,
                        help="the controller to run on the controller's machine, and its args")
    args = parser.parse_args()
    command = [a for a in args.controller if a != "--"] if args.controller else []
    if not command:
        parser.error("name the controller to run")
    enter_private_lan()
    hosts = DEFAULT_HOSTS
    if args.hosts:
        with open(args.hosts) as f:
            hosts = f.read()
    width, height = (int(v) for v in args.screen.split("x"))
    if args.root:
        shutil.rmtree(args.root, ignore_errors=True)
        os.makedirs(args.root)
    rehearsal = Rehearsal(hosts, screen=(width, height), root=args.root)
    desk_screen = None
    try:
        if args.images:
            for machine in rehearsal.machines:
                shutil.copytree(args.images, machine.images, dirs_exist_ok=True)
            shutil.copytree(args.images, rehearsal.images, dirs_exist_ok=True)
        env = dict(os.environ)
        env.pop(IN_LAN, None)
        env.update(rehearsal.launcher_env())
        if not env.get("DISPLAY"):  # a virtual screen for the controller too
            desk_screen, env["DISPLAY"] = start_xvfb(
                lambda argv, **kw: subprocess.Popen(argv, preexec_fn=die_with_parent, **kw),
                1280, 1024, rehearsal.desk)
            print(f"No display here: the controller runs on a virtual screen; look at it with  "
                  f"nsenter -t {os.getpid()} -n import -display {env['DISPLAY']} -window root "
                  f"{rehearsal.desk}.png")
        print(f"Rehearsal in {rehearsal.root}: the controller's machine is {rehearsal.desk}.")
        for machine in rehearsal.machines:
            print(f"  {machine.name} at {machine.address}, screen {machine.display}; look at it "
                  f"with  nsenter -t {machine.anchor.pid} -n -m import -display "
                  f"{machine.display} -window root {machine.name}.png")
        print(f"  pictures in {rehearsal.images}, each wall machine's own copy in "
              f"{os.path.join(rehearsal.root, 'machines', 'NAME', 'images')}")
        for name, value in rehearsal.launcher_env().items():
            print(f"  {name}={value}")
        controller = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)
        signal.signal(signal.SIGTERM, lambda *_: controller.terminate())
        try:
            status = controller.wait()
        except KeyboardInterrupt:
            controller.terminate()
            status = controller.wait()
    finally:
        rehearsal.close()
        if desk_screen is not None:
            desk_screen.kill()
    sys.exit(status)


if __name__ == "__main__":
    main()
