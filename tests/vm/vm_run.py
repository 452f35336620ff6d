#!/usr/bin/python3
"""Boots the test VM, runs one shell command inside it, powers off and exits with the
command's exit code.

    vm_run.py [--timeout S] [--cpus N] [--mem MiB] [--cwd DIR] [--can vxcan|kvaser|both]
              [--board-deb ARM64_DEB] -- COMMAND

The cache comes from prepare.sh. The guest sees the host's root read-only (writes go to a
tmpfs overlay) and a writable share on /vm-out, through which the command, its directory
and its exit code travel. The accelerator is KVM when /dev/kvm lets us create a virtual
CPU, else TCG; STATION_VM_ACCEL=kvm|tcg forces one. Inside, STATION_VM_ACCEL tells the
tests which one runs, so they can scale their deadlines. Exit codes of our own: 124 the
time limit was hit, 125 the VM did not run the command to its end.

--can chooses the guest's CAN interfaces: a vxcan pair (can0 and ecu0, no bit rate), or
two emulated Kvaser PCIcan controllers on one emulated bus, driven by the kernel's
sja1000 driver (can0 for the daemon, the other renamed ecu0 for the ECUs), so that the
bit rate is set by a controller's driver; or both: the controllers attached and the vxcan
pair set up, for a command that switches to the controllers later in the same boot
(can_setup.sh kvaser, as tier.sh does). The emulated bus has no physics: bit rates are
not compared, no acknowledgement is needed and error counters never move; it does have a
transmit queue of a few frames and receive overruns under load.

--board-deb boots the station's arm64 board instead (prepare_arm64.sh): Debian's arm64
kernel under qemu-system-aarch64 (TCG, a Cortex-A57 virt machine) on a Debian arm64 root
with the package's dependencies; the source tree is shared at its own path.
"""
import argparse
import fcntl
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
KVM_GET_API_VERSION = 0xAE00
KVM_CREATE_VM = 0xAE01
KVM_CREATE_VCPU = 0xAE41


def kvm_usable():
    """Whether this process can create a KVM virtual machine with one virtual CPU."""
    try:
        kvm = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    fds = [kvm]
    try:
        if fcntl.ioctl(kvm, KVM_GET_API_VERSION, 0) != 12:
            return False
        vm = fcntl.ioctl(kvm, KVM_CREATE_VM, 0)
        fds.append(vm)
        fds.append(fcntl.ioctl(vm, KVM_CREATE_VCPU, 0))
        return True
    except OSError:
        return False
    finally:
        for fd in reversed(fds):
            os.close(fd)


def kvm_boots(cache):
    """Whether a VM boots and runs a command under KVM here. A nested KVM can create a
    virtual CPU and still fail in the guest's first instructions (qemu then stops with
    "KVM internal error" and hangs), so one boot with a short limit decides; the answer
    is kept in the cache."""
    probe = cache / "kvm-probe"
    if probe.exists():
        return probe.read_text().strip() == "ok"
    ok = False
    with tempfile.TemporaryDirectory(prefix="station-vm-probe-") as out:
        outp = Path(out)
        (outp / "cache").write_text(str(cache))
        (outp / "cwd").write_text("/")
        (outp / "cmd").write_text("true\n")
        qemu = subprocess.Popen(qemu_argv(cache, outp, "kvm", 1, 1024),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            qemu.wait(60)
            ok = (outp / "rc").exists() and (outp / "rc").read_text().strip() == "0"
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    probe.write_text("ok\n" if ok else "fails\n")
    return ok


def choose_accel(cache):
    forced = os.environ.get("STATION_VM_ACCEL", "")
    if forced in ("kvm", "tcg"):
        return forced
    return "kvm" if kvm_usable() and kvm_boots(cache) else "tcg"


def prepare(board_deb=None):
    argv = ["bash", str(HERE / "prepare.sh")] if board_deb is None else [
        "bash", str(HERE / "prepare_arm64.sh"), board_deb]
    res = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
    if res.returncode != 0:
        sys.exit(f"vm_run: prepare.sh failed ({res.returncode})")
    return Path(res.stdout.strip().splitlines()[-1])


# Two controllers on one emulated CAN bus.
KVASER = ["-object", "can-bus,id=canbus0",
          "-device", "kvaser_pci,canbus=canbus0", "-device", "kvaser_pci,canbus=canbus0"]


def board_argv(cache, out, cpus, mem, can):
    """The arm64 board: its own root over 9p, the source tree beside it."""
    repo = HERE.parents[1]
    append = (f"console=ttyAMA0 quiet panic=-1 station.guest={HERE / 'guest.sh'} "
              f"station.can={can} station.repo={repo}")
    return ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-accel", "tcg",
            "-smp", str(cpus), "-m", str(mem), "-nodefaults", "-no-user-config",
            "-display", "none", "-serial", "stdio", "-no-reboot",
            "-kernel", str(cache / "vmlinuz"), "-initrd", str(cache / "initramfs.cpio.gz"),
            "-append", append,
            "-virtfs", f"local,path={cache / 'root'},mount_tag=hostroot,"
                       "security_model=passthrough,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={repo},mount_tag=repo,security_model=passthrough,"
                       "readonly=on,multidevs=remap",
            "-virtfs", f"local,path={out},mount_tag=out,security_model=none"] + (
                KVASER if can in ("kvaser", "both") else [])


def qemu_argv(cache, out, accel, cpus, mem, can="vxcan"):
    cpu = os.environ.get("STATION_VM_CPU") or ("host" if accel == "kvm" else "max")
    append = (f"console=ttyS0 quiet panic=-1 station.guest={HERE / 'guest.sh'} "
              f"station.can={can}")
    return ["qemu-system-x86_64", "-machine", "pc", "-accel", accel, "-cpu", cpu,
            "-smp", str(cpus), "-m", str(mem), "-nodefaults", "-no-user-config",
            "-display", "none", "-vga", "none", "-serial", "stdio", "-no-reboot",
            "-kernel", str(cache / "vmlinux"), "-initrd", str(cache / "initramfs.cpio.gz"),
            "-append", append,
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=passthrough,"
                       "readonly=on,multidevs=remap",
            "-virtfs", f"local,path={out},mount_tag=out,security_model=none"] + (
                KVASER if can in ("kvaser", "both") else [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--cpus", type=int, default=min(2, os.cpu_count() or 1))
    ap.add_argument("--mem", type=int, default=2048)
    ap.add_argument("--cwd", default=os.getcwd())
    ap.add_argument("--can", choices=("vxcan", "kvaser", "both"), default="vxcan")
    ap.add_argument("--board-deb", default=None)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        sys.exit("vm_run: no command")
    cache = prepare(args.board_deb)
    accel = "tcg" if args.board_deb else choose_accel(cache)
    with tempfile.TemporaryDirectory(prefix="station-vm-") as out:
        outp = Path(out)
        (outp / "cache").write_text(str(cache))
        (outp / "cwd").write_text(args.cwd)
        (outp / "cmd").write_text(f"export STATION_VM_ACCEL={accel} STATION_VM_CAN={args.can}\n"
                                  + " ".join(shlex.quote(c) for c in command) + "\n")
        argv = (board_argv(cache, outp, args.cpus, args.mem, args.can) if args.board_deb
                else qemu_argv(cache, outp, accel, args.cpus, args.mem, args.can))
        print(f"vm_run: booting {cache.name} under {accel.upper()} with {args.cpus} CPUs, "
              f"{args.mem} MiB, CAN on {args.can}, limit {args.timeout:.0f}s", flush=True)
        started = time.monotonic()
        qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        try:
            qemu.wait(args.timeout)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
            print(f"vm_run: time limit of {args.timeout:.0f}s reached, VM stopped", flush=True)
            return 124
        took = time.monotonic() - started
        rc_file = outp / "rc"
        if not rc_file.exists():
            print(f"vm_run: the VM ended (qemu status {qemu.returncode}) without running "
                  f"the command to its end", flush=True)
            return 125
        rc = int(rc_file.read_text().strip() or "125")
        print(f"vm_run: command exited with {rc}; VM ran {took:.1f}s", flush=True)
        return rc


if __name__ == "__main__":
    sys.exit(main())
