"""convert-cycler on small made-up cycler logs: the pack's values, the counter against the
cut-off, the thermocouple alignment and the refusals."""

import csv
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "convert-cycler")
HEADER = ("time_s,voltage_mv,current_ma,remain_capacity_mah,soc,soh,temperature_c,charge_count,"
          "work_state,cell1_mv,cell2_mv,cell3_mv,cell4_mv,cell5_mv,cell6_mv")


def cycler_log(path, steps, header=False):
    """steps: (mode, seconds, current A, start V, end V); capacity counted within each step,
    a rest repeating the count of the step before it, as the cycler writes it."""
    t, cap, n = 0.0, 0.0, 0
    with open(path, "w") as f:
        if header:
            f.write("Exclude,Time(s),Cycle,Loop,Loop,Loop,Step,StepTime(s),Current(A),"
                    "Voltage(V),Power(W),Capacity(Ah),Energy(Wh),Mode,Data,\n")
        for number, (mode, seconds, amps, v0, v1) in enumerate(steps, start=1):
            cap = cap if mode == "REST" else 0.0
            for k in range(int(seconds) + 1):
                v = v0 + (v1 - v0) * k / seconds
                if mode != "REST" and k:
                    cap += amps / 3600
                f.write(f"No,{t + k:.1f},1,1,1,1,{number},{k:.1f},{amps:.2f},{v:.3f},0.0,"
                        f"{cap:.4f},0.00,{mode}, ,\n")
                n += 1
            t += seconds + 1
    return n


def convert(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


class ConvertCycler(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def rows(self, path):
        with open(path) as f:
            lines = f.read().splitlines()
        body = [l for l in lines if not l.startswith("#")]
        self.assertEqual(body[0], HEADER)
        self.assertTrue(any("zenodo.2580327" in l for l in lines if l.startswith("#")))
        return [dict(r) for r in csv.DictReader(body)]

    def test_pack_values_and_counter_against_the_cut_off(self):
        log = os.path.join(self.dir, "c.csv")
        # Rest, charge 3600 s at 10 A, rest, discharge 1800 s at 20 A to 3.0 V, rest.
        cycler_log(log, [("REST", 10, 0, 3.5, 3.5), ("CHRG", 3600, 10, 3.5, 4.2),
                         ("REST", 10, 0, 4.2, 4.2), ("DCHG", 1800, -20, 4.1, 3.0),
                         ("REST", 10, 0, 3.2, 3.2)], header=True)
        out = os.path.join(self.dir, "pack.csv")
        r = convert(log, "--scale", "0.5", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.rows(out)
        by_time = {float(x["time_s"]): x for x in rows}
        top, cut = by_time[3623.0], by_time[5423.0]  # start of the discharge, its last row
        self.assertEqual(float(rows[0]["time_s"]), 0.0)
        self.assertEqual(int(top["current_ma"]), -10000)  # 20 A x 0.5
        self.assertEqual(int(top["remain_capacity_mah"]), 5000)  # 10 Ah delivered, x 0.5
        self.assertEqual(int(top["soc"]), 100)
        self.assertEqual(int(cut["remain_capacity_mah"]), 0)
        self.assertEqual(int(cut["soc"]), 0)
        cells = [int(top[f"cell{i}_mv"]) for i in range(1, 7)]
        self.assertEqual(int(top["voltage_mv"]), sum(cells))
        self.assertEqual(cells[0], 4100)
        self.assertEqual(int(top["temperature_c"]), 25)
        self.assertEqual(int(rows[-1]["charge_count"]), 1)

    def test_temperature_peaks_meet_the_discharge_ends(self):
        log = os.path.join(self.dir, "c.csv")
        steps = []
        for _ in range(3):
            steps += [("CHRG", 1200, 10, 3.5, 4.2), ("REST", 300, 0, 4.2, 4.2),
                      ("DCHG", 600, -20, 4.1, 3.0), ("REST", 300, 0, 3.2, 3.2)]
        cycler_log(log, steps)
        # Thermocouples every 3 s, starting 30 s before the cycler, warmest at each discharge end.
        ends, t = [], 0.0
        for mode, seconds, *_ in steps:
            t += seconds + 1
            if mode == "DCHG":
                ends.append(t - 1)
        lvm = os.path.join(self.dir, "t.lvm")
        with open(lvm, "w") as f:
            for i in range(int((t + 60) / 3)):
                at = -30 + 3 * i
                warm = max(0.0, 10 - min(abs(at - e) for e in ends) / 30)
                f.write(f"\t20.0\t{20 + warm:.3f}\t20.0\t20.0\n")
        out = os.path.join(self.dir, "pack.csv")
        r = convert(log, "--temperature", lvm, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {float(x["time_s"]): int(x["temperature_c"]) for x in self.rows(out)}
        for e in ends:
            self.assertEqual(rows[e], 30, e)
        self.assertEqual(rows[0.0], 20)

    def test_refusals(self):
        log = os.path.join(self.dir, "c.csv")
        cycler_log(log, [("CHRG", 100, 10, 3.5, 4.2), ("DCHG", 100, -40, 4.1, 3.0)])
        r = convert(log, "--scale", "1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("does not fit", r.stderr)
        only_charge = os.path.join(self.dir, "charge.csv")
        cycler_log(only_charge, [("CHRG", 100, 10, 3.5, 4.2)])
        r = convert(only_charge)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no discharge reaches the cut-off", r.stderr)


if __name__ == "__main__":
    unittest.main()
