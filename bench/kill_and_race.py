#!/usr/bin/env python3
"""How often a map program leaves a broken output: killed at a random point of a slowed
write over an existing file, and two runs into one output at once.

    bench/kill_and_race.py build/map build/tests/libwrite_faults.so [RUNS]

The write faults library (built with the tests) slows and shortens every write to an
ordinary file, so that kills and the other run land inside the write. Run it against a map
built from another commit to compare.
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import time

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample", "SAMPLE.MAP")


def run(program, folder, args, env=None):
    subprocess.run([program, *args], cwd=folder, env=env, input=b"y",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def start(program, folder, args, env):
    process = subprocess.Popen([program, *args], cwd=folder, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.stdin.write(b"y")
    process.stdin.close()
    return process


def main():
    program, preload = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    folder = tempfile.mkdtemp()
    with open(SAMPLE, "rb") as source, open(os.path.join(folder, "A.MAP"), "wb") as copy:
        copy.write(source.read())
    with open(os.path.join(folder, "B.BIN"), "wb") as other:
        other.write(bytes((i * 7) % 251 for i in range(32000)))
    run(program, folder, ["B", "B", "/E"])
    run(program, folder, ["A", "AREF"])
    for name in ("A", "B"):
        run(program, folder, [name, name + "REF", "/T"])
    read = lambda name: open(os.path.join(folder, name), "rb").read()
    whole, listings = read("AREF.BIN"), (read("AREF.LST"), read("BREF.LST"))
    env = dict(os.environ, LD_PRELOAD=preload, MAP_TEST_WRITE_STEP="2048",
               MAP_TEST_WRITE_PAUSE_US="100")

    start_time = time.monotonic()
    run(program, folder, ["A", "TIMED"], env)
    duration = time.monotonic() - start_time
    chance = random.Random(1)
    partial = 0
    for _ in range(runs):
        with open(os.path.join(folder, "OLD.BIN"), "wb") as old:
            old.write(b"old contents")
        process = start(program, folder, ["A", "OLD"], env)
        time.sleep(chance.uniform(0, duration))
        process.send_signal(signal.SIGKILL)
        process.wait()
        partial += read("OLD.BIN") not in (b"old contents", whole)
    print(f"killed during the write: {partial} of {runs} runs left a partial file")

    mixed = 0
    for _ in range(runs // 3):
        pair = [start(program, folder, [name, "OUT", "/T"], env) for name in ("A", "B")]
        for process in pair:
            process.wait()
        mixed += read("OUT.LST") not in listings
    print(f"two runs into one output: {mixed} of {runs // 3} left a mixed listing")


if __name__ == "__main__":
    main()
