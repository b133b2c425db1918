#!/usr/bin/env python3
"""Prints settings (a $TOVRAND_CONFIG file) whose every remote endpoint is a closed port on
loopback, for benchmarks that start the program: a benchmark never reaches beyond the machine.

The endpoints are read from the Settings struct itself (src/config/settings.hpp): every member
whose built-in value is a URL, and the mail hosts and their ports. A member added there is
covered without a change here. Stops (exit 1) when the port is not closed, or when a member
found has no JSON name in src/config/settings.cpp.

Usage: loopback_settings.py [KEY=JSON ...]   (extra members, e.g. imapPort=40123)
"""
import json
import re
import socket
import sys
from pathlib import Path
from urllib.parse import urlsplit

HOST, PORT = "127.0.0.1", 1
top = Path(__file__).resolve().parents[2]
header = (top / "src/config/settings.hpp").read_text()
source = (top / "src/config/settings.cpp").read_text()


def camel(name):
    head, *rest = name.split("_")
    return head + "".join(w.capitalize() for w in rest)


def closed(host, port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, port)) != 0


if not closed(HOST, PORT):
    sys.exit(f"{HOST}:{PORT} accepts connections: it cannot stand for a closed endpoint")

out = {}
for name, url in re.findall(r'std::string (\w+) = "(https?://[^"]*)";', header):
    path = urlsplit(url).path
    out[camel(name)] = f"http://{HOST}:{PORT}{path}"
for name in re.findall(r"std::string (\w+_host) = ", header):
    out[camel(name)] = HOST
for name in re.findall(r"int (\w+_port) = ", header):
    out[camel(name)] = PORT
missing = [k for k in out if f'"{k}"' not in source]
if missing or not out:
    sys.exit(f"settings members without a JSON name: {', '.join(missing) or 'none found at all'}")
for extra in sys.argv[1:]:
    key, _, value = extra.partition("=")
    out[key] = json.loads(value)
print(json.dumps(out, indent=1, sort_keys=True))
