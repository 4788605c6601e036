"""Tests of app.services._glowdrive against regular files standing in for brightness files.

The PWM thread is observed through the files it writes and through its own kernel counters
(/proc/self/task/<tid>/io: write calls and bytes written).
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from app.services import _glowdrive as glow


def task_ids():
    return set(os.listdir("/proc/self/task"))


def thread_io(tid):
    """Write syscalls and bytes written by one thread of this process."""
    fields = {}
    with open(f"/proc/self/task/{tid}/io") as f:
        for line in f:
            name, value = line.split(":")
            fields[name] = int(value)
    return fields["syscw"], fields["wchar"]


def open_fds_to(path):
    real = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == real:
                found.append(fd)
        except OSError:
            pass
    return found


def read(path):
    with open(path) as f:
        return f.read()


def poll_until(predicate, timeout=15.0, interval=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class GlowTestCase(unittest.TestCase):
    def setUp(self):
        glow.stop()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(glow.stop)

    def led(self, name="led"):
        path = os.path.join(self.dir.name, name)
        open(path, "w").close()
        return path

    def start(self, paths, maxes, period, pwm_hz):
        """Starts a breathing and returns the id of its new PWM thread."""
        before = task_ids()
        glow.start(paths, maxes, period, pwm_hz)
        new = task_ids() - before
        self.assertEqual(len(new), 1, "start() should create exactly one thread")
        return new.pop()


class ModuleTest(unittest.TestCase):
    def test_module_surface(self):
        self.assertEqual(glow.__name__, "app.services._glowdrive")
        self.assertEqual(glow.__doc__, "二值 GPIO LED 的軟體 PWM，跑在不需要 GIL 的原生執行緒上。")
        self.assertEqual(glow.source_sha, "f46fc14cb73926ac")
        self.assertEqual(
            glow.start.__doc__,
            "start(paths, max_values, period, pwm_hz)\n\n"
            "啟動呼吸燈。paths 是各 LED 的 brightness sysfs 路徑，max_values 是對應的\n"
            "max_brightness。period 為呼吸週期（秒），pwm_hz 為二值 LED 的 PWM 頻率。\n"
            "重複呼叫會先停掉前一組。",
        )
        self.assertEqual(glow.stop.__doc__, "stop()\n\n停止呼吸燈並等執行緒結束。沒在跑時為 no-op。")
        self.assertEqual(glow.is_running.__doc__, "is_running() -> bool")


class ValidationTest(GlowTestCase):
    def test_rejected_start_leaves_breathing_untouched(self):
        a = self.led("a")
        b = self.led("b")
        nan = math.nan
        cases = [
            ((5, [1], 1.0, 100.0), TypeError, "paths 必須是序列"),
            (([a], None, 1.0, 100.0), TypeError, "max_values 必須是序列"),
            ((5, None, 1.0, 100.0), TypeError, "paths 必須是序列"),
            (([a, b], [1], 1.0, 100.0), ValueError, "paths 與 max_values 長度不一致"),
            (([], [], 1.0, 100.0), ValueError, "LED 數量必須介於 1～8"),
            (([a] * 9, [1] * 9, 1.0, 100.0), ValueError, "LED 數量必須介於 1～8"),
            (([a], [1], 0.0, 100.0), ValueError, "period 與 pwm_hz 必須為正數"),
            (([a], [1], 1.0, -5.0), ValueError, "period 與 pwm_hz 必須為正數"),
            (([a], [1], nan, 100.0), ValueError, "period 與 pwm_hz 必須為正數"),
            (([a], [1], 1.0, nan), ValueError, "period 與 pwm_hz 必須為正數"),
            (([a], [1], "1", 100.0), TypeError, None),
            (([a], [1], 1.0), TypeError, None),
            (([a], [1], 1.0, 100.0, 1), TypeError, None),
        ]
        tid = self.start([a], [9], 0.5, 100.0)
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    glow.start(*args)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                self.assertTrue(glow.is_running())
                self.assertIn(tid, task_ids(), "the old PWM thread must keep running")
                self.assertEqual(len(open_fds_to(a)), 1)
        # The old thread still writes: both extremes of the breathing keep coming.
        writes, _ = thread_io(tid)
        self.assertTrue(poll_until(lambda: thread_io(tid)[0] >= writes + 4))

    def test_bad_element_ends_idle_with_files_closed(self):
        a = self.led("a")
        b = self.led("b")
        too_large = "Python int too large to convert to C int"
        cases = [
            ([a, 5], [9, 9], TypeError, None),
            ([a, b"/x"], [9, 9], TypeError, None),
            ([a, b + "\0x"], [9, 9], ValueError, None),
            ([a, b], [9, "9"], TypeError, None),
            ([a, b], [9, 1.5], TypeError, None),
            # Every max outside 32 bits gets the same message, however many bits it has.
            ([a, b], [9, 2**31], OverflowError, too_large),
            ([a, b], [9, -(2**31) - 1], OverflowError, too_large),
            ([a, b], [9, 2**63], OverflowError, too_large),
            ([a, b], [9, 2**70], OverflowError, too_large),
            ([a, b], [9, -(2**70)], OverflowError, too_large),
        ]
        for paths, maxes, exc, text in cases:
            with self.subTest(paths=paths, maxes=maxes):
                self.start([a], [9], 0.5, 100.0)
                with self.assertRaises(exc) as cm:
                    glow.start(paths, maxes, 0.5, 100.0)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                self.assertFalse(glow.is_running())
                self.assertEqual(open_fds_to(a), [])
                self.assertEqual(open_fds_to(b), [])

    def test_extreme_32_bit_max_values_accepted(self):
        a = self.led("a")
        b = self.led("b")
        self.start([a, b], [2**31 - 1, -(2**31)], 0.5, 100.0)
        self.assertTrue(glow.is_running())

    def test_failing_second_path_stops_old_breathing(self):
        a = self.led("a")
        missing = os.path.join(self.dir.name, "missing", "brightness")
        tid = self.start([a], [9], 0.5, 100.0)
        self.assertEqual(len(open_fds_to(a)), 1)
        with self.assertRaises(OSError) as cm:
            glow.start([a, missing], [9, 9], 0.5, 100.0)
        self.assertIsInstance(cm.exception, FileNotFoundError)
        self.assertEqual(cm.exception.filename, missing)
        self.assertIn(missing, str(cm.exception))
        self.assertFalse(glow.is_running())
        self.assertEqual(open_fds_to(a), [])
        self.assertNotIn(tid, task_ids())

    def test_accepts_any_iterable(self):
        a = self.led("a")
        b = self.led("b")
        self.start(iter((a, b)), (n for n in (9, 9)), 0.5, 100)
        self.assertEqual(len(open_fds_to(a)), 1)
        self.assertEqual(len(open_fds_to(b)), 1)


# Runs start() in a child interpreter with a max value whose __index__ executes ACTION first,
# then prints what the module made of it. A crash must not take the test runner down.
REENTRANT_CHILD = r"""
import json, os, sys
from app.services import _glowdrive as glow

d, action = sys.argv[1], sys.argv[2]


def fresh(name):
    # A str object that only the caller's list holds (no constant, not interned).
    return "".join([d, "/", name])


paths = [fresh("a"), fresh("b"), fresh("c")]
kept = []


class Hostile:
    def __index__(self):
        exec(action)
        return 5


maxes = [Hostile(), 9, 9]
try:
    glow.start(paths, maxes, 0.5, 100.0)
    error = None
except Exception as e:
    error = [type(e).__name__, str(e)]
opened = []
for fd in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:  # the descriptor of the listing itself
        continue
    if target.startswith(d + "/"):
        opened.append(os.path.basename(target))
opened.sort()
running = glow.is_running()
glow.stop()
print(json.dumps({"error": error, "running": running, "opened": opened}))
"""


class ReentrantArgumentsTest(unittest.TestCase):
    """Python code run by converting a max value cannot pull the arguments from under start()."""

    def run_child(self, action):
        with tempfile.TemporaryDirectory() as d:
            for name in ("a", "b", "c", "x"):
                open(os.path.join(d, name), "w").close()
            proc = subprocess.run([sys.executable, "-c", REENTRANT_CHILD, d, action],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        return json.loads(proc.stdout)

    def test_callers_lists_changed_during_conversion(self):
        # Whatever the callback does to the caller's lists, start() uses the elements they
        # held when it was called.
        breathing = {"error": None, "running": True, "opened": ["a", "b", "c"]}
        cases = [
            ("maxes.clear()", breathing),
            ("paths.clear()", breathing),
            ("maxes[1:] = []; paths[1:] = []", breathing),
            # The freed text of "a" would be taken over by strings of the same size ("x").
            ("del paths[0]; kept.extend(fresh('x') for _ in range(64))", breathing),
            ("paths.append(fresh('x')); maxes.append(1)", breathing),
            ("paths[2] = 7", breathing),
            # A failure after the lists changed keeps the documented end state: idle.
            ("maxes.clear(); paths.clear(); raise ValueError('no')",
             {"error": ["ValueError", "no"], "running": False, "opened": []}),
        ]
        for action, expected in cases:
            with self.subTest(action=action):
                self.assertEqual(self.run_child(action), expected)


class BreathingTest(GlowTestCase):
    def sample(self, paths, until, timeout=15.0):
        """Reads the files until until(seen) holds; returns the set of contents seen per file."""
        seen = [set() for _ in paths]

        def step():
            for s, p in zip(seen, paths):
                s.add(read(p))
            return until(seen)

        self.assertTrue(poll_until(step, timeout, 0.001), f"saw only {seen}")
        return seen

    def test_analog_levels_rise_and_fall(self):
        a = self.led("a")
        b = self.led("b")
        tid = self.start([a, b], [9, 5], 0.6, 100.0)
        # Single-digit maxima: each write fully replaces the file's text.
        history = []

        def observe():
            text = read(a)
            if text and (not history or history[-1] != text):
                history.append(text)
            rises = any(x < y for x, y in zip(history, history[1:]))
            falls = any(x > y for x, y in zip(history, history[1:]))
            return "9" in history and "0" in history[1:] and rises and falls

        self.assertTrue(poll_until(observe, interval=0.001), f"saw {history}")
        for text in history:
            self.assertIn(text, [str(v) for v in range(10)])
        seen_b = self.sample([b], lambda s: "5" in s[0] and "0" in s[0])[0]
        self.assertLessEqual(seen_b, {str(v) for v in range(6)})

        # Written only on change, as bare digits: one byte per write, and far fewer writes
        # than the 60 passes per second.
        writes0, bytes0 = thread_io(tid)
        t0 = time.monotonic()
        time.sleep(1.2)
        writes, written = thread_io(tid)
        elapsed = time.monotonic() - t0
        writes -= writes0
        self.assertEqual(written - bytes0, writes, "each value is a single digit without line feed")
        # Two LEDs, two periods: at most 2 × (9 + 9 + 5 + 5) changes, plus slack.
        self.assertLessEqual(writes, 2 * 28 * (elapsed / 1.2) + 12)
        self.assertEqual(os.path.getsize(a), 1)

    def test_three_digit_value_text(self):
        a = self.led("a")
        self.start([a], [255], 0.4, 100.0)
        self.assertTrue(poll_until(lambda: read(a) == "255"))
        self.assertLessEqual(os.path.getsize(a), 3)

    def test_mixed_maxima_use_pwm_with_only_zero_and_max(self):
        a = self.led("a")
        b = self.led("b")
        tid = self.start([a, b], [9, 1], 0.5, 200.0)
        seen = self.sample([a, b], lambda s: s[0] >= {"0", "9"} and s[1] >= {"0", "1"})
        self.assertLessEqual(seen[0], {"", "0", "9"})
        self.assertLessEqual(seen[1], {"", "0", "1"})
        # PWM switches many times per breathing period, unlike the level loop, one byte a time.
        writes0, bytes0 = thread_io(tid)
        self.assertTrue(poll_until(lambda: thread_io(tid)[0] >= writes0 + 100))
        writes, written = thread_io(tid)
        self.assertEqual(written - bytes0, writes - writes0)

    def test_three_digit_max_in_pwm_group(self):
        a = self.led("a")
        b = self.led("b")
        self.start([a, b], [255, 1], 0.5, 200.0)
        # "0" over "255" leaves "055": only 255 and 0 are ever written.
        seen = self.sample([a], lambda s: s[0] >= {"255", "055"})[0]
        self.assertLessEqual(seen, {"", "0", "255", "055"})

    def test_non_positive_max_is_on_off(self):
        a = self.led("a")
        b = self.led("b")
        self.start([a, b], [0, -5], 0.5, 200.0)
        seen = self.sample([a, b], lambda s: s[0] >= {"0", "1"} and s[1] >= {"0", "1"})
        for s in seen:
            self.assertLessEqual(s, {"", "0", "1"})

    def test_high_pwm_frequency_keeps_on_off_leds_dark(self):
        a = self.led("a")
        b = self.led("b")
        tid = self.start([a, b], [1, 9], 0.2, 5000.0)
        self.assertTrue(poll_until(lambda: read(a) == "0" and read(b) == "0"))
        time.sleep(0.5)  # more than two breathing periods
        self.assertEqual((read(a), read(b)), ("0", "0"))
        self.assertEqual(thread_io(tid), (2, 2), "only the initial 0 per LED is written")


class LifecycleTest(GlowTestCase):
    def test_stop_twice_and_is_running(self):
        a = self.led("a")
        self.assertFalse(glow.is_running())
        self.assertIsNone(glow.stop())
        self.assertIsNone(glow.start([a], [9], 1.0, 100.0))
        self.assertIs(glow.is_running(), True)
        self.assertIsNone(glow.stop())
        self.assertIs(glow.is_running(), False)
        self.assertEqual(open_fds_to(a), [])
        self.assertIsNone(glow.stop())
        self.assertIs(glow.is_running(), False)

    def test_stop_keeps_last_value_and_joins(self):
        a = self.led("a")
        b = self.led("b")
        for maxes, pwm_hz in [([9], 100.0), ([9, 1], 200.0), ([1], 2.0)]:
            with self.subTest(maxes=maxes, pwm_hz=pwm_hz):
                tid = self.start([a, b][: len(maxes)], maxes, 0.7, pwm_hz)
                self.assertTrue(poll_until(lambda: thread_io(tid)[0] > 0))
                glow.stop()
                self.assertNotIn(tid, task_ids())
                before = read(a)
                time.sleep(0.1)
                self.assertEqual(read(a), before, "nothing is written after stop")

    def test_stop_wakes_the_thread_in_the_light_time(self):
        """At 0.2 Hz one PWM period lasts 5 s. The first period starts 1/60 s into a 0.2 s
        breathing, so the LED is lit for 0.3 s or more before its switch-off is due. stop()
        must end that sleep: the LED keeps its light, the switch-off is never written and
        the thread is gone when stop() returns."""
        a = self.led("a")
        tid = self.start([a], [1], 0.2, 0.2)
        self.assertTrue(poll_until(lambda: read(a) == "1", interval=0.0005))
        writes, _ = thread_io(tid)
        self.assertEqual(writes, 2, "the initial 0, then the light of the first period")
        glow.stop()
        self.assertNotIn(tid, task_ids())
        self.assertEqual(read(a), "1", "the switch-off of the light time was written after stop")

    def test_restart_replaces_group(self):
        a = self.led("a")
        b = self.led("b")
        old = self.start([a], [9], 0.5, 100.0)
        new = self.start([b], [9], 0.5, 100.0)
        self.assertNotIn(old, task_ids())
        self.assertEqual(open_fds_to(a), [])
        self.assertEqual(len(open_fds_to(b)), 1)
        self.assertTrue(poll_until(lambda: thread_io(new)[0] > 0))

    def test_concurrent_start_and_stop(self):
        paths = [self.led(f"led{i}") for i in range(3)]
        baseline = len(os.listdir("/proc/self/fd"))
        errors = []

        def worker(k):
            try:
                for n in range(40):
                    choice = (k + n) % 4
                    if choice == 0:
                        glow.stop()
                    elif choice == 3:
                        glow.is_running()
                    else:
                        glow.start(paths[: 1 + (n % 3)], [9, 1, 255][: 1 + (n % 3)], 0.3, 400.0)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
            self.assertFalse(t.is_alive(), "start/stop deadlocked")
        self.assertEqual(errors, [])
        glow.stop()
        self.assertFalse(glow.is_running())
        self.assertEqual(len(os.listdir("/proc/self/fd")), baseline)
        for p in paths:
            self.assertEqual(open_fds_to(p), [])


if __name__ == "__main__":
    unittest.main()
