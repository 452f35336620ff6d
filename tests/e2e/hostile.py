"""Payloads no peer sends, for the front end's message bounds: each one is over a bound
of the decoding (nesting, size, number or length of codes) by far, as the ones that once
crashed, froze or bloated `ui`. Shared by test_ui_hostile.py and
scripts/measure_ui_hostile.py."""

import json

RESP_TOPIC = "dt/app_to_ui/resp"
MIB = 1 << 20


def deep(levels=100_000):
    """A JSON array nested `levels` deep."""
    return b"[" * levels + b"]" * levels


def dtc_reply(stored=(), pending=(), permanent=()):
    return json.dumps({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": list(stored),
                                                    "PNDDTC": list(pending),
                                                    "PRMDTC": list(permanent)}},
                      separators=(",", ":")).encode()


def many_codes(n=10_000):
    """A DTC reply of n stored codes."""
    return dtc_reply([f"P{i % 0x10000:04X}" for i in range(n)])


def long_code(size=5 * MIB):
    """A DTC reply whose one code is `size` bytes long."""
    return dtc_reply(["P" * size])


def long_text(size=5 * MIB):
    """A status message whose word is `size` bytes of text."""
    return json.dumps({"TYP": 1, "CMD": 0, "ERROR": 0, "DATA": {"msg": "W" * size}}).encode()


def largest_dtc_reply(max_codes):
    """The largest DTC reply the bounds accept: max_codes codes of 5 characters, spread
    over the three kinds."""
    codes = [f"P{i % 0x10000:04X}" for i in range(max_codes)]
    third = max_codes // 3
    return dtc_reply(codes[:third], codes[third:2 * third], codes[2 * third:])
