"""The poweroff hook against the board simulator's pseudo-terminal: only a poweroff tells the
board to cut the power, and the hook ends with status 0 whatever the line does, within its
three bounded attempts."""

import fcntl
import os
import subprocess

import pytest

from harness import build_dir, frame, wait_until

SHUTDOWN = 0x31
SHUTTING_DOWN_BIT = 0x01
# Three attempts of one second each; far above them, a hang.
HANG = 20


def run_hook(*args, uart, settings="/nonexistent/zeva-cellkeeper"):
    """The hook with BMS_UART in its environment and `settings` as its settings file (by
    default none, so the build machine's own /etc is never read)."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "BMS_UART": str(uart),
        "CELLKEEPER_ENVIRONMENT_FILE": str(settings),
    }
    return subprocess.run(
        [str(build_dir() / "cellkeeper" / "cellkeeper-poweroff"), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=HANG,
    )


def shutting_down(sim) -> bool:
    return bool(int(sim.state()["status"], 16) & SHUTTING_DOWN_BIT)


@pytest.mark.parametrize("verb", ["poweroff", "reboot", "halt", "kexec", None])
def test_only_poweroff_tells_the_board(boardsim, verb):
    sim = boardsim("--static")
    done = run_hook(*([verb] if verb else []), uart=sim.link)
    assert done.returncode == 0, done.stderr
    if verb == "poweroff":
        assert sim.wait_rx("RequestShutdown") == frame(SHUTDOWN)
        assert "電池板已確認斷電要求" in done.stderr
        assert shutting_down(sim)
        assert len(sim.received()) == 1
    else:
        assert done.stderr == ""
        assert not shutting_down(sim)
        assert sim.received() == []


@pytest.mark.parametrize(
    "case, tries_on_the_wire, said",
    [
        ("silent board", 3, "電池板未回應斷電要求"),
        ("missing device", 0, "No such file or directory"),
        ("device held by another process", 0, "Unable to acquire exclusive lock"),
    ],
)
def test_an_unreachable_board_does_not_hold_up_the_halt(
    boardsim, workdir, case, tries_on_the_wire, said
):
    sim = boardsim("--static", "--silent")
    uart = sim.link
    holder = None
    if case == "missing device":
        uart = f"{workdir}/no-such-uart"
    elif case == "device held by another process":
        holder = os.open(sim.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        done = run_hook("poweroff", uart=uart)
    finally:
        if holder is not None:
            os.close(holder)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len([l for l in lines if said in l]) == 3, done.stderr
    assert "放棄要求電池板斷電" in lines[-1]
    # The simulator's lines can reach the test after the hook has ended.
    wait_until(lambda: len(sim.received("RequestShutdown")) >= tries_on_the_wire)
    sim.state()
    assert sim.received("RequestShutdown") == [frame(SHUTDOWN)] * tries_on_the_wire


@pytest.mark.parametrize(
    "case, env_uart, settings, said",
    [
        # The final stage gives no environment: the settings file alone names the UART.
        ("file names the UART", "/nonexistent/tty", "BMS_UART='{link}'\nBMS_BAUD=115200\n", None),
        ("file over the environment", "/nonexistent/tty", "# board\nBMS_UART={link}\n", None),
        ("a line the unit would read otherwise is left out", "{link}",
         "BMS_UART=/dev/tty\\LP9\n", "無法解讀的設定不予採用：BMS_UART（第 1 行）"),
        ("an unreadable file is named", "{link}", None, "無法讀取設定檔"),
    ],
)
def test_the_settings_file_names_the_uart(boardsim, workdir, case, env_uart, settings, said):
    sim = boardsim("--static")
    path = f"{workdir}/zeva-cellkeeper"
    if settings is None:
        os.mkdir(path)  # a directory where the file should be
    else:
        with open(path, "w") as f:
            f.write(settings.format(link=sim.link))
    done = run_hook("poweroff", uart=env_uart.format(link=sim.link), settings=path)
    assert done.returncode == 0, done.stderr
    assert sim.wait_rx("RequestShutdown") == frame(SHUTDOWN)
    assert "電池板已確認斷電要求" in done.stderr, done.stderr
    assert (said in done.stderr) if said else done.stderr.count("\n") == 1, done.stderr
