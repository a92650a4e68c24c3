#!/usr/bin/env python3
"""The overwrite question on a console: map.exe runs under wine on a pseudo-terminal, so
that its standard streams are wine's console, and keys are typed into it.

usage: windows_console_test.py WINE_RUN MAP_EXE SAMPLE_MAP MAP_TESTS_EXE

Last, the test program's WindowsConsole cases run on the console, map.exe as their child,
to see the console's code page and input mode put back after a run and after Ctrl-C.

Keys typed while wine's desktop and services are still starting can be lost, so one wine
process is kept running for the whole test: a map.exe waiting at the question on a pipe,
which answers N when the pipe is closed at the end. The keys are ones that a real console
reads the same way (wine reads ESC O n as Alt+Shift+O and then n, so that is left out).
"""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

WINE_RUN, MAP_EXE, SAMPLE, MAP_TESTS = (os.path.abspath(arg) for arg in sys.argv[1:5])

TITLE_BOX = ("\n"
             "\t\t\u2554" + "\u2550" * 38 + "\u2557\n"
             "\t\t\u2551 VORLANTHESIA DECODER/ENCODER  Beta 1 \u2551\n"
             "\t\t\u2551     MAP pictures in, and back again  \u2551\n"
             "\t\t\u255a" + "\u2550" * 38 + "\u255d\n").expandtabs(8)
QUESTION = "File OLD.BIN exists; Overwrite ? (Y/N):"
OLD = b"old contents"


def screen(raw):
    """What the terminal shows: wine's console moves the cursor over blanks and hides it
    while it draws."""
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or b"1"), raw)
    text = re.sub(rb"\x1b\[[?0-9;]*[A-Za-z]", b"", text)
    return text.decode("utf-8", "replace").replace("\r", "")


def folder():
    path = tempfile.mkdtemp(prefix="map-console-")
    shutil.copyfile(SAMPLE, os.path.join(path, "PIC.MAP"))
    with open(os.path.join(path, "OLD.BIN"), "wb") as old:
        old.write(OLD)
    return path


def snapshot(path):
    files = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def run_at_question(cwd, keys, command=(MAP_EXE, "PIC", "OLD")):
    """Runs the command (map.exe PIC OLD) on a pseudo-terminal, types the keys one by one
    once the question is shown, and returns the exit status and what the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execv(WINE_RUN, [WINE_RUN, *command])
    raw = b""
    deadline = time.monotonic() + 60

    def read_for(seconds):
        nonlocal raw
        end = min(time.monotonic() + seconds, deadline)
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:  # the console has gone: the program has ended
                return False
            if not data:
                return False
            raw += data
        return True

    while QUESTION not in screen(raw) and time.monotonic() < deadline:
        if not read_for(0.05):
            break
    # The question is shown before the console is put into single-key mode.
    read_for(0.3)
    for key in keys:
        os.write(fd, key)
        read_for(0.2)
    # Another wine process may hold the terminal open for a while after the program has
    # ended, so the end is the program's own.
    # On a busy machine the last key can come before the console is in single-key mode,
    # which drops what was typed before: it is typed again every two seconds until the end.
    ended, status = 0, 0
    again = time.monotonic() + 2
    while ended == 0 and time.monotonic() < deadline:
        read_for(0.1)
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == 0 and keys and time.monotonic() > again:
            os.write(fd, keys[-1])
            again = time.monotonic() + 2
    if ended == 0:
        os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
    read_for(0.2)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), screen(raw)


def main():
    keep = folder()
    keeper = subprocess.Popen([WINE_RUN, MAP_EXE, "PIC", "OLD"], cwd=keep,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    failures = 0
    cases = [
        # Cursor up, F5, Alt+n, Escape, Enter and a digit are ignored; y replaces the file.
        ("keys without an answer, then y",
         [b"\x1b[A", b"\x1b[15~", b"\x1bn", b"\x1b", b"\r", b"7", b"y"],
         0, " Y\nDecoding PIC.MAP into OLD.BIN\nGrid width: 320, heigth: 200\n\nDone\n"),
        ("n declines", [b"n"], 2, " N\n"),
        ("Ctrl-C ends the run with every file as it was", [b"\x03"], 130, ""),
    ]
    try:
        for name, keys, status, after in cases:
            cwd = folder()
            before = snapshot(cwd)
            got_status, shown = run_at_question(cwd, keys)
            expected = TITLE_BOX + QUESTION + after
            problems = []
            if got_status != status:
                problems.append(f"status {got_status}, expected {status}")
            if shown != expected:
                problems.append(f"the console showed {shown!r}\nexpected {expected!r}")
            files = snapshot(cwd)
            if status == 0:
                if len(files.get("OLD.BIN", b"")) != 64000:
                    problems.append("OLD.BIN was not replaced by the 320 x 200 picture")
            elif files != before:
                problems.append("the files changed")
            shutil.rmtree(cwd)
            print(("ok" if not problems else "FAILED") + ": " + name)
            for problem in problems:
                print("  " + problem)
            failures += 1 if problems else 0
        cwd = folder()
        status, shown = run_at_question(
            cwd, [b"\x03"], (MAP_TESTS, "--gtest_filter=WindowsConsole.*", "--gtest_color=no"))
        shutil.rmtree(cwd)
        passed = status == 0 and "[  PASSED  ] 1 test." in shown and "SKIPPED" not in shown
        print(("ok" if passed else "FAILED") + ": code page and input mode put back")
        if not passed:
            print(f"  status {status}, the console showed {shown!r}")
            failures += 1
    finally:
        keeper.stdin.close()
        keeper.wait(timeout=60)
        shutil.rmtree(keep)
    print(f"{len(cases) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
