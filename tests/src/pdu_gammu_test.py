#!/usr/bin/python3
"""Cross-check of the SMS PDU codec with python3-gammu, both ways.

Our PDUs (submit and deliver, single and concatenated) decoded by gammu
give our number, coding, text and concatenation element; gammu's PDUs
decoded by pdu_tool give gammu's.  Texts are generated from a fixed seed
over several scripts.  Usage: pdu_gammu_test.py [EMULATOR...] PATH/TO/pdu_tool
"""
import binascii
import json
import os
import random
import subprocess
import sys

import gammu

GSM_DEFAULT = ("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
               "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
GSM_EXTENSION = "€[]{}~^|\\\f"
OTHER = ["Привет", "Ωμέγα", "漢字", "日本語", "مرحبا", "😀", "🎉", "👍🏽", "𝄞", "ç", "\u00a0"]

NUMBER = "+4917012345678"
SMSC = "+491720000000"


def random_text(rng):
    pools = [GSM_DEFAULT, GSM_DEFAULT, GSM_EXTENSION, "\n\r"]
    if rng.random() < 0.5:
        # gammu takes "~" in a Unicode text for an escape of its own, both
        # ways: leave it to the GSM 7-bit texts.
        pools = [GSM_DEFAULT, GSM_DEFAULT, GSM_EXTENSION.replace("~", ""), "\n\r", OTHER]
    length = rng.choice([0, 1, 5, 60, 70, 71, 140, 160, 161, 200, 320, 459, 500])
    text = ""
    while len(text) < length:
        text += rng.choice(rng.choice(pools))
    return text


def is_gsm(text):
    return all(c in GSM_DEFAULT or c in GSM_EXTENSION for c in text)


GAMMU_CODING = {"Default_No_Compression": "gsm7", "Unicode_No_Compression": "ucs2", "8bit": "8bit"}


def gammu_text(decoded, expected):
    """gammu's text; its binding overruns GSM 7-bit texts by one junk
    character per extension character, so those are cut off when the
    overrun is exactly that long."""
    text = decoded["Text"]
    if decoded["Coding"] == "Default_No_Compression":
        extra = sum(1 for c in expected if c in GSM_EXTENSION)
        if extra and len(text) == len(expected) + extra:
            text = text[:len(expected)]
    return text


def concat_of(decoded):
    udh = decoded["UDH"]
    if udh["Type"] == "NoUDH":
        return (-1, -1, -1)
    ref = udh["ID16bit"] if udh["ID16bit"] >= 0 else udh["ID8bit"]
    return (ref, udh["PartNumber"], udh["AllParts"])


def run_tool(tool, requests):
    """One batch through pdu_tool: the replies in the order of the requests."""
    proc = subprocess.run(tool, input="".join(json.dumps(r) + "\n" for r in requests), stdout=subprocess.PIPE,
                          text=True, check=True)
    replies = [json.loads(line) for line in proc.stdout.splitlines()]
    if len(replies) != len(requests):
        raise SystemExit("pdu_tool gave %d replies to %d requests" % (len(replies), len(requests)))
    return replies


def main():
    tool = sys.argv[1:]
    rng = random.Random(20261218)
    failures = []
    checks = 0

    def fail(what, text, got, want):
        failures.append("%s: text %r: got %r, want %r" % (what, text[:60], got, want))

    texts = [random_text(rng) for _ in range(400)]
    encodes = []
    for i, text in enumerate(texts):
        encodes.append(("Submit", i, NUMBER, i % 256, {"op": "submit", "number": NUMBER, "text": text, "ref": i % 256}))
        sender = NUMBER if i % 3 else "InfoSMS"
        ref = i if i % 2 else i % 256
        encodes.append(("Deliver", i, sender, ref,
                        {"op": "deliver", "sender": sender, "text": text, "ref": ref, "wide": i % 2 == 1}))
    gammu_pdus = []
    for i, text in enumerate(texts):
        entry = "ConcatenatedTextLong16bit" if i % 2 else "ConcatenatedTextLong"
        for sms in gammu.EncodeSMS({"Class": -1, "Unicode": not is_gsm(text),
                                    "Entries": [{"ID": entry, "Buffer": text}]}):
            sms["SMSC"] = {"Location": 0, "Number": SMSC}
            sms["Number"] = NUMBER
            for layout in ("Submit", "Deliver"):
                sms["Type"] = layout  # gammu takes the first octet from it, the layout only for the fields
                gammu_pdus.append((i, layout, binascii.hexlify(gammu.EncodePDU(sms, layout)).decode().upper()))
    replies = run_tool(tool, [e[4] for e in encodes] + [{"op": "decode", "pdu": p} for _, _, p in gammu_pdus])
    ours = []  # (layout, text index, sender, ref, parts, pdu)
    for e, r in zip(encodes, replies):
        for pdu in r["pdus"]:
            ours.append(e[:4] + (len(r["pdus"]), pdu))
        if not r["pdus"]:
            fail("ours encodes", texts[e[1]], "nothing", e[0])
    own = run_tool(tool, [{"op": "decode", "pdu": o[5]} for o in ours])

    # Ours read by gammu: number, type, coding, concatenation and, part by
    # part, the text our own decoder reads from it; the parts joined by our
    # decoder give the text.
    joined = {}
    for (layout, i, sender, ref, parts, pdu), r in zip(ours, own):
        checks += 1
        text = texts[i]
        try:
            d = gammu.DecodePDU(binascii.unhexlify(pdu), True)
        except gammu.GSMError as e:
            fail("gammu reads our %s %s" % (layout, pdu), text, e.args[0].get("Text"), "ok")
            continue
        if (d["Type"], d["Number"]) != (layout, sender):
            fail("gammu reads our %s" % layout, text, (d["Type"], d["Number"]), (layout, sender))
        want_coding = "gsm7" if is_gsm(text) else "ucs2"
        if GAMMU_CODING.get(d["Coding"]) != want_coding:
            fail("gammu reads our coding", text, d["Coding"], want_coding)
        got_ref, part, got_parts = concat_of(d)
        want = (ref, r["part"], parts) if parts > 1 else (-1, -1, -1)
        if (got_ref, part, got_parts) != want:
            fail("gammu reads our concatenation", text, (got_ref, part, got_parts), want)
        if gammu_text(d, r["text"]) != r["text"]:
            fail("gammu reads our %s part" % layout, text, d["Text"], r["text"])
        joined.setdefault((layout, i), {})[max(r["part"], 1)] = r["text"]
    for (layout, i), parts in joined.items():
        if "".join(parts[p] for p in sorted(parts)) != texts[i]:
            fail("ours joins our %s" % layout, texts[i], parts, texts[i])

    # gammu's read by ours.
    joined = {}
    for (i, layout, pdu), r in zip(gammu_pdus, replies[len(encodes):]):
        checks += 1
        g = gammu.DecodePDU(binascii.unhexlify(pdu), True)
        if not r.get("ok"):
            fail("ours reads gammu's %s" % layout, texts[i], r.get("error"), "ok")
            continue
        if (r["type"], r["number"]) != (layout.lower(), NUMBER):
            fail("ours reads gammu's address", texts[i], (r["type"], r["number"]), (layout.lower(), NUMBER))
        if r["coding"] != GAMMU_CODING.get(g["Coding"]):
            fail("ours reads gammu's coding", texts[i], r["coding"], g["Coding"])
        if concat_of(g)[2] > 1 and (r["ref"], r["part"], r["parts"]) != concat_of(g):
            fail("ours reads gammu's concatenation", texts[i], (r["ref"], r["part"], r["parts"]), concat_of(g))
        joined.setdefault((i, layout), {})[max(r["part"], 1)] = r["text"]
    for (i, layout), parts in joined.items():
        got = "".join(parts[p] for p in sorted(parts))
        if got != texts[i]:
            fail("ours reads gammu's %s text" % layout, texts[i], got, texts[i])

    for f in failures[:int(os.environ.get("PDU_GAMMU_SHOW", "20"))]:
        print(f)
    print("gammu cross-check: %d PDUs, %d mismatches" % (checks, len(failures)))
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
