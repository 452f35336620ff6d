#!/usr/bin/python3
"""The Debian package, built with cpack from a build tree and installed for real with dpkg
into a clean root: an overlay over / (its changes on a tmpfs) with its own empty /opt,
/run and /tmp, inside private mount, pid and network namespaces. Nothing of it reaches
the machine's own /opt, /etc or package database.

Checks: the files are where the units expect them (ExecStart binaries, the front end's
working-directory images, every shipped configuration file, log.json 0600 and owned by
the front end's user, who can also write the configuration folder); every shared library
the programs load belongs to a package in Depends; the units are enabled,
`systemd-analyze verify` is clean for them and for mosquitto.service with the station's
drop-in, and `systemd-analyze security` rates the daemon's unit below 4.0 and the front
end's below 3.0; each program's broker credential file is its own user's alone and the
broker's password file holds their hashes only; the broker, started with the drop-in's
command line, takes a program's login on the loopback, refuses an anonymous client and a
wrong password, and refuses a connection from another network namespace over a veth pair
(while a control broker listening on every address is reachable that way); an upgrade
keeps the operator's config.json and log.json (and puts log.json back to 0600 for the
user) and the broker logins; a removal keeps them and a purge removes everything.

usage: test_package.py BUILD_DIR SOURCE_DIR UI(0|1) WORKDIR_FILES (","-separated)
Needs root; exits 77 (skipped) without it.
"""

import filecmp
import os
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile

PACKAGE = "tevra-station"
UNIT_DIR = "/usr/lib/systemd/system"
CONFIGS = "/opt/tevra/configs"
LOGINS = "/opt/tevra/mqtt"
PWFILE = "/etc/tevra/mosquitto.passwd"
# Highest `systemd-analyze security` exposure (times ten) each unit may have.
EXPOSURE_LIMIT = {"tevra-app.service": 39, "tevra-ui.service": 29}
# Each program's credential file and the user who owns it (the update service is installed
# apart: its file stays root's until that installation gives it to its user).
LOGIN_OWNERS = {"app": "tevra-app", "ui": "tevra", "fota": "root"}
LOGIN_UNITS = {"app": "tevra-app.service", "ui": "tevra-ui.service"}
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# The two ends of the veth pair: link-local, never routed beyond the pair.
BROKER_NS_ADDR = "169.254.77.1"
CLIENT_NS_ADDR = "169.254.77.2"
BROKER_PORT = 1883
CONTROL_PORT = 1884
WAIT_S = 30  # any single wait: a loaded 2-core machine meets it

failures = []


def check(ok, what, detail=""):
    print(("ok - " if ok else "not ok - ") + what + ("" if ok or not detail else ": " + detail))
    if not ok:
        failures.append(what)
    return ok


class Fatal(Exception):
    pass


def run(cmd, timeout=120, check_rc=True, **kw):
    """Runs cmd; its output (stdout and stderr merged) and return code."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout, **kw)
    if check_rc and r.returncode != 0:
        raise Fatal("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout))
    return r


def in_root(root, cmd, timeout=120, check_rc=True, user=None, groups=None):
    """Runs cmd chrooted into root, as user (uid:gid) with the supplementary groups
    (","-separated) when given."""
    spec = ["--userspec=" + user] if user else []
    spec += ["--groups=" + groups] if groups else []
    env = ["env", "-i", "PATH=" + PATH, "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"]
    return run(["chroot"] + spec + [root] + env + cmd, timeout=timeout, check_rc=check_rc)


def unit_entries(path):
    """(section, key, value) of a unit file or drop-in, in order."""
    section, out = "", []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif "=" in line:
                key, value = line.split("=", 1)
                out.append((section, key.strip(), value.strip()))
    return out


def unit_value(entries, key, default=None):
    """The value in force: the last one (an empty assignment resets a list)."""
    values = [v for _, k, v in entries if k == key]
    return values[-1] if values and values[-1] else default


# --- the clean root ---

def make_root(tmp):
    ns = os.path.join(tmp, "ns")
    os.mkdir(ns)
    run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", ns])
    for d in ("upper", "work", "root"):
        os.mkdir(os.path.join(ns, d))
    root = os.path.join(ns, "root")
    run(["mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (ns, ns), root])
    for d, mode in (("opt", "0755"), ("run", "0755"), ("tmp", "1777")):
        run(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", os.path.join(root, d)])
    for d in ("proc", "dev", "sys"):
        run(["mount", "--rbind", "/" + d, os.path.join(root, d)])
    return root


def clear_leftovers(root, deb):
    """Makes the root clean of the station: an installed package of this machine is purged
    and files that its set-up placed by hand (the font alias) are removed, in the overlay."""
    if in_root(root, ["dpkg-query", "-W", PACKAGE], check_rc=False).returncode == 0:
        in_root(root, ["dpkg", "--purge", PACKAGE])
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        path = line.split()[-1].lstrip(".")
        target = root + path
        if path.startswith("/opt/") or path.endswith("/") or not os.path.lexists(target):
            continue
        os.unlink(target)
        print("# removed the machine's own %s from the clean root" % path)


# --- checks on the installed root ---

def check_units(root, ui, workdir_files):
    units = ["tevra-app.service"] + (["tevra-ui.service"] if ui else [])
    users = {}
    for unit in units:
        path = root + UNIT_DIR + "/" + unit
        if not check(os.path.isfile(path), unit + " installed in " + UNIT_DIR):
            continue
        entries = unit_entries(path)
        exec_start = shlex.split(unit_value(entries, "ExecStart", ""))
        binary = exec_start[0] if exec_start else ""
        check(binary.startswith("/") and os.path.isfile(root + binary)
              and os.access(root + binary, os.X_OK),
              "%s: ExecStart %s is an executable file" % (unit, binary))
        workdir = unit_value(entries, "WorkingDirectory")
        if workdir:
            check(os.path.isdir(root + workdir), "%s: WorkingDirectory %s exists" % (unit, workdir))
        user = unit_value(entries, "User", "root")
        users[unit] = user
        check(in_root(root, ["getent", "passwd", user], check_rc=False).returncode == 0,
              "%s: its user %s exists" % (unit, user))
        link = root + "/etc/systemd/system/multi-user.target.wants/" + unit
        check(os.path.islink(link) and os.readlink(link).startswith("/")
              and os.path.exists(root + os.readlink(link))
              and os.path.samefile(root + os.readlink(link), path),
              "%s enabled for multi-user.target" % unit,
              os.readlink(link) if os.path.islink(link) else "no link")
    if ui:
        workdir = unit_value(unit_entries(root + UNIT_DIR + "/tevra-ui.service"),
                             "WorkingDirectory", "")
        for f in workdir_files:
            check(os.path.isfile(os.path.join(root + workdir, f)),
                  "the front end's working directory holds %s" % f)
    verify = in_root(root, ["systemd-analyze", "--man=no", "verify"]
                     + [UNIT_DIR + "/" + u for u in units], check_rc=False)
    check(verify.returncode == 0 and not verify.stdout.strip(),
          "systemd-analyze verify clean for " + ", ".join(units), verify.stdout)
    verify = in_root(root, ["systemd-analyze", "--man=no", "verify", "mosquitto.service"],
                     check_rc=False)
    check(verify.returncode == 0 and not verify.stdout.strip(),
          "systemd-analyze verify clean for mosquitto.service with the station's drop-in",
          verify.stdout)
    for unit in units:
        limit = EXPOSURE_LIMIT[unit]
        rated = in_root(root, ["systemd-analyze", "security", "--offline=yes",
                               "--threshold=%d" % limit, UNIT_DIR + "/" + unit], check_rc=False)
        overall = [line for line in rated.stdout.splitlines() if "Overall exposure" in line]
        print("# " + (overall[0].strip() if overall else "no rating for " + unit))
        check(rated.returncode == 0 and overall,
              "%s: systemd-analyze security rates it at most %.1f" % (unit, limit / 10),
              "\n".join(overall) or rated.stdout[-2000:])
    return users


def read_login(root, name):
    with open(root + LOGINS + "/" + name + ".cred") as f:
        user, password = f.read().rstrip("\n").split(":", 1)
    return user, password


def check_logins(root, users):
    """Each program's credential file: its own user's alone, a random password; the
    broker's password file: the broker's group reads it, it holds hashes only."""
    passwords = []
    for name in ("app", "ui", "fota"):
        path = root + LOGINS + "/" + name + ".cred"
        if not check(os.path.isfile(path), "%s/%s.cred made by the installation" % (LOGINS, name)):
            return
        st = os.stat(path)
        owner = LOGIN_OWNERS[name]
        if LOGIN_UNITS.get(name) in users:
            check(users[LOGIN_UNITS[name]] == owner,
                  "%s runs as %s, the owner of %s.cred" % (LOGIN_UNITS[name], owner, name))
        uid = int(in_root(root, ["id", "-u", owner]).stdout.strip())
        check(st.st_mode & 0o7777 == 0o400 and st.st_uid == uid,
              "%s.cred is mode 0400 and belongs to %s" % (name, owner),
              "mode %o uid %d" % (st.st_mode & 0o7777, st.st_uid))
        user, password = read_login(root, name)
        check(user == name and len(password) >= 24,
              "%s.cred names %s with a password of 24 characters or more" % (name, name))
        passwords.append(password)
    check(len(set(passwords)) == len(passwords), "every program has a password of its own")
    # Another program's user cannot read it.
    if "tevra-ui.service" in users:
        r = in_root(root, ["cat", LOGINS + "/app.cred"], check_rc=False,
                    user=users["tevra-ui.service"] + ":" + users["tevra-ui.service"])
        check(r.returncode != 0, "the front end's user cannot read the daemon's credential file")
    st = os.stat(root + PWFILE)
    gid = int(in_root(root, ["getent", "group", "mosquitto"]).stdout.split(":")[2])
    check(st.st_mode & 0o7777 == 0o640 and st.st_uid == 0 and st.st_gid == gid,
          "the broker's password file is 0640 root:mosquitto",
          "mode %o %d:%d" % (st.st_mode & 0o7777, st.st_uid, st.st_gid))
    with open(root + PWFILE) as f:
        text = f.read()
    check(sorted(line.split(":")[0] for line in text.splitlines()) == ["app", "fota", "ui"]
          and all(line.split(":", 1)[1].startswith("$7$") for line in text.splitlines())
          and not any(p in text for p in passwords),
          "the password file holds the three users' hashes and no password")
    # The daemon's user writes the configuration folder through its unit's group.
    app_user = users.get("tevra-app.service")
    if app_user:
        groups = unit_value(unit_entries(root + UNIT_DIR + "/tevra-app.service"),
                            "SupplementaryGroups", "")
        probe = CONFIGS + "/.app-probe"
        r = in_root(root, ["sh", "-c", ": >%s && rm %s" % (probe, probe)],
                    user="%s:%s" % (app_user, app_user), check_rc=False,
                    groups=groups.replace(" ", ","))
        check(r.returncode == 0, "%s (groups %s) writes in %s" % (app_user, groups, CONFIGS),
              r.stdout)


def check_configs(root, source, ui_user):
    shipped = os.path.join(source, "configs")
    for top, _, files in os.walk(shipped):
        for name in files:
            rel = os.path.relpath(os.path.join(top, name), shipped)
            installed = root + CONFIGS + "/" + rel
            check(os.path.isfile(installed) and filecmp.cmp(installed, os.path.join(top, name),
                                                              shallow=False),
                  "%s/%s installed as shipped" % (CONFIGS, rel))
    log = root + CONFIGS + "/log.json"
    if not os.path.isfile(log):
        return
    st = os.stat(log)
    check(st.st_mode & 0o7777 == 0o600, "log.json has mode 0600", oct(st.st_mode & 0o7777))
    folder_owner = os.stat(root + CONFIGS).st_uid
    check(st.st_uid == folder_owner and st.st_uid != 0,
          "log.json and its folder belong to the same user, not root")
    if ui_user:
        uid = int(in_root(root, ["id", "-u", ui_user]).stdout.strip())
        check(st.st_uid == uid, "log.json belongs to %s, the user of tevra-ui.service" % ui_user)
        gid = int(in_root(root, ["id", "-g", ui_user]).stdout.strip())
        probe = CONFIGS + "/.write-probe"
        r = in_root(root, ["sh", "-c", "cat %s/log.json >/dev/null && : >%s && rm %s"
                           % (CONFIGS, probe, probe)], user="%d:%d" % (uid, gid),
                    check_rc=False)
        check(r.returncode == 0, "%s reads log.json and writes in %s" % (ui_user, CONFIGS),
              r.stdout)


def check_depends(root, deb):
    """Every library a program names (DT_NEEDED) comes from a package in Depends; the
    libraries those load are their packages' own dependencies."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    names = {alt.split()[0] for alt in depends.replace("|", ",").split(",") if alt.strip()}
    for binary in ("/opt/tevra/bin/app", "/opt/tevra/bin/station_passwd", "/opt/tevra/ui/ui"):
        if not os.path.exists(root + binary):
            continue
        resolved = {}
        for line in in_root(root, ["ldd", binary]).stdout.splitlines():
            if "=>" in line:
                name, where = (part.strip() for part in line.split("=>", 1))
                resolved[name] = where.split()[0] if where.startswith("/") else None
            elif line.strip().startswith("/"):  # the dynamic loader, by its path
                path = line.split()[0]
                resolved[os.path.basename(path)] = path
        needed = [line.split("[")[1].rstrip("]").strip()
                  for line in in_root(root, ["readelf", "-d", binary]).stdout.splitlines()
                  if "(NEEDED)" in line]
        for lib in needed:
            path = resolved.get(lib)
            if not check(path is not None, "%s: %s found" % (binary, lib)):
                continue
            owner = in_root(root, ["dpkg", "-S", in_root(root, ["realpath", path]).stdout.strip()],
                            check_rc=False)
            if owner.returncode != 0:  # a path the loader reaches through a symlinked folder
                owner = in_root(root, ["dpkg", "-S", path], check_rc=False)
            pkg = owner.stdout.split(":")[0].strip() if owner.returncode == 0 else "?"
            check(pkg in names, "%s: %s (%s) is in Depends" % (binary, lib, pkg))


# --- the broker over two network namespaces ---

class Processes:
    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=WAIT_S)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_broker(procs, root, argv, name, log_path):
    """Starts mosquitto in the root and waits for its READY=1 on a notify socket."""
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind("\0tevra-test-" + name)
    env = {"PATH": PATH, "NOTIFY_SOCKET": "@tevra-test-" + name}
    log = open(log_path, "w")
    p = procs.start(["chroot", root] + argv, env=env, stdout=log, stderr=subprocess.STDOUT)
    ready = False
    while not ready:
        readable, _, _ = select.select([notify], [], [], WAIT_S)
        if not readable:
            break
        ready = b"READY=1" in notify.recv(4096)
    notify.close()
    log.close()
    if not ready or p.poll() is not None:
        with open(log_path) as f:
            raise Fatal("broker %s not ready within %d s:\n%s" % (name, WAIT_S, f.read()))
    return p


def listening_addresses(port):
    """Local addresses of the TCP sockets listening on port in this network namespace."""
    out = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                addr, hexport = fields[1].split(":")
                if fields[3] == "0A" and int(hexport, 16) == port:
                    if width == 8:
                        out.append(socket.inet_ntoa(bytes.fromhex(addr)[::-1]))
                    else:
                        out.append("ipv6:" + addr)
    return out


def publish(host, port, netns_pid=None, login=None, options_dir=None):
    """mosquitto_pub once; a login (user, password) goes through its options file in
    options_dir, not the command line."""
    cmd = ["mosquitto_pub", "-h", host, "-p", str(port), "-t", "dt/ui_to_app/cmd", "-m", "x",
           "-q", "1"]
    env = dict(os.environ)
    if login is not None:
        fd = os.open(os.path.join(options_dir, "mosquitto_pub"),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("-u %s\n-P %s\n" % login)
        env["XDG_CONFIG_HOME"] = options_dir
    else:
        env.pop("XDG_CONFIG_HOME", None)
    if netns_pid:
        cmd = ["nsenter", "--net=/proc/%d/ns/net" % netns_pid] + cmd
    return run(cmd, timeout=WAIT_S, check_rc=False, env=env)


def check_broker(root, tmp):
    dropins = root + UNIT_DIR + "/mosquitto.service.d"
    confs = sorted(f for f in os.listdir(dropins) if f.endswith(".conf")) if os.path.isdir(
        dropins) else []
    if not check(len(confs) == 1, "one drop-in for mosquitto.service", str(confs)):
        return
    argv = shlex.split(unit_value(unit_entries(os.path.join(dropins, confs[0])), "ExecStart", ""))
    conf = argv[argv.index("-c") + 1] if "-c" in argv[:-1] else ""
    if not check(os.path.isfile(root + conf), "the drop-in's broker configuration %s exists" % conf):
        return
    procs = Processes()
    try:
        run(["ip", "link", "set", "lo", "up"])
        # The client's namespace: a process that reports once it is inside it.
        holder = procs.start(["unshare", "--net", "sh", "-c",
                              "ip link set lo up && echo ready && exec sleep 600"],
                             stdout=subprocess.PIPE, text=True)
        readable, _, _ = select.select([holder.stdout], [], [], WAIT_S)
        if not readable or holder.stdout.readline().strip() != "ready":
            raise Fatal("the client namespace did not come up")
        run(["ip", "link", "add", "vbroker", "type", "veth", "peer", "name", "vclient"])
        run(["ip", "link", "set", "vclient", "netns", str(holder.pid)])
        run(["ip", "addr", "add", BROKER_NS_ADDR + "/24", "dev", "vbroker"])
        run(["ip", "link", "set", "vbroker", "up"])
        run(["nsenter", "--net=/proc/%d/ns/net" % holder.pid, "sh", "-c",
             "ip addr add %s/24 dev vclient && ip link set vclient up" % CLIENT_NS_ADDR])

        start_broker(procs, root, argv, "station", os.path.join(tmp, "broker.log"))
        with open(root + "/tmp/control.conf", "w") as f:
            f.write("listener %d\nallow_anonymous true\n" % CONTROL_PORT)
        start_broker(procs, root, ["/usr/sbin/mosquitto", "-c", "/tmp/control.conf"], "control",
                     os.path.join(tmp, "control.log"))

        addrs = listening_addresses(BROKER_PORT)
        check(addrs == ["127.0.0.1"], "the broker listens on 127.0.0.1:%d only" % BROKER_PORT,
              str(addrs))
        ui_login = read_login(root, "ui")
        for host in ("127.0.0.1", "localhost"):
            r = publish(host, BROKER_PORT, login=ui_login, options_dir=tmp)
            check(r.returncode == 0, "the front end's login on the loopback (%s) publishes" % host,
                  r.stdout)
        for why, login in (("an anonymous client", None),
                           ("a wrong password", (ui_login[0], ui_login[1] + "x"))):
            r = publish("127.0.0.1", BROKER_PORT, login=login, options_dir=tmp)
            check(r.returncode != 0 and "not authori" in r.stdout.lower(),
                  "the broker refuses %s" % why, "rc %d: %s" % (r.returncode, r.stdout))
        r = publish(BROKER_NS_ADDR, CONTROL_PORT, holder.pid)
        check(r.returncode == 0,
              "control: from the other namespace, a broker on every address is reachable",
              r.stdout)
        r = publish(BROKER_NS_ADDR, BROKER_PORT, holder.pid)
        check(r.returncode != 0 and "refused" in r.stdout.lower(),
              "from the other namespace (%s -> %s), the station's broker refuses the connection"
              % (CLIENT_NS_ADDR, BROKER_NS_ADDR), "rc %d: %s" % (r.returncode, r.stdout))
    finally:
        procs.stop_all()


# --- upgrade, removal, purge ---

def check_lifecycle(root, deb_in_root, ui_user):
    config, log = root + CONFIGS + "/config.json", root + CONFIGS + "/log.json"
    operator_config = b'{"edited": "by the operator"}\n'
    operator_log = b'{"usr": "operator", "pss": "$y$changed"}\n'
    with open(config, "wb") as f:
        f.write(operator_config)
    with open(log, "wb") as f:
        f.write(operator_log)
    # As station_passwd leaves it when an operator runs it as root.
    os.chown(log, 0, 0)
    os.chmod(log, 0o644)

    logins_before = {name: read_login(root, name) for name in ("app", "ui", "fota")}
    r = in_root(root, ["dpkg", "-i", deb_in_root], check_rc=False)
    check(r.returncode == 0, "the package upgrades over itself", r.stdout)
    check({name: read_login(root, name) for name in logins_before} == logins_before,
          "the upgrade keeps the broker logins")
    with open(config, "rb") as f:
        check(f.read() == operator_config, "the upgrade keeps the operator's config.json")
    with open(log, "rb") as f:
        check(f.read() == operator_log, "the upgrade keeps the operator's log.json")
    st = os.stat(log)
    folder = os.stat(root + CONFIGS)
    check(st.st_mode & 0o7777 == 0o600 and st.st_uid == folder.st_uid != 0,
          "after the upgrade log.json is 0600 and the user's again",
          "mode %o uid %d" % (st.st_mode & 0o7777, st.st_uid))
    if ui_user:
        uid = int(in_root(root, ["id", "-u", ui_user]).stdout.strip())
        check(folder.st_uid == uid, "after the upgrade %s still belongs to %s" % (CONFIGS, ui_user))

    r = in_root(root, ["dpkg", "--remove", PACKAGE], check_rc=False)
    check(r.returncode == 0, "the package is removed", r.stdout)
    check(not os.path.exists(root + "/opt/tevra/bin/app")
          and not os.path.exists(root + UNIT_DIR + "/tevra-app.service"),
          "the removal takes the programs and units")
    with open(config, "rb") as a, open(log, "rb") as b:
        check(a.read() == operator_config and b.read() == operator_log,
              "the removal keeps the operator's files")

    r = in_root(root, ["dpkg", "--purge", PACKAGE], check_rc=False)
    check(r.returncode == 0, "the package is purged", r.stdout)
    check(not os.path.exists(root + "/opt/tevra"), "the purge leaves no /opt/tevra")
    check(not os.path.exists(root + "/etc/tevra"), "the purge removes the broker configuration")
    check(not os.path.lexists(root + "/etc/systemd/system/multi-user.target.wants/"
                              "tevra-app.service"), "the purge removes the unit links")
    r = in_root(root, ["dpkg-statoverride", "--list", CONFIGS], check_rc=False)
    check(r.returncode != 0, "the purge removes the folder's owner override", r.stdout)


def inner(tmp, build, source, ui, workdir_files):
    # cpack stages below its own folder; a tmpfs here shows (and stops) anything that
    # would land in this machine's /opt instead.
    run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/opt"])
    pkgdir = os.path.join(tmp, "pkg")
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", pkgdir], timeout=300)
    check(os.listdir("/opt") == [], "cpack wrote nothing outside its own folder", str(
        os.listdir("/opt")))
    debs = [f for f in os.listdir(pkgdir) if f.endswith(".deb")]
    if len(debs) != 1:
        raise Fatal("cpack made %s" % debs)
    deb = os.path.join(pkgdir, debs[0])
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(run(["dpkg-deb", "-f", deb, "Architecture"]).stdout.strip() == arch,
          "the package is built for " + arch)

    root = make_root(tmp)
    clear_leftovers(root, deb)
    shutil.copy(deb, root + "/tmp/")
    deb_in_root = "/tmp/" + debs[0]
    r = in_root(root, ["dpkg", "-i", deb_in_root], check_rc=False)
    if not check(r.returncode == 0, "dpkg -i installs " + debs[0], r.stdout):
        return
    users = check_units(root, ui, workdir_files)
    ui_user = users.get("tevra-ui.service")
    check_configs(root, source, ui_user)
    check_logins(root, users)
    check_depends(root, deb)
    check_broker(root, tmp)
    check_lifecycle(root, deb_in_root, ui_user)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        tmp, build, source, ui, files = sys.argv[2:7]
        try:
            inner(tmp, build, source, ui == "1", [f for f in files.split(",") if f])
        except (Fatal, subprocess.TimeoutExpired, OSError) as e:
            check(False, "the test ran to its end", str(e))
        print("%d failed" % len(failures))
        return 1 if failures else 0
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: dpkg -i into a namespaced root needs root")
        return 77
    build, source, ui, files = sys.argv[1:5]
    tmp = tempfile.mkdtemp(prefix="deploy-test-")
    try:
        cmd = ["unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
               "--kill-child", "--mount-proc", sys.executable, os.path.abspath(__file__),
               "--inner", tmp, os.path.abspath(build), os.path.abspath(source), ui, files]
        r = subprocess.run(cmd, timeout=540)
        return r.returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
