#!/usr/bin/env python3
"""A second, independent implementation of the sealed meeting media formats,
written from the format description alone (AES-256-GCM and HKDF of
python3-cryptography), so the tests can check that clients agree.

Usage:
  meetseal_peer.py run IN OUT       one command per line of IN, one answer
                                    per line of OUT
  meetseal_peer.py vectors IN OUT   checks the printout of --e2evektor in IN;
                                    OUT gets "OK" or the first fault

Commands (hex without separators, NONE when refused):
  KEY <room key text>                             -> OK | NONE
  SEALA <sender> <ton|bild> <counter> <byte> <payload>  -> frame
  SEALV <sender> <counter> <unit>                 -> unit | NONE
  OPENA <frame>                                   -> <counter> <sender> <payload> | NONE
  OPENV <unit>                                    -> <counter> <sender> <unit> | NONE
  SPLIT <bytes>                                   -> start,header,end ... | EMPTY | MALFORMED
"""

import base64
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

SALT = b"Z-Elmora-Meet-1"
AUDIO_MARKER = 0xE3


class Malformed(Exception):
    pass


def room_keys(text):
    text = text.strip().replace("=", "")
    if len(text) != 43 or any(c not in
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              for c in text):
        return None
    room = base64.urlsafe_b64decode(text + "=")
    audio = HKDF(hashes.SHA256(), 32, SALT, b"ton").derive(room)
    video = HKDF(hashes.SHA256(), 32, SALT, b"bild").derive(room)
    return audio, video


def sender_key(kind_key, label, sender):
    return HKDFExpand(hashes.SHA256(), 32, label + sender).derive(kind_key)


def sender_keys(keys, sender):
    return (sender_key(keys[0], b"absender-ton", sender),
            sender_key(keys[1], b"absender-bild", sender))


def nonce(kind, index, counter):
    return bytes([kind]) + bytes(6) + bytes([index]) + counter.to_bytes(4, "big")


def seal_audio(keys, sender, video, counter, sender_byte, payload):
    audio_key, video_key = sender_keys(keys, sender)
    header = bytes([AUDIO_MARKER, sender_byte]) + counter.to_bytes(4, "big") + sender
    key, kind = (video_key, 2) if video else (audio_key, 1)
    return header + AESGCM(key).encrypt(nonce(kind, 0, counter), payload, header)


def open_audio(keys, frame, video=False):
    if len(frame) <= 22 + 16 or frame[0] != AUDIO_MARKER:
        return None
    header, counter, sender = frame[:22], int.from_bytes(frame[2:6], "big"), frame[6:22]
    audio_key, video_key = sender_keys(keys, sender)
    key, kind = (video_key, 2) if video else (audio_key, 1)
    try:
        payload = AESGCM(key).decrypt(nonce(kind, 0, counter), frame[22:], header)
    except InvalidTag:
        return None
    return counter, sender, payload


def start_code(b, i):
    if b[i:i + 3] == b"\0\0\1":
        return 3
    if b[i:i + 4] == b"\0\0\0\1":
        return 4
    return 0


def split(b):
    """(start, header, end) of every NAL unit; Malformed for a start code
    without its header byte."""
    nals = []
    if len(b) < 3:
        return nals
    i = 0
    while i < len(b):
        n = start_code(b, i)
        if not n:
            i += 1
            continue
        if nals:
            nals[-1][2] = i
        h = i + n
        if h >= len(b) or start_code(b, h):
            raise Malformed()
        nals.append([i, h, len(b)])
        i = h + 1
    return [tuple(n) for n in nals]


def clear(header, body):
    return not body or (header & 0x1F) in (7, 8, 9)


def escape(piece):
    out = bytearray()
    zeros = 0
    for x in piece:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    if out[-1] in (0, 3):
        out.append(3)
    return bytes(out)


def unescape(body):
    if len(body) >= 2 and body[-1] == 3 and body[-2] in (0, 3):
        body = body[:-1]
    out = bytearray()
    zeros = 0
    for j, x in enumerate(body):
        if zeros >= 2 and x == 3 and j + 1 < len(body) and body[j + 1] <= 3:
            zeros = 0
            continue
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


def seal_video(keys, sender, counter, unit):
    try:
        nals = split(unit)
    except Malformed:
        return None
    if not nals or len(nals) > 256:
        return None
    video_key = sender_keys(keys, sender)[1]
    out = bytearray()
    for index, (start, h, end) in enumerate(nals):
        header, body = unit[h], unit[h + 1:end]
        out += unit[start:h + 1]
        if clear(header, body):
            out += body
            continue
        if header == 0:
            return None
        head = bytes([index]) + counter.to_bytes(4, "big") + sender
        sealed = AESGCM(video_key).encrypt(nonce(2, index, counter), body, bytes([header]) + head)
        out += escape(head + sealed)
    return bytes(out)


def open_video(keys, unit):
    try:
        nals = split(unit)
    except Malformed:
        return None
    if not nals:
        return None
    out = bytearray()
    first = None
    for start, h, end in nals:
        header, body = unit[h], unit[h + 1:end]
        out += unit[start:h + 1]
        if clear(header, body):
            out += body
            continue
        piece = unescape(body)
        if len(piece) < 21 + 16:
            return None
        index, counter, sender = piece[0], int.from_bytes(piece[1:5], "big"), piece[5:21]
        if first is None:
            first = (counter, sender)
        elif first != (counter, sender):
            return None
        try:
            out += AESGCM(sender_keys(keys, sender)[1]).decrypt(
                nonce(2, index, counter), piece[21:], bytes([header]) + piece[:21])
        except InvalidTag:
            return None
    counter, sender = first if first else (0, bytes(16))
    return counter, sender, bytes(out)


def run(lines):
    keys = None
    answers = []
    for line in lines:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "KEY":
            keys = room_keys(args[0])
            answers.append("OK" if keys else "NONE")
        elif cmd == "SEALA":
            sender, kind, counter, byte, payload = args
            answers.append(seal_audio(keys, bytes.fromhex(sender), kind == "bild", int(counter), int(byte),
                                      bytes.fromhex(payload)).hex())
        elif cmd == "SEALV":
            sealed = seal_video(keys, bytes.fromhex(args[0]), int(args[1]), bytes.fromhex(args[2]))
            answers.append(sealed.hex() if sealed is not None else "NONE")
        elif cmd in ("OPENA", "OPENV"):
            data = bytes.fromhex(args[0]) if args else b""
            opened = open_audio(keys, data) if cmd == "OPENA" else open_video(keys, data)
            answers.append("NONE" if opened is None else
                           "%d %s %s" % (opened[0], opened[1].hex(), opened[2].hex()))
        elif cmd == "SPLIT":
            try:
                nals = split(bytes.fromhex(args[0]) if args else b"")
                answers.append(" ".join("%d,%d,%d" % n for n in nals) or "EMPTY")
            except Malformed:
                answers.append("MALFORMED")
        else:
            answers.append("UNKNOWN")
    return answers


def check_vectors(lines):
    """The printout must seal the fixed inputs as this implementation does."""
    words = [line.split() for line in lines if line.strip()]
    if len(words) != 5 or words[0][0] != "SCHLUESSEL":
        return "five lines SCHLUESSEL, H264, 3 x VEKTOR expected"
    keys = room_keys(words[0][1])
    if keys is None or base64.urlsafe_b64decode(words[0][1] + "=") != bytes(range(32)):
        return "room key"
    block_a = bytes(13 * i % 256 for i in range(200))
    block_b = bytes(29 * i % 256 for i in range(120))
    tag, counter, plain, sealed = words[1]
    plain, sealed = bytes.fromhex(plain), bytes.fromhex(sealed)
    if tag != "H264" or counter != "42" or len(plain) != 347:
        return "H264 line"
    expected_tail = (b"\0\0\0\1\x65" + block_a + b"\0\0\1\x41" + block_b)
    if (plain[:5] != b"\0\0\0\1\x67" or plain[10:15] != b"\0\0\0\1\x68" or plain[18:] != expected_tail):
        return "test access unit"
    nals = split(sealed)
    sender = unescape(sealed[nals[2][1] + 1:nals[2][2]])[5:21]
    if seal_video(keys, sender, 42, plain) != sealed:
        return "sealed access unit differs"
    if open_video(keys, sealed) != (42, sender, plain):
        return "sealed access unit does not open"
    table = [("ton", 0, "false", b"Hallo Ton"), ("bild", 1, "true", b"Ein Schluesselbild"),
             ("bild", 4294967295, "false", b"Zaehler am Anschlag")]
    for line, (kind, counter, flag, text) in zip(words[2:], table):
        if line[:5] != ["VEKTOR", kind, str(counter), flag, text.hex()]:
            return "vector line " + " ".join(line[:5])
        frame = bytes.fromhex(line[5])
        if frame[6:22] != sender:
            return "vector of another sender"
        byte = 1 if flag == "true" else 0
        if seal_audio(keys, sender, kind == "bild", counter, byte, text) != frame:
            return "vector %s %d differs" % (kind, counter)
        if open_audio(keys, frame, kind == "bild") != (counter, sender, text):
            return "vector %s %d does not open" % (kind, counter)
    if open_audio(keys, bytes.fromhex(words[3][5])) is not None:
        return "a frame under the video key opens as audio"
    return "OK"


def main():
    mode, source, target = sys.argv[1:4]
    with open(source) as f:
        lines = f.read().splitlines()
    answers = run(lines) if mode == "run" else [check_vectors(lines)]
    with open(target + ".tmp", "w") as f:
        f.write("\n".join(answers) + "\n")
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
