#!/usr/bin/env python3
"""Measures the PWM thread of app.services._glowdrive on this machine and prints the figures.

    PYTHONPATH=<build>/python python3.12 backend/app/services/measure_glowdrive.py [--seconds N]

1. CPU share of the PWM thread (scheduler run time from /proc/self/task/<tid>/schedstat over
   wall time) for 8 on/off LEDs at 200 Hz, 8 on/off LEDs at 1000 Hz and 8 dimmable LEDs.
2. Lateness of the writes against the deadlines the thread slept to. The script re-runs itself
   with a small interposer preloaded (compiled here with cc) that wraps pthread_cond_timedwait
   and pwrite: for every absolute monotonic sleep of the PWM thread it records how late the first
   and the last write after the wake-up start, measured from the deadline.
3. How long stop() takes with on/off LEDs at 0.2 Hz (one PWM period: 5 s), called in the
   light time and in the dark time of a period.

Regular files on tmpfs stand in for the brightness files, so the cost of a real sysfs write
(LED class, GPIO) is not included.
"""

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROBE_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#define CAP 1000000
static int64_t first_late[CAP], last_late[CAP];
static int64_t n_batches;
static __thread int64_t deadline = -1;  /* of the sleep this thread woke from */
static __thread int64_t last_write = -1;
static __thread int writes_in_batch;
static __thread int owner;
static volatile int enabled;

typedef int (*ctw_fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
typedef ssize_t (*pw_fn)(int, const void*, size_t, off_t);

static int64_t mono(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void close_batch(void) {
    if (deadline >= 0 && writes_in_batch > 0 && n_batches < CAP) {
        last_late[n_batches] = last_write - deadline;
        n_batches++;
    }
    deadline = -1;
    writes_in_batch = 0;
}

/* The PWM thread sleeps in a timed wait on a condition variable bound to CLOCK_MONOTONIC. */
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* at) {
    static ctw_fn real;
    if (!real) real = (ctw_fn)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    if (owner) close_batch();
    int r = real(c, m, at);
    if (owner && r == ETIMEDOUT)
        deadline = (int64_t)at->tv_sec * 1000000000 + at->tv_nsec;
    return r;
}

static ssize_t record(pw_fn real, int fd, const void* b, size_t len, off_t off) {
    if (enabled && !owner) owner = 1;  /* only the PWM thread calls pwrite */
    if (owner && deadline >= 0) {
        int64_t t = mono();
        if (writes_in_batch == 0 && n_batches < CAP) first_late[n_batches] = t - deadline;
        last_write = t;
        writes_in_batch++;
    }
    return real(fd, b, len, off);
}

ssize_t pwrite(int fd, const void* b, size_t len, off_t off) {
    static pw_fn real;
    if (!real) real = (pw_fn)dlsym(RTLD_NEXT, "pwrite");
    return record(real, fd, b, len, off);
}

ssize_t pwrite64(int fd, const void* b, size_t len, off_t off) {
    static pw_fn real;
    if (!real) real = (pw_fn)dlsym(RTLD_NEXT, "pwrite64");
    return record(real, fd, b, len, off);
}

void probe_enable(void) { n_batches = 0; enabled = 1; }
int64_t probe_take(int64_t* first, int64_t* last, int64_t cap) {
    int64_t n = n_batches < cap ? n_batches : cap;
    for (int64_t i = 0; i < n; i++) { first[i] = first_late[i]; last[i] = last_late[i]; }
    return n;
}
"""

CASES = [
    ("8 on/off LEDs, 200 Hz", [1] * 8, 200.0),
    ("8 on/off LEDs, 1000 Hz", [1] * 8, 1000.0),
    ("8 dimmable LEDs (max 255)", [255] * 8, 200.0),
]
PERIOD = 2.0


def led_files(directory, n):
    paths = []
    for i in range(n):
        p = os.path.join(directory, f"led{i}")
        open(p, "w").close()
        paths.append(p)
    return paths


def start(glow, paths, maxes, pwm_hz):
    before = set(os.listdir("/proc/self/task"))
    glow.start(paths, maxes, PERIOD, pwm_hz)
    (tid,) = set(os.listdir("/proc/self/task")) - before
    return tid


def run_time_ns(tid):
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def writes(tid):
    with open(f"/proc/self/task/{tid}/io") as f:
        return int(next(line for line in f if line.startswith("syscw")).split(":")[1])


def measure_cpu(glow, directory, seconds):
    print(f"CPU share of the PWM thread ({seconds:.0f} s each, breathing period {PERIOD} s)")
    for name, maxes, pwm_hz in CASES:
        paths = led_files(directory, len(maxes))
        tid = start(glow, paths, maxes, pwm_hz)
        time.sleep(0.2)
        cpu0, w0, t0 = run_time_ns(tid), writes(tid), time.monotonic()
        time.sleep(seconds)
        cpu1, w1, t1 = run_time_ns(tid), writes(tid), time.monotonic()
        glow.stop()
        share = (cpu1 - cpu0) / 1e9 / (t1 - t0)
        print(f"  {name:28s} {share * 100:6.2f} % of one core, {(w1 - w0) / (t1 - t0):8.0f} writes/s")


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def measure_edges(glow, directory, seconds, probe_path):
    probe = ctypes.CDLL(probe_path)
    probe.probe_take.restype = ctypes.c_int64
    result = {}
    for name, maxes, pwm_hz in CASES:
        paths = led_files(directory, len(maxes))
        probe.probe_enable()
        glow.start(paths, maxes, PERIOD, pwm_hz)
        time.sleep(seconds)
        glow.stop()
        cap = 1000000
        first = (ctypes.c_int64 * cap)()
        last = (ctypes.c_int64 * cap)()
        n = probe.probe_take(first, last, ctypes.c_int64(cap))
        result[name] = {"first": list(first[:n]), "last": list(last[:n])}
    return result


def report_edges(result):
    print("Lateness of writes after each wake-up, against the deadline slept to (µs)")
    print(f"  {'':28s} {'edges':>7s} {'median':>8s} {'p99':>8s} {'p99.9':>8s} {'max':>8s}"
          f"   last write of the 8: median / p99 / max")
    for name, data in result.items():
        first = sorted(data["first"])
        last = sorted(data["last"])
        if not first:
            print(f"  {name:28s} no edges recorded")
            continue
        us = lambda v: v / 1000.0  # noqa: E731
        print(f"  {name:28s} {len(first):7d} {us(percentile(first, 0.5)):8.1f} "
              f"{us(percentile(first, 0.99)):8.1f} {us(percentile(first, 0.999)):8.1f} "
              f"{us(first[-1]):8.1f}   {us(percentile(last, 0.5)):.1f} / "
              f"{us(percentile(last, 0.99)):.1f} / {us(last[-1]):.1f}")


def measure_stop(glow, directory, rounds=5):
    """stop() at 0.2 Hz, once while the LED is lit and once while it is dark."""
    print(f"stop() with an on/off LED at 0.2 Hz (PWM period 5 s), {rounds} rounds each (ms)")
    (path,) = led_files(directory, 1)

    def read():
        with open(path) as f:
            return f.read()

    for phase, text in (("light time", "1"), ("dark time", "0")):
        took = []
        for _ in range(rounds):
            # 0.2 s breathing: the first PWM period starts 1/60 s in, lit for 0.3 s or more.
            glow.start([path], [1], 0.2, 0.2)
            lit = time.monotonic() + 10
            while read() != "1" and time.monotonic() < lit:
                time.sleep(0.0005)
            if phase == "dark time":
                while read() != "0" and time.monotonic() < lit:
                    time.sleep(0.001)
            t0 = time.monotonic()
            glow.stop()
            took.append((time.monotonic() - t0) * 1000)
            if read() != text:
                print(f"  {phase}: the LED changed during stop()")
        print(f"  {phase:10s} median {sorted(took)[len(took) // 2]:7.2f}   max {max(took):7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--edges-child", metavar="PROBE", help=argparse.SUPPRESS)
    args = parser.parse_args()

    from app.services import _glowdrive as glow

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as directory:
        if args.edges_child:
            json.dump(measure_edges(glow, directory, args.seconds, args.edges_child), sys.stdout)
            return

        print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
        measure_cpu(glow, directory, args.seconds)
        measure_stop(glow, directory)

        cc = shutil.which("cc") or shutil.which("gcc")
        probe = os.path.join(directory, "edgeprobe.so")
        src = os.path.join(directory, "edgeprobe.c")
        with open(src, "w") as f:
            f.write(PROBE_C)
        subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", probe, src, "-ldl"], check=True)
        env = dict(os.environ)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), probe]))
        out = subprocess.run(
            [sys.executable, __file__, "--seconds", str(args.seconds), "--edges-child", probe],
            env=env, check=True, capture_output=True, text=True).stdout
        report_edges(json.loads(out))


if __name__ == "__main__":
    main()
