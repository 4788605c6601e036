"""The demo (scripts/run --no-build) on the programs of the build directory: the service started
again after it ended, whichever way, and Ctrl-C ending everything with nothing left behind."""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

import harness
from harness import DEFAULT_TIMEOUT, wait_until

READY = "私有 bus 介面已就緒"


class Demo:
    def __init__(self):
        env = {**os.environ, "CK_BUILD_DIR": str(harness.build_dir())}
        # Its own session, so that Ctrl-C can be sent to its group as a terminal would.
        self.proc = subprocess.Popen([str(harness.REPO / "scripts" / "run"), "--no-build"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1,
                                     start_new_session=True)
        self.log = harness.LineLog("run")
        self.log.attach(self.proc.stdout, "out")
        self.dir = Path(self.log.wait_for(r"CK_DEMO_DIR=(\S+)").group(1))
        self.log.wait_for(READY)

    def service_pid(self):
        return int((self.dir / "cellkeeper.pid").read_text())

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(DEFAULT_TIMEOUT)


@pytest.fixture
def demo():
    d = Demo()
    yield d
    if d.proc.poll() is None:
        d.ctrl_c()
    d.log.join()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for this purpose: its parent has not waited for it yet.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


ENDINGS = [
    (signal.SIGTERM, "exit status 0"),
    (signal.SIGKILL, "killed by signal 9"),
]


@pytest.mark.parametrize("sig,ended", ENDINGS, ids=[s.name for s, _ in ENDINGS])
def test_service_started_again_after_it_ends(demo, sig, ended):
    old = demo.service_pid()
    mark = demo.log.mark()
    os.kill(old, sig)
    demo.log.wait_for(r"^== cellkeeper ended \(" + re.escape(ended) + r"\); restarting it in 2 s",
                      after=mark)
    new = int(demo.log.wait_for(r"^== cellkeeper restarted \(pid (\d+)\)", after=mark).group(1))
    assert new != old and demo.service_pid() == new
    demo.log.wait_for(READY, after=mark)
    # Ended again, this time by Ctrl-C: the demo stops instead of restarting it.
    helpers = [int(p) for p in subprocess.run(
        ["pgrep", "-f", f"{demo.dir}/"], capture_output=True, text=True).stdout.split()]
    # The two buses, the simulator and the login manager's stand-in name the demo's files.
    assert len(helpers) == 4, helpers
    daemons = helpers + [new]
    assert demo.ctrl_c() == 0
    wait_until(lambda: not any(alive(p) for p in daemons), what="the demo's processes ending")
    assert not demo.dir.exists()
    assert demo.log.find_all("^== cellkeeper ended", after=mark)[1:] == []
