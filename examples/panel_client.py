#!/usr/bin/env python3
"""Reference client of the battery service, as the display application would use it.

    panel_client.py --bus ADDRESS --lease-ms N [--low-soc PCT]

Standard input takes one word per line: "on" (the screen is on: hold the panel power) or
"off" (the screen is off: give it back). Every event goes to standard output as one line of
JSON, for example {"event": "lease-acquired", "handle": 3, "granted_ms": 30000}; the events
are listed in battery_client.py. At the end of standard input, or on SIGTERM or SIGINT, the
lease is released and the program ends with status 0; when the bus goes away, with status 1.

It needs jeepney, a D-Bus library in pure Python. Debian's python3 has it from python3-jeepney; another interpreter, such as the application's own CPython 3.12, gets
it with "python3.12 -m pip install jeepney", or from Debian's package without pip:

    mkdir -p ~/pylib && ln -s /usr/lib/python3/dist-packages/jeepney ~/pylib/
    PYTHONPATH=~/pylib python3.12 examples/panel_client.py --bus "$BMS_BUS_ADDRESS"

(only jeepney: the rest of Debian's dist-packages is built for Debian's python3). Without
jeepney it prints that advice and ends with status 1.
"""

import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    from battery_client import LOW_SOC, MAX_LEASE_MS, BatteryClient
except ImportError as e:
    if e.name is None or not e.name.startswith("jeepney"):
        raise
    print(f"panel_client: {e}", file=sys.stderr)
    sys.exit(1)


def print_event(event: dict):
    print(json.dumps(event, ensure_ascii=False), flush=True)


async def read_lines(stream_reader, client: BatteryClient):
    while True:
        line = await stream_reader.readline()
        if not line:
            return
        word = line.decode(errors="replace").strip()
        if word in ("on", "off"):
            client.want_panel(word == "on")
        elif word:
            print(f"panel_client: ignoring {word!r} (expected on or off)", file=sys.stderr,
                  flush=True)


async def main(args) -> int:
    loop = asyncio.get_running_loop()
    client = BatteryClient(args.bus, args.lease_ms, print_event, low_soc=args.low_soc)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    running = asyncio.ensure_future(client.run())
    stdin_done = asyncio.ensure_future(read_lines(reader, client))
    stopped = asyncio.ensure_future(stop.wait())
    await asyncio.wait({running, stdin_done, stopped}, return_when=asyncio.FIRST_COMPLETED)
    if running.done():
        running.result()
        return 1  # the bus went away (or could not be reached): reported as bus-gone
    await client.close()
    running.cancel()
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bus", default=os.environ.get("BMS_BUS_ADDRESS", "unix:path=/run/zeva/bus"),
                   help="address of the private bus (default: $BMS_BUS_ADDRESS, else the "
                        "device's unix:path=/run/zeva/bus)")
    p.add_argument("--lease-ms", type=int, default=30000,
                   help=f"lease length asked for, 1000 to {MAX_LEASE_MS} ms (default 30000); "
                        "renewed at a third of it")
    p.add_argument("--low-soc", type=int, default=LOW_SOC,
                   help=f"state of charge in percent at or below which the battery is low "
                        f"(default {LOW_SOC})")
    args = p.parse_args(argv)
    if not 1000 <= args.lease_ms <= MAX_LEASE_MS:
        p.error(f"--lease-ms must be between 1000 and {MAX_LEASE_MS}")
    return args


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args(sys.argv[1:]))))
