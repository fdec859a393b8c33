#!/usr/bin/env python3
"""Writes the seed corpus in fuzz/corpus/<target>/, laid out as each target reads its input.

The router replies are what router-sim sends (login pages and the start of a capture
reply, pcap header included). Rerun after changing a target's input layout:
    python3 fuzz/make_corpus.py
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

LOGIN_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n"
CHALLENGE_REPLY = (LOGIN_HEAD + b'<?xml version="1.0" encoding="utf-8"?><SessionInfo>'
                   b"<SID>0000000000000000</SID><Challenge>1234567z</Challenge>"
                   b"<BlockTime>0</BlockTime><Rights></Rights></SessionInfo>")
SID_REPLY = (LOGIN_HEAD + b'<?xml version="1.0" encoding="utf-8"?><SessionInfo>'
             b"<SID>a1b2c3d4e5f60718</SID><Challenge>1234567z</Challenge>"
             b"<BlockTime>0</BlockTime><Rights></Rights></SessionInfo>")
CAPTURE_HEAD = (b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Cache-Control: no-cache\r\n\r\n")
# pcap global header, then the first record, whose payload holds CR LF CR LF.
CAPTURE_BODY = bytes.fromhex(
    "d4c3b2a1020004000000000000000000ffff00000100000000f1536500000000"
    "3c0000003c00000002000000000202000000000108004500002e000040004011"
    "26bd0a0000010a0000029c409c41001a0000000000000d0a0d0a08090a0b0c0d"
    "0e0f1011")


PIN_COLONS = b":".join(b"%02X" % ((i * 0x25 + 7) & 0xFF) for i in range(32))


def cuts(sizes, stream):
    """header_scan and md5 layout: count byte, chunk sizes, then the data."""
    assert len(sizes) < 16 and all(0 <= s < 256 for s in sizes)
    return bytes([len(sizes)] + sizes) + stream


def reply(sizes, limit, text):
    """reply_reader layout: count byte, piece sizes (stored one less), the limit byte
    (0: the reader's own), then the reply."""
    assert len(sizes) < 16 and all(1 <= s <= 256 for s in sizes)
    return bytes([len(sizes)] + [s - 1 for s in sizes] + [limit]) + text


USERS_REPLY = (CHALLENGE_REPLY[:-len(b"</SessionInfo>")]
               + b"<Users><User>admin</User><User last='1'>fritz&#228;3456</User></Users>"
               b"</SessionInfo>")


def pcap(magic, order, link, records, modified=False):
    """A pcap stream as routers write it; records are (seconds, fraction, data, original)."""
    out = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, link)
    for number, (seconds, fraction, data, original) in enumerate(records):
        out += struct.pack(order + "IIII", seconds, fraction, len(data), original)
        if modified:
            out += struct.pack(order + "IHBB", 3, 0x0800, number % 6, 0)
        out += data
    return out


PACKETS = [(1700000000, 1000, CAPTURE_BODY[40:100], 60), (1700000000, 2000, b"", 40),
           (1700000001, 999999, b"\x45" + bytes(30), 1500)]
MICRO_LE = pcap(0xA1B2C3D4, "<", 1, PACKETS)
NANO_BE = pcap(0xA1B23C4D, ">", 101, PACKETS)
MODIFIED_BE = pcap(0xA1B2CD34, ">", 1, PACKETS, modified=True)
MODIFIED_LE = pcap(0xA1B2CD34, "<", 1, PACKETS, modified=True)


def merge_ops(captures, limit, ops):
    """fuzz_merge layout: captures - 2, the byte limit - 16, then the operations."""
    return bytes([captures - 2, limit - 16] + ops)


def add(capture, step, longer=0):
    return [capture * 4, step + longer * 32]


def room(size, text):
    """utf8_to_utf16le layout: the room as two bytes, then the text. None: the most
    room the target gives, more than any text needs."""
    if size is None:
        size = 4 * len(text) + 8
    value = size % (4 * len(text) + 9)
    assert value == size, "room does not survive the target's modulus"
    return bytes([size & 0xFF, size >> 8]) + text


def session(address, challenge_reply, password, sid_reply, customdata, tag, sid, tag_length):
    """session_text layout (FuzzedDataProvider): texts ended by a backslash and one
    more byte, a doubled backslash inside a text; 16 session id bytes; the tag's value
    length as the last byte."""
    texts = [address, challenge_reply, password, sid_reply, customdata, tag]
    out = b"".join(t.replace(b"\\", b"\\\\") + b"\\\n" for t in texts)
    return out + sid.ljust(16, b"\0")[:16] + bytes([tag_length])


SEEDS = {
    "fuzz_header_scan": {
        "capture_whole": cuts([], CAPTURE_HEAD + CAPTURE_BODY),
        "capture_cut_1_3": cuts([len(CAPTURE_HEAD) - 3], CAPTURE_HEAD + CAPTURE_BODY),
        "capture_cut_2_2": cuts([len(CAPTURE_HEAD) - 2, 0, 7], CAPTURE_HEAD + CAPTURE_BODY),
        "capture_cut_3_1": cuts([len(CAPTURE_HEAD) - 1, 1], CAPTURE_HEAD + CAPTURE_BODY),
        "bytewise": cuts([1] * 9, b"H\r\n\r\nbody"),
        "cr_restart": cuts([3, 1, 2], b"H\r\n\r\r\n\r\nb"),
        "no_end": cuts([2, 2], b"HTTP/1.0 200 OK\r\n\r"),
        "lf_only": cuts([5], b"HTTP/1.0 200 OK\n\n\r\n"),
        "login_reply": cuts([20, 0, 0, 30], CHALLENGE_REPLY),
    },
    "fuzz_utf8_to_utf16le": {
        "ascii_response": room(None, b"1234567z-secret"),
        "two_byte": room(40, "1234567z-Passwört-äöüß".encode()),
        "three_byte": room(30, "€ 日本語 ‰".encode()),
        "four_byte": room(16, "😀𝄞x".encode()),
        "pair_no_room": room(3, "😀".encode()),
        "pair_exact_room": room(4, "😀".encode()),
        "odd_room": room(7, "abcd".encode()),
        "overlong_surrogate": room(None, b"\xc0\x80\xc1\xbf\xed\xa0\x80\xf4\x90\x80\x80"),
        "bad_leads": room(None, b"a\x80b\xf8c\xbf"),
        "bad_continuation": room(None, b"\xc3\x41\xe2\x82\x41\xf0\x9f\x41\x41"),
        "cut_off": room(None, b"ab\xe2\x82"),
        "latin1": room(None, b"1234567z-\xe4\xf6\xfc"),
    },
    "fuzz_md5": {
        "empty": cuts([], b""),
        "abc": cuts([1, 1], b"abc"),
        "block_edges": cuts([55, 1, 8, 0, 63, 1, 64], bytes(range(256))[:200]),
        "rfc_digits": cuts([80], b"1234567890" * 8),
        "login_utf16": cuts([3, 5], "1234567z-secret".encode("utf-16-le")),
        "binary": cuts([0, 0, 17], bytes((i * 37 + 11) & 0xFF for i in range(150))),
    },
    "fuzz_url_encoders": {
        "iface": b"iface=lan",
        "minor": b"ifaceorminor=1-lan&snaplen=1600",
        "request_breakers": b"a b#c%2f\r\nHost: x\t%zz%4",
        "edge_bytes": b"~-_.+ \x01\x1f\x7f\x80\xff\x00after nul \x7f",
        "utf8": "Wörter € 😀".encode(),
    },
    "fuzz_reply_reader": {
        "whole": reply([], 0, USERS_REPLY),
        "bytewise": reply([1], 0, USERS_REPLY),
        "split_20": reply([20], 0, USERS_REPLY),
        "tag_cut": reply([200, len(USERS_REPLY) - 205, 1, 2], 0, USERS_REPLY),
        "limited": reply([7, 30], 20, USERS_REPLY),
        "trailing": reply([64], 0, SID_REPLY + b"<more/>after"),
        "nul": reply([3], 0, SID_REPLY[:60] + b"\x00" + SID_REPLY[60:]),
        "unended": reply([256, 100], 0, CHALLENGE_REPLY[:-3]),
    },
    "fuzz_pcap_reader": {
        "micro_le_whole": cuts([], MICRO_LE),
        "nano_be_cut": cuts([23, 1, 16, 5], NANO_BE),
        "modified_be_cut": cuts([30, 0, 24], MODIFIED_BE),
        "modified_le_bytes": cuts([1] * 15, MODIFIED_LE),
        "cut_by_the_end": cuts([40], MICRO_LE[:-7]),
        "not_pcap": cuts([2], b"<html><body>Forbidden</body></html>"),
        "oversized": cuts([24], pcap(0xA1B2C3D4, "<", 1, []) + struct.pack("<IIII", 1, 2, 262145, 262145)),
        "caplen_above_origlen": cuts([], pcap(0xA1B2C3D4, ">", 1, [(1, 2, b"abcd", 3)])),
        "fcs_bits": cuts([], pcap(0xA1B2C3D4, "<", 0x24000001, PACKETS[:1])),
    },
    "fuzz_merge": {
        "interleave": merge_ops(2, 200, add(0, 1) + add(1, 2) + add(0, 2) + [3] + add(1, 5) + [3]),
        "idle_capture": merge_ops(3, 200, add(0, 3) + add(1, 4) + [3, 2, 200, 3, 2, 60, 3]),
        "byte_limit": merge_ops(2, 16, add(0, 1, 7) + add(0, 1, 7) + [3] + add(0, 1, 7) + [3]),
        "ended": merge_ops(4, 100, add(2, 9) + [1 + 4 * 1, 3] + add(0, 4) + [1 + 4 * 3, 3]),
        "ties": merge_ops(2, 255, add(0, 0) + add(1, 0) + add(0, 0) + add(1, 0) + [3]),
    },
    "fuzz_session_text": {
        "login_ok": session(b"192.168.178.1", CHALLENGE_REPLY, b"secret", SID_REPLY,
                            b"iface=lan", b"<BlockTime>", b"a1b2c3d4e5f60718", 1),
        "ipv6_port": session(b"[fd00::1]:8080", CHALLENGE_REPLY, "pässwörd€".encode(),
                             SID_REPLY, b"ifaceorminor=1-lan&snaplen=1600", b"<SID>",
                             b"\x00\x01\x02\x03", 16),
        "bare_ipv6": session(b"fe80::1", LOGIN_HEAD + b"<Challenge>1234", b"x",
                             LOGIN_HEAD + b"<SID>00000000", b"a b\r\nX: y#\x7f\xc3\xa4",
                             b"", b"", 5),
        "bad_address": session(b"host:65536", b"<Challenge>", b"back\\slash", b"no tag",
                               b"%00%2f&=\\", b"<Rights>", b"\xff" * 16, 40),
        "named_port": session(b"fritz.box:81", LOGIN_HEAD + b"<Challenge>ab cd\r\nef",
                              b"", SID_REPLY, b"\x00\x00", b"</SID>", b"0123456789abcdef", 0),
    },
    # fuzz_tls_text: the input is one text, a pin or an address.
    "fuzz_tls_text": {
        "pin_colons": PIN_COLONS,
        "pin_plain": PIN_COLONS.replace(b":", b"").lower(),
        "pin_short": PIN_COLONS[:-3],
        "pin_shifted": b"0" + PIN_COLONS[:-1],
        "https_user_port": b"https://admin@fritz.box:8443/",
        "https_ipv6": b"HTTPS://[fd00::1]",
        "http_plain": b"http://192.168.178.1:80",
        "no_scheme": b"me@home@[fd00::1]:80",
        "path": b"https://fritz.box/login",
    },
}


def relay_case(layout, body, steps):
    """fuzz_relay's input: layout byte, body length, body, then the steps' script."""
    return bytes([layout, len(body) & 0xff, len(body) >> 8]) + body + bytes(steps)


SEEDS["fuzz_relay"] = {
    "whole_body": relay_case(0, CAPTURE_BODY, []),
    "moved_body": relay_case(8, CAPTURE_BODY, []),
    "cut_reads_full_pipe": relay_case(0, CAPTURE_BODY, [5, 0, 9, 0, 0, 17, 4, 60, 0, 33]),
    "reader_leaves_while_silent": relay_case(0, CAPTURE_BODY, [40, 40, 0, 1]),
    "reset_during_a_move": relay_case(8, CAPTURE_BODY, [61, 61, 61, 2]),
    "refused": relay_case(1, CAPTURE_BODY, [7, 7]),
    "header_cut": relay_case(4, b"", [3]),
}


def pcapng_block(kind, body):
    """One pcapng block, little-endian: type, length, body (padded), length."""
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


PCAPNG = (pcapng_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
          + pcapng_block(1, struct.pack("<HHI", 1, 0, 65535))
          + pcapng_block(6, struct.pack("<IIIII", 0, 0, 1, 5, 5) + b"hello")
          + pcapng_block(1, struct.pack("<HHI", 101, 0, 65535))
          + pcapng_block(5, struct.pack("<I", 1))
          + pcapng_block(6, struct.pack("<IIIII", 1, 0, 2, 3, 3) + b"abc"))

SEEDS["fuzz_block_splitter"] = {
    "pcap_whole": cuts([], MICRO_LE),
    "pcap_modified_cut": cuts([30, 0, 24], MODIFIED_BE),
    "pcap_cut_by_the_end": cuts([40], MICRO_LE[:-7]),
    "pcapng_whole": cuts([], PCAPNG),
    "pcapng_bytewise": cuts([1] * 15, PCAPNG),
    "pcapng_two_sections": cuts([28, 20, 36], PCAPNG + PCAPNG[:48]),
    "pcapng_bad_trailer": cuts([], PCAPNG[:-1] + b"\x01"),
    "not_a_capture": cuts([2], b"<html><body>Forbidden</body></html>"),
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
