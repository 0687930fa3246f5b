#!/usr/bin/env python3
"""Writes a ChatGPT-like export of about SIZE_MB megabytes of conversation
JSON (uncompressed) to OUT_ZIP: one conversations.json list of conversations
whose messages hold pseudo-random prose (it compresses about as well as real
chats), a memory.json and a custom_instructions.json, deflated by zipfile.
With --one the list holds a single conversation of that size.

    make_big_export.py OUT_ZIP SIZE_MB [--one]
"""
import json
import random
import sys
import zipfile

out, size_mb = sys.argv[1], int(sys.argv[2])
one = "--one" in sys.argv[3:]
rng = random.Random(2024)
WORDS = ("the of and to in is you that it for on was with he as I his they be at one have this from or had by "
         "word but what some we can out other were all there when up use your how said an each she which do "
         "their time if will way about many then them write would like so these her long make thing see him "
         "import export zip conversation memory parse stream gzip upload server client reply message user "
         "\u0633\u0644\u0627\u0645 \u06a9\u062a\u0627\u0628 \u0646\u0627\u0645\u0647").split()


def prose(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def one_conversation(f, target):
    """Writes one conversation of about `target` bytes, its messages made
    from a pool of sentences (prose to the compressor, quicker to make)."""
    pool = [prose(rng.randint(20, 400)) for _ in range(4000)]
    head = {"title": prose(5), "create_time": 1700000000, "conversation_id": "conv-one", "id": "conv-one"}
    f.write(json.dumps(head, ensure_ascii=False)[:-1].encode() + b',"mapping":{')
    written, m = 0, 0
    while written < target:
        node = {"id": f"m{m}", "parent": f"m{m - 1}" if m else None, "children": [f"m{m + 1}"],
                "message": {"id": f"msg-{m}", "author": {"role": "user" if m % 2 == 0 else "assistant"},
                            "content": {"content_type": "text", "parts": [rng.choice(pool) + " " + rng.choice(pool)]}}}
        chunk = ((b"," if m else b"") + json.dumps(f"m{m}").encode() + b":" +
                 json.dumps(node, ensure_ascii=False).encode())
        f.write(chunk)
        written += len(chunk)
        m += 1
    f.write(b"}}")


def conversation(i):
    mapping = {"root": {"id": "root", "message": None, "parent": None, "children": ["m0"]}}
    for m in range(rng.randint(4, 16)):
        mapping[f"m{m}"] = {
            "id": f"m{m}", "parent": "root" if m == 0 else f"m{m - 1}", "children": [f"m{m + 1}"],
            "message": {"id": f"msg-{i}-{m}", "author": {"role": "user" if m % 2 == 0 else "assistant"},
                        "create_time": 1700000000 + i * 60 + m,
                        "content": {"content_type": "text", "parts": [prose(rng.randint(20, 400))]},
                        "metadata": {"model_slug": "model-x", "finish_details": {"type": "stop"}}}}
    return json.dumps({"title": prose(5), "create_time": 1700000000 + i, "update_time": 1700000100 + i,
                       "mapping": mapping, "conversation_id": f"conv-{i:08d}", "id": f"conv-{i:08d}"},
                      ensure_ascii=False)


target = size_mb << 20
with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("conversations.json", "w", force_zip64=True) as f:
        f.write(b"[")
        written, i = 1, 0
        if one:
            one_conversation(f, target)
            written = target
        while written < target:
            chunk = (b"," if i else b"") + conversation(i).encode()
            f.write(chunk)
            written += len(chunk)
            i += 1
        f.write(b"]")
    z.writestr("memory.json", json.dumps({"memories": [prose(12) for _ in range(50)]}))
    z.writestr("custom_instructions.json", json.dumps({"about_user": prose(40), "about_model": prose(40)}))
    z.writestr("chat.html", "<html>" + prose(2000) + "</html>")

import os
os.replace(out + ".part", out)
