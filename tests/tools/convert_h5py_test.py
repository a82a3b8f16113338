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
        check(list(f) == ["block_1", "block_2", "pandas"], f"two blocks and their frames, not {list(f)}")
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
        check(any(f[b].attrs["provider"] == "drive" for b in f if b.startswith("block_")), "the export's drive block")

# The same blocks as pandas frames: pandas.read_hdf, the exact times as the index, every column of
# its type and equal to the dataset.
try:
    import pandas as pd
    import tables  # noqa: F401 (pandas.read_hdf needs PyTables)
except ImportError as e:
    print(f"pandas.read_hdf not checked: {e} (install python3-pandas and python3-tables)")
    pd = None
if pd is not None:
    with tempfile.TemporaryDirectory() as data:
        subprocess.run([TOOL, "demo", "--data", data, "--quiet-log"], check=True, stdout=subprocess.DEVNULL)
        h5 = os.path.join(data, "USER", "tank.h5")
        subprocess.run([TOOL, "convert", "--symbols", "demo", os.path.join(data, "USER", "tank.csv")], check=True,
                       stdout=subprocess.DEVNULL)
        with h5py.File(h5, "r") as f:
            for block in ("block_1", "block_2"):
                frame = pd.read_hdf(h5, "pandas/" + block)
                g = f[block]
                check(list(frame.columns) == list(g.attrs["data_points"]), f"{block}: the frame's columns")
                check((frame.index.asi8 == g["time"][()] * 1000).all(), f"{block}: the frame's index is the time")
                for name in frame.columns:
                    check(frame[name].dtype == g[name].dtype, f"{block} {name}: {frame[name].dtype}")
                    check((frame[name].to_numpy() == g[name][()]).all(), f"{block} {name}: the values")
    # Names that are not UTF-8 (a file named in another encoding): the file's texts, which it
    # declares UTF-8, carry U+FFFD for their faulty bytes, so that pandas and h5py decode them.
    with tempfile.TemporaryDirectory() as data:
        source = os.path.join(data.encode(), b"n\xff_001.csv")
        with open(source, "wb") as f:
            f.write(b"EpochTimestamp;SiosTimeUsec;RelativeTime;a\xff\r\n1718000000.000000;0;0.000000;1\r\n")
        h5 = os.path.join(data, "n.h5")
        subprocess.run([TOOL.encode(), b"convert", b"-o", h5.encode(), source], check=True, stdout=subprocess.DEVNULL)
        try:
            frame = pd.read_hdf(h5, "pandas/block_1")
            check(list(frame.columns) == ["a\ufffd"], f"the name not in UTF-8: {list(frame.columns)}")
        except UnicodeDecodeError as e:
            check(False, f"pandas cannot read a name that was not UTF-8: {e}")
        with h5py.File(h5, "r") as f:
            check("a\ufffd" in f["block_1"] and f["block_1/a\ufffd"].attrs["name"] == "a\ufffd",
                  f"the dataset of a name not in UTF-8: {list(f['block_1'])}")
            check(f.attrs["recording"] == "n\ufffd", f"the recording's name: {f.attrs['recording']!r}")

# Every IEC type through h5py: each dataset of its width, 8-byte integers beyond 2^53 exact, REAL
# and LREAL bit for bit as their texts read.
TYPES = [("BOOL", np.bool_, ["0", "1"]), ("SINT", np.int8, ["-128", "127"]), ("INT", np.int16, ["-32768", "1"]),
         ("DINT", np.int32, ["-2147483648", "2147483647"]), ("USINT", np.uint8, ["255", "0"]),
         ("UINT", np.uint16, ["65535", "0"]), ("UDINT", np.uint32, ["4294967295", "0"]),
         ("REAL", np.float32, ["1.00000005e+09", "9.9999997e-06"]), ("LREAL", np.float64, ["0.1", "123456789.125"]),
         ("TIME", np.int32, ["-5", "0"]), ("DATE", np.uint32, ["1718000000", "1"]), ("BYTE", np.uint8, ["255", "0"]),
         ("WORD", np.uint16, ["4660", "0"]), ("DWORD", np.uint32, ["305419896", "0"]),
         ("LINT", np.int64, ["9007199254740993", "-9223372036854775808"]),
         ("ULINT", np.uint64, ["18446744073709551615", "9007199254740993"]),
         ("LWORD", np.uint64, ["18446744073709551557", "1"])]
with tempfile.TemporaryDirectory() as data:
    names = [f"T:{t}" for t, _, _ in TYPES]
    lines = ["EpochTimestamp;SiosTimeUsec;RelativeTime;" + ";".join(names)]
    for i in range(2):
        lines.append(f"1718000000.{i:06};{i};0.{i:06};" + ";".join(texts[i] for _, _, texts in TYPES))
    with open(os.path.join(data, "t_001.csv"), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    with open(os.path.join(data, "symbols.json"), "w") as f:
        f.write('{"variables": [' + ",".join(f'{{"name": "T:{t}", "type": "{t}"}}' for t, _, _ in TYPES) + "]}")
    subprocess.run([TOOL, "convert", "--symbols", os.path.join(data, "symbols.json"), os.path.join(data, "t_001.csv")],
                   check=True, stdout=subprocess.DEVNULL)
    with h5py.File(os.path.join(data, "t.h5"), "r") as f:
        for t, dtype, texts in TYPES:
            ds = f[f"block_1/T:{t}"]
            check(ds.dtype == dtype, f"{t} is {ds.dtype}, not {np.dtype(dtype)}")
            check(ds.attrs["iec_type"] == t, f"{t}'s iec_type")
            for i, text in enumerate(texts):
                if dtype in (np.float32, np.float64):
                    want = np.array([text], dtype=dtype)  # numpy reads the text in the type itself
                    check(ds[i:i + 1].view(np.uint8).tobytes() == want.view(np.uint8).tobytes(),
                          f"{t} {text}: bits of {ds[i]!r}")
                elif dtype == np.bool_:
                    check(bool(ds[i]) == (text == "1"), f"{t} {text}")
                else:
                    check(int(ds[i]) == int(text), f"{t} {text}: {int(ds[i])}")
        check(list(f["block_1/time"][()]) == [1718000000000000, 1718000000000001], "the fixture's times")

for failure in failures[:20]:
    print("FAIL:", failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
