#!/usr/bin/python3
"""Boots the emulated device by hand, with the board simulator on its UART.

    boot.py --image DIR --workdir DIR [--cmd "shell text"]...

The guest's disk is WORKDIR/guest/disk.qcow2 (kept from `scripts/device-test --keep`, or a new
overlay over the image). With --cmd, runs each command in the guest as root, prints its output
and powers off. Without, prints how to reach the guest's root shell and the simulator, and runs
until Ctrl-C (then powers the guest off):

    socat -,raw,echo=0,escape=0x1d UNIX-CONNECT:WORKDIR/guest/console.sock   (Ctrl-] leaves)

The simulator's control lines (see `boardsim --help`) are read from this program's standard
input; its output lines go to WORKDIR/boardsim.log.
"""

import argparse
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))

from guest import Guest  # noqa: E402
from harness import BoardSim  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--cmd", action="append", default=[])
    args = ap.parse_args()
    workdir = Path(args.workdir).resolve()
    workdir.mkdir(parents=True, exist_ok=True)
    sim = BoardSim(workdir, "--static", link=workdir / "board-uart").start()
    guest = Guest(workdir / "guest", args.image, workdir / "board-uart")
    status = 0
    try:
        print(f"booted in {guest.start():.1f} s", flush=True)
        if args.cmd:
            for cmd in args.cmd:
                r = guest.run(cmd, timeout=300)
                sys.stdout.write(r.out)
                sys.stderr.write(r.err)
                print(f"[exit {r.rc}]", flush=True)
                status = status or (r.rc != 0)
            return status
        print(f"console: socat -,raw,echo=0,escape=0x1d UNIX-CONNECT:{guest.console_path}")
        print("simulator: type control lines here (state, press, set soc 10, silent on, ...)")

        def copy_log():
            with open(workdir / "boardsim.log", "a") as f:
                seen = 0
                while sim.proc.poll() is None:
                    lines = sim.log.lines[seen:]
                    for _, text in lines:
                        f.write(text + "\n")
                    seen += len(lines)
                    f.flush()
                    threading.Event().wait(0.5)

        threading.Thread(target=copy_log, daemon=True).start()
        for line in sys.stdin:
            if line.strip():
                print(sim.send(line.strip(), check=False), flush=True)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        guest.stop()
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
