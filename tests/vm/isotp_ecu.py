#!/usr/bin/python3
"""An engine ECU that answers OBD-II requests through the kernel's own ISO-TP sockets
(CAN_ISOTP), from a static sim_ecu scenario. The kernel does the framing: segmentation,
flow control, padding; this program only sees whole messages.

    isotp_ecu.py --scenario FILE [--iface ecu0]

Each ECU n of the scenario (11-bit identifiers only) has two sockets: one on 0x7DF that
hears functional requests, in listen mode (it never sends, so it never sends a flow
control either), and one on 0x7E0+n / 0x7E8+n that hears physical requests and sends
every answer. The tester sends its flow control for a segmented answer to 0x7E0+n, where
that second socket expects it.

What the scenario can say and this ECU serves: fixed PID bytes (service 01, supported-PID
bitmaps derived from them, up to six PIDs per request), the three DTC lists (03, 07, 0A;
false for a service not supported), plain clearing (04), VIN, CALID, CVN, ECU name and raw
InfoTypes (09, with the supported-InfoType bitmaps), fill, unsupported and answer_delay_ms.
Anything else (ramps, steps, schedules, response pending, busy or refused clearing, 29-bit
identifiers) is refused when the scenario is read.
Every request is logged with its answer, as sim_ecu does.
"""
import argparse
import json
import selectors
import socket
import struct
import sys
import time

SOL_CAN_ISOTP = socket.SOL_CAN_BASE + socket.CAN_ISOTP
CAN_ISOTP_OPTS = 1
CAN_ISOTP_LISTEN_MODE = 0x0001
CAN_ISOTP_TX_PADDING = 0x0004
CAN_ISOTP_WAIT_TX_DONE = 0x0400

FUNCTIONAL_ID = 0x7DF
PHYSICAL_BASE = 0x7E0
ANSWER_BASE = 0x7E8
MAX_MESSAGE = 4095
CALID_LENGTH = 16
ECU_NAME_LENGTH = 20
NEGATIVE = 0x7F
NRC_SERVICE = 0x11
NRC_LENGTH = 0x13
NRC_RANGE = 0x31
DTC_SERVICES = {0x03: "stored", 0x07: "pending", 0x0A: "permanent"}
ECU_KEYS = {"address", "answer_delay_ms", "pids", "dtcs", "clear", "vin", "calid", "cvn",
            "ecu_name", "infotypes"}
ROOT_KEYS = {"description", "addressing", "fill", "unsupported", "fc_timeout_ms", "ecus"}


class ScenarioError(Exception):
    pass


def number(v, where):
    if isinstance(v, int) and not isinstance(v, bool):
        return v
    if isinstance(v, str):
        try:
            return int(v, 16) if v.lower().startswith("0x") else int(v, 10)
        except ValueError:
            pass
    raise ScenarioError(f"{where}: not a number: {v!r}")


def hex_bytes(v, where):
    if not isinstance(v, str):
        raise ScenarioError(f"{where}: only fixed bytes (\"0B B8\") are served here")
    try:
        return bytes.fromhex(v.replace(" ", ""))
    except ValueError:
        raise ScenarioError(f"{where}: not hex bytes: {v!r}") from None


def dtc_code(text, where):
    """'P0301' or four hex digits to the two bytes of the code."""
    if len(text) == 5 and text[0].upper() in "PCBU" and text[1] in "0123":
        top = "PCBU".index(text[0].upper())
        digits = text[1:]
    elif len(text) == 4:
        top, digits = 0, text
    else:
        raise ScenarioError(f"{where}: not a code: {text!r}")
    try:
        value = int(digits, 16)
    except ValueError:
        raise ScenarioError(f"{where}: not a code: {text!r}") from None
    return ((top << 14) | value).to_bytes(2, "big")


def texts(v, where):
    items = [v] if isinstance(v, str) else v
    if not isinstance(items, list) or not items or not all(isinstance(s, str) for s in items):
        raise ScenarioError(f"{where}: must be a string or a list of strings")
    return items


class Ecu:
    """The answers of one ECU of the scenario."""

    def __init__(self, spec, position, silent_unsupported):
        where = f"ecus[{position}]"
        unknown = set(spec) - ECU_KEYS
        if unknown:
            raise ScenarioError(f"{where}: not served by this ECU: {sorted(unknown)}")
        self.address = number(spec.get("address", position), where + ".address")
        if not 0 <= self.address <= 7:
            raise ScenarioError(f"{where}.address: 0..7 for 11-bit identifiers")
        self.delay = number(spec.get("answer_delay_ms", 0), where + ".answer_delay_ms") / 1000
        self.silent_unsupported = silent_unsupported
        self.pids = {int(k, 16): hex_bytes(v, f"{where}.pids.{k}")
                     for k, v in spec.get("pids", {}).items()}
        self.dtcs = {}
        for kind, codes in spec.get("dtcs", {}).items():
            if codes is False:
                self.dtcs[kind] = None
            elif isinstance(codes, list):
                self.dtcs[kind] = [dtc_code(c, f"{where}.dtcs.{kind}") for c in codes]
            else:
                raise ScenarioError(f"{where}.dtcs.{kind}: a list of codes or false")
        clear = spec.get("clear", {})
        if clear is not False and (not isinstance(clear, dict) or clear.get("nrc") is not None
                                   or number(clear.get("busy_answers", 0), where) != 0):
            raise ScenarioError(f"{where}.clear: only false or plain clearing is served here")
        self.clear = None if clear is False else clear.get("clears_dtcs", True)
        self.infotypes = {}
        if "vin" in spec:
            self.infotypes[0x02] = b"\x01" + spec["vin"].encode()
        if "calid" in spec:
            items = texts(spec["calid"], where + ".calid")
            self.infotypes[0x04] = bytes([len(items)]) + b"".join(
                s.encode().ljust(CALID_LENGTH, b"\0") for s in items)
        if "cvn" in spec:
            items = texts(spec["cvn"], where + ".cvn")
            self.infotypes[0x06] = bytes([len(items)]) + b"".join(
                hex_bytes(s, where + ".cvn") for s in items)
        if "ecu_name" in spec:
            self.infotypes[0x0A] = b"\x01" + spec["ecu_name"].encode().ljust(
                ECU_NAME_LENGTH, b"\0")
        for k, v in spec.get("infotypes", {}).items():
            self.infotypes[int(k, 16)] = hex_bytes(v, f"{where}.infotypes.{k}")

    @staticmethod
    def bitmap(numbers, base):
        """Bit 31 is number base+1, bit 0 base+0x20, also set when a number above it is."""
        bits = 0
        for n in numbers:
            if 1 <= n - base <= 0x20:
                bits |= 1 << (0x20 - (n - base))
            elif n - base > 0x20:
                bits |= 1
        return bits

    def bitmap_answered(self, numbers, base):
        return base == 0 or self.bitmap(numbers, base - 0x20) & 1 == 1

    def unsupported(self, sid, nrc, functional):
        return None if functional and self.silent_unsupported else bytes([NEGATIVE, sid, nrc])

    def answer(self, req, functional):
        """The answer message to a request message, or None for no answer."""
        if not req:
            return None
        sid = req[0]
        if sid == 0x01:
            return self.current_data(req, functional)
        if sid in DTC_SERVICES:
            codes = self.dtcs.get(DTC_SERVICES[sid], [])
            if codes is None:
                return self.unsupported(sid, NRC_SERVICE, functional)
            if len(req) != 1:
                return self.unsupported(sid, NRC_LENGTH, functional)
            return bytes([sid + 0x40, len(codes)]) + b"".join(codes)
        if sid == 0x04:
            return self.clear_dtcs(req, functional)
        if sid == 0x09:
            return self.vehicle_info(req, functional)
        return self.unsupported(sid, NRC_SERVICE, functional)

    def current_data(self, req, functional):
        if not 2 <= len(req) <= 7:
            return self.unsupported(0x01, NRC_LENGTH, functional)
        out = bytearray([0x41])
        for pid in req[1:]:
            if pid in self.pids:
                out += bytes([pid]) + self.pids[pid]
            elif pid % 0x20 == 0 and self.bitmap_answered(self.pids, pid):
                out += bytes([pid]) + self.bitmap(self.pids, pid).to_bytes(4, "big")
        if len(out) == 1:
            return self.unsupported(0x01, NRC_RANGE, functional)
        return bytes(out[:MAX_MESSAGE])

    def clear_dtcs(self, req, functional):
        """Clearing removes the stored and pending codes; permanent ones stay."""
        if self.clear is None:
            return self.unsupported(0x04, NRC_SERVICE, functional)
        if len(req) != 1:
            return self.unsupported(0x04, NRC_LENGTH, functional)
        if self.clear:
            for kind in ("stored", "pending"):
                if self.dtcs.get(kind) is not None:
                    self.dtcs[kind] = []
        return b"\x44"

    def vehicle_info(self, req, functional):
        if len(req) != 2:
            return self.unsupported(0x09, NRC_LENGTH, functional)
        kind = req[1]
        if kind in self.infotypes:
            return bytes([0x49, kind]) + self.infotypes[kind]
        if kind % 0x20 == 0 and self.bitmap_answered(self.infotypes, kind):
            return bytes([0x49, kind]) + self.bitmap(self.infotypes, kind).to_bytes(4, "big")
        return self.unsupported(0x09, NRC_RANGE, functional)


def load(path):
    with open(path, encoding="utf-8") as f:
        root = json.load(f)
    unknown = set(root) - ROOT_KEYS
    if unknown:
        raise ScenarioError(f"not served by this ECU: {sorted(unknown)}")
    if root.get("addressing", "11bit") != "11bit":
        raise ScenarioError("addressing: only 11bit is served by this ECU")
    fill = number(root.get("fill", "0x55"), "fill")
    unsupported = root.get("unsupported", "silent")
    if unsupported not in ("silent", "negative"):
        raise ScenarioError("unsupported: \"silent\" or \"negative\"")
    ecus = [Ecu(spec, i, unsupported == "silent") for i, spec in enumerate(root.get("ecus", []))]
    if not ecus:
        raise ScenarioError("ecus: no ECU")
    return fill & 0xFF, ecus


def isotp_socket(iface, rx_id, tx_id, flags, fill):
    s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
    try:
        # flags, frame_txtime (0: the kernel's default), ext_address, txpad, rxpad,
        # rx_ext_address
        s.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_OPTS, struct.pack("=IIBBBB", flags, 0, 0, fill,
                                                                0, 0))
        s.bind((iface, rx_id, tx_id))
    except OSError:
        s.close()
        raise
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--iface", default="ecu0")
    args = ap.parse_args()
    try:
        fill, ecus = load(args.scenario)
    except (OSError, ValueError, ScenarioError) as e:
        sys.exit(f"isotp_ecu: scenario {args.scenario}: {e}")

    sel = selectors.DefaultSelector()
    answerers = {}
    for ecu in ecus:
        rx, tx = PHYSICAL_BASE + ecu.address, ANSWER_BASE + ecu.address
        try:
            # Answers padded to 8 bytes with the scenario's fill, as sim_ecu sends them;
            # each send returns once the whole answer is on the bus (or failed).
            phys = isotp_socket(args.iface, rx, tx,
                                CAN_ISOTP_TX_PADDING | CAN_ISOTP_WAIT_TX_DONE, fill)
            func = isotp_socket(args.iface, FUNCTIONAL_ID, tx, CAN_ISOTP_LISTEN_MODE, fill)
        except OSError as e:
            sys.exit(f"isotp_ecu: ISO-TP socket on {args.iface} for {tx:03X}: {e}")
        answerers[phys.fileno()] = answerers[func.fileno()] = phys
        sel.register(phys, selectors.EVENT_READ, (ecu, False))
        sel.register(func, selectors.EVENT_READ, (ecu, True))
        print(f"ECU {tx:03X}: answering on {args.iface} (requests on {FUNCTIONAL_ID:03X} "
              f"and {rx:03X})", flush=True)

    while True:
        for key, _ in sel.select():
            ecu, functional = key.data
            try:
                req = key.fileobj.recv(MAX_MESSAGE)
            except OSError as e:
                # A broken reception (e.g. a stray consecutive frame) loses that message only.
                print(f"ECU {ANSWER_BASE + ecu.address:03X}: receive failed: {e}", flush=True)
                continue
            ans = ecu.answer(req, functional)
            how = "functional" if functional else "physical"
            if ans is None:
                print(f"ECU {ANSWER_BASE + ecu.address:03X}: request {req.hex(' ').upper()} "
                      f"({how}) -> no answer", flush=True)
                continue
            time.sleep(ecu.delay)
            try:
                answerers[key.fileobj.fileno()].send(ans)
                result = ans.hex(" ").upper()
            except OSError as e:
                result = f"{ans.hex(' ').upper()} failed: {e}"
            print(f"ECU {ANSWER_BASE + ecu.address:03X}: request {req.hex(' ').upper()} "
                  f"({how}) -> {result}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
