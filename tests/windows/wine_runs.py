#!/usr/bin/env python3
"""The Windows stand-in host under Wine against the native host.

  wine_runs.py prefix PREFIX          set up a Wine prefix once (a test fixture)
  wine_runs.py stop PREFIX            stop the prefix's wine server
  wine_runs.py compare --native TESSARIN --windows TESSARIN-HOST.EXE
               --prefix PREFIX --work DIR DB [--options "..."]...

compare runs `tessarin run DB OPTIONS -o OUT` and the same command line of
tessarin-host.exe under Wine, once for every --options, and requires the
same exit status, the same message-window text (the total time aside), the
same host lines on standard error (the program's name aside) and a
byte-identical saved database, or no file at all from either.

  wine_runs.py refuse --windows EXE --prefix PREFIX --work DIR --plugin MODULE
               --expect TEXT DB

refuse requires the stand-in to turn MODULE down: exit status 2, one line on
standard error holding TEXT, nothing in the message window, nothing saved.

  wine_runs.py held --windows EXE --prefix PREFIX --work DIR DB

held locks the file the stand-in saves as the native program does and
requires the stand-in to refuse it with --no-wait (status 2, one line naming
the holder's PID, nothing saved), and without it to say whom it waits for,
save nothing while the lock is held and save once it is let go.
"""
import argparse
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

TIME_LINE = re.compile(rb"^ *Total time: .*$", re.M)


def wine_env(prefix):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": prefix,
        "WINEARCH": "win32",
        "WINEDEBUG": "-all",
        # No offer to install Mono or Gecko: nothing here needs them.
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    })
    # Headless either way, so the key state is Wine's own and not an X server's.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def set_up_prefix(prefix):
    env = wine_env(prefix)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL}
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        # A half-made prefix from an interrupted set-up would not be repaired.
        shutil.rmtree(prefix, ignore_errors=True)
        boot = subprocess.run(["wineboot", "--init"], env=env, stderr=subprocess.PIPE, **quiet)
        subprocess.run(["wineserver", "--wait"], env=env, **quiet)
        if boot.returncode != 0 or not os.path.exists(os.path.join(prefix, "system.reg")):
            sys.stderr.write(boot.stderr.decode(errors="replace"))
            print(f"wineboot could not set up {prefix} (are wine and wine32 installed?)")
            return 1
    # One server and its helper processes for all the tests, started here so
    # that no test pays for them. It must outlast the longest spell in which
    # a loaded machine runs none of them: once it has gone, the next test
    # starts a server and its helpers itself, which then hold that test's
    # output files open. The stop fixture ends it; half an hour idle ends
    # one a killed run left behind.
    # A server left running (by a test, with Wine's few idle seconds) would
    # keep its own lifetime: --persistent does not change a running one.
    subprocess.run(["wineserver", "--kill"], env=env, stderr=subprocess.DEVNULL, **quiet)
    subprocess.run(["wineserver", "--wait"], env=env, stderr=subprocess.DEVNULL, **quiet)
    subprocess.run(["wineserver", "--persistent=1800"], env=env, stderr=subprocess.DEVNULL, **quiet)
    subprocess.run(["wineboot"], env=env, stderr=subprocess.DEVNULL, **quiet)
    return 0


def stop_prefix(prefix):
    subprocess.run(["wineserver", "--kill"], env=wine_env(prefix))
    return 0


def run(cmd, work, env=None):
    # Files, not pipes: a Wine server started by this run would hold a pipe
    # open long after the program has ended.
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        rc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            timeout=300).returncode
    with open(out_path, "rb") as out, open(err_path, "rb") as err:
        return rc, out.read(), err.read()


def host_lines(err, program):
    # Each program prefixes its own lines with its name.
    return re.sub(rb"^" + re.escape(program.encode()) + rb":", b"HOST:", err, flags=re.M)


def first_difference(a, b):
    al, bl = a.splitlines(), b.splitlines()
    for i, (x, y) in enumerate(zip(al, bl)):
        if x != y:
            return f"line {i + 1}: native {x!r}, windows {y!r}"
    return f"native has {len(al)} lines, windows {len(bl)}"


def compare(args):
    os.makedirs(args.work, exist_ok=True)
    env = wine_env(args.prefix)
    failures = []
    for n, opts in enumerate(args.options or [""]):
        extra = shlex.split(opts)
        label = f"[{opts or 'no options'}]"
        out_native = os.path.join(args.work, f"native-{n}.json")
        out_windows = os.path.join(args.work, f"windows-{n}.json")
        for f in (out_native, out_windows):
            if os.path.exists(f):
                os.remove(f)

        n_rc, n_out, n_err = run([args.native, "run", args.db, *extra, "-o", out_native], args.work)
        w_rc, w_out, w_err = run(["wine", args.windows, args.db, *extra, "-o", out_windows],
                                 args.work, env)

        if n_rc != w_rc:
            failures.append(f"{label} exit status: native {n_rc}, windows {w_rc}\n"
                            f"  windows stderr: {w_err.decode(errors='replace').strip()}")
            continue
        n_text, w_text = TIME_LINE.sub(b"", n_out), TIME_LINE.sub(b"", w_out)
        if n_text != w_text:
            failures.append(f"{label} message window differs, {first_difference(n_text, w_text)}")
        if host_lines(n_err, "tessarin") != host_lines(w_err, "tessarin-host"):
            failures.append(f"{label} standard error differs, "
                            f"{first_difference(host_lines(n_err, 'tessarin'), host_lines(w_err, 'tessarin-host'))}")
        n_saved, w_saved = os.path.exists(out_native), os.path.exists(out_windows)
        if n_saved != w_saved:
            failures.append(f"{label} saved: native {n_saved}, windows {w_saved}")
        elif n_saved:
            with open(out_native, "rb") as a, open(out_windows, "rb") as b:
                na, wb = a.read(), b.read()
            if na != wb:
                failures.append(f"{label} saved databases differ, {first_difference(na, wb)}")
        if n_rc == 0 and not n_saved:
            failures.append(f"{label} a run that succeeded saved nothing")
    for f in failures:
        print("FAIL:", args.db, f)
    return 1 if failures else 0


def refuse(args):
    """A module the stand-in must not run: exit status 2, one line, no file."""
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "refused.json")
    if os.path.exists(out):
        os.remove(out)
    rc, stdout, err = run(["wine", args.windows, args.db, "--yes", "--plugin", args.plugin,
                           "-o", out], args.work, wine_env(args.prefix))
    lines = err.decode(errors="replace").splitlines()
    failures = []
    if rc != 2:
        failures.append(f"exit status {rc}")
    if stdout:
        failures.append(f"message window text {stdout!r}")
    if len(lines) != 1 or args.expect not in lines[0]:
        failures.append(f"standard error {lines}, wanted one line with {args.expect!r}")
    if os.path.exists(out):
        failures.append("a database was saved")
    for f in failures:
        print("FAIL:", args.plugin, f)
    return 1 if failures else 0


def held(args):
    os.makedirs(args.work, exist_ok=True)
    name = "held.json"
    out = os.path.join(args.work, name)
    for f in (out, out + ".lock", os.path.join(args.work, "held-stderr")):
        if os.path.exists(f):
            os.remove(f)
    env = wine_env(args.prefix)
    cmd = ["wine", args.windows, args.db, "--yes", "-o", name]
    quiet = {"cwd": args.work, "env": env, "stdin": subprocess.DEVNULL}
    failures = []
    # A POSIX lock conflicts with Wine's LockFileEx, as with the native
    # program's open-file-description lock.
    fd = os.open(out + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    os.write(fd, f"{os.getpid()}\n".encode())

    r = subprocess.run(cmd + ["--no-wait"], capture_output=True, timeout=300, **quiet)
    lines = r.stderr.decode(errors="replace").splitlines()
    refusal = f"tessarin-host: {name}: in use by PID {os.getpid()}; not waiting (--no-wait)"
    if r.returncode != 2 or lines != [refusal]:
        failures.append(f"--no-wait: exit status {r.returncode}, standard error {lines}, wanted [{refusal!r}]")
    if r.stdout or os.path.exists(out):
        failures.append("--no-wait: it ran")

    waiting = f"waiting for PID {os.getpid()}, which holds {name}"
    err_path = os.path.join(args.work, "held-stderr")
    with open(err_path, "wb") as err, open(os.devnull, "wb") as null:
        p = subprocess.Popen(cmd, stdout=null, stderr=err, **quiet)
    deadline = time.monotonic() + 120
    def said():
        with open(err_path, "rb") as err:
            return waiting in err.read().decode(errors="replace")
    while not said() and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if not said():
        failures.append(f"no line {waiting!r}")
    elif os.path.exists(out):
        failures.append("saved while the file was held")
    os.close(fd)
    rc = p.wait(timeout=300)
    if rc != 0 or not os.path.exists(out):
        failures.append(f"after the holder let go: exit status {rc}, saved {os.path.exists(out)}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def exits(args):
    # Each program must start and return 0 from its entry point; each
    # refused one must not start.
    failures = []
    env = wine_env(args.prefix)
    os.makedirs(args.work, exist_ok=True)
    for program in args.programs:
        rc, _, err = run(["wine", program], args.work, env)
        if rc != 0:
            failures.append(f"{os.path.basename(program)}: exit status {rc} {err.decode(errors='replace').strip()}")
    for program in args.refused or []:
        rc, _, _ = run(["wine", program], args.work, env)
        if rc == 0:
            failures.append(f"{os.path.basename(program)}: started, though Wine refuses its shape")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("prefix")
    p.add_argument("prefix")
    s = sub.add_parser("stop")
    s.add_argument("prefix")
    c = sub.add_parser("compare")
    c.add_argument("--native", required=True)
    c.add_argument("--windows", required=True)
    c.add_argument("--prefix", required=True)
    c.add_argument("--work", required=True)
    c.add_argument("--options", action="append")
    c.add_argument("db")
    r = sub.add_parser("refuse")
    r.add_argument("--windows", required=True)
    r.add_argument("--prefix", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--plugin", required=True)
    r.add_argument("--expect", required=True)
    r.add_argument("db")
    h = sub.add_parser("held")
    h.add_argument("--windows", required=True)
    h.add_argument("--prefix", required=True)
    h.add_argument("--work", required=True)
    h.add_argument("db")
    e = sub.add_parser("exits")
    e.add_argument("--prefix", required=True)
    e.add_argument("--work", required=True)
    e.add_argument("--refused", action="append")
    e.add_argument("programs", nargs="+")
    args = ap.parse_args()
    if args.what == "prefix":
        return set_up_prefix(args.prefix)
    if args.what == "stop":
        return stop_prefix(args.prefix)
    if args.what == "refuse":
        return refuse(args)
    if args.what == "held":
        return held(args)
    if args.what == "exits":
        return exits(args)
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
