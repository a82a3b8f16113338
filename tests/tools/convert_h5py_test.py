"""The demo's recording converted with `ovtrace convert` and read back with h5py, as a user does:
every value and time stamp against the demo's CSV files, the units and the trigger time.

Run by ctest with Debian's /usr/bin/python3 and its python3-h5py (scripts/install-deps.sh test);
exits 77 (skipped) when h5py is not there, 1 on a mismatch."""
import csv
import os
import subprocess
import sys
import tempfile

try:
    import h5py
    import numpy as np
except ImportError as e:
    print(f"skipped: {e} (install python3-h5py: scripts/install-deps.sh test)")
    sys.exit(77)

TOOL = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def micros(text):
    seconds, fraction = text.replace(",", ".").split(".")
    sign = -1 if seconds.startswith("-") else 1
    return sign * (abs(int(seconds)) * 1000000 + int(fraction))


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    return rows[0], rows[1:]


with tempfile.TemporaryDirectory() as data:
    subprocess.run([TOOL, "demo", "--data", data, "--quiet-log"], check=True, stdout=subprocess.DEVNULL)
    user = os.path.join(data, "USER")
    for source in ("tank.csv", "RecordedData.tar.gz"):
        subprocess.run([TOOL, "convert", "--symbols", "demo", os.path.join(user, source)], check=True,
                       stdout=subprocess.DEVNULL)
    with h5py.File(os.path.join(user, "tank.h5"), "r") as f:
        trigger = int(f.attrs["trigger_time_us"])
        check(f.attrs["trigger_time"].startswith("20"), "an ISO 8601 trigger time")
        check(list(f) == ["block_1", "block_2"], f"two blocks, not {list(f)}")
        for n, block in ((1, f["block_1"]), (2, f["block_2"])):
            header, rows = read_csv(os.path.join(user, f"tank_{n:03}.csv"))
            check(block["time"].dtype == np.int64, "time is int64")
            times = block["time"][()]
            check(len(times) == len(rows), f"block_{n}: {len(times)} times for {len(rows)} rows")
            for i, row in enumerate(rows):
                check(int(times[i]) == micros(row[0]), f"block_{n} row {i}: time {times[i]} != {row[0]}")
                check(int(times[i]) - trigger == micros(row[2]), f"block_{n} row {i}: relative time")
                check(int(block["sios_time_usec"][i]) == int(row[1]), f"block_{n} row {i}: counter")
            for k, name in enumerate(header[3:]):
                column = block[name][()]
                dtype = block[name].dtype
                for i, row in enumerate(rows):
                    text = row[3 + k]
                    if dtype == np.bool_:
                        want = text == "1"
                    elif dtype == np.float32:
                        want = np.float32(text)
                    elif dtype.kind == "f":
                        want = float(text)
                    else:
                        want = int(text)
                    check(column[i] == want, f"block_{n} {name} row {i}: {column[i]} != {text}")
        level = f["block_2/Tank:level"]
        check(level.dtype == np.float32 and level.attrs["iec_type"] == "REAL", "Tank:level is a REAL")
        check(level.attrs["unit"] == "m", "Tank:level in m")
        check("unit" not in f["block_2/Tank:cycles"].attrs, "a count has no unit")
        check(f["block_1"].attrs["axis"] == "Conveyor_Axis1", "the drive block names its axis")
        check(f["block_1/*DVX:Conveyor_Axis1:111"].attrs["unit"] == "mm/s", "the axis speed in mm/s")
        check(int(f["block_1"].attrs["sample_interval_us"]) == 2000, "the drive samples every 2 ms")
    with h5py.File(os.path.join(user, "RecordedData.h5"), "r") as f:
        check("trigger_time_us" in f.attrs, "the export's trigger time")
        check(any(f[b].attrs["provider"] == "drive" for b in f), "the export's drive block")

for failure in failures[:20]:
    print("FAIL:", failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
