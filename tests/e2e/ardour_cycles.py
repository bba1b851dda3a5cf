#!/usr/bin/python3
"""The plug-ins' whole life in a real DAW: Ardour 7, headless (ardour7-lua) on its dummy backend.

    ardour_cycles.py --format VST3|LV2 --receiver BUNDLE --master BUNDLE [--cycles N]
                     [--export]

A session with a receiver on two mono tracks and a stereo track and the master on the mix
bus is loaded, played, has one receiver removed, is played again and closed, N times in one
Ardour process. It must end with every cycle done, no plug-in thread left after each
close, and, for plug-ins built with the address sanitizer, no report from it.

--export adds an offline render through Session:simple_export() before and after the
removal. Ardour 7.3's own export from Lua corrupts its heap now and then with no plug-in of
ours installed, so that step is not part of the regular check.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARDOUR_LIB = "/usr/lib/ardour7"
EXPORT_PRESET_ID = "6f1c3d2e-5a7b-4c1d-9e2f-3a4b5c6d7e80"
# A plain BWF without Ardour's loudness analysis, so a render tests the plug-ins, not Vamp.
EXPORT_PRESET = f"""<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="{EXPORT_PRESET_ID}" name="Tonequill check">
  <ExportFormat id="e61c1d0f-95bd-48fb-b812-def99dbabe28"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="timespan" enabled="1"/>
  </ExportFilename>
</ExportPreset>
"""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def bundle_of(binary):
    """The bundle folder around a plug-in binary (…/X.vst3/Contents/arch/X.so or …/X.lv2/X.so)."""
    path = os.path.abspath(binary)
    while path != "/" and not path.endswith((".vst3", ".lv2")):
        path = os.path.dirname(path)
    if path == "/":
        fail(f"{binary} is not inside a .vst3 or .lv2 bundle")
    return path


def sanitizer_runtime(binary):
    """The address sanitizer's runtime the binary was linked against, or None."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--format", choices=["VST3", "LV2"], required=True)
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--master", required=True)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--export", action="store_true")
    args = ap.parse_args()
    if shutil.which("ardour7-lua") is None:
        fail("ardour7-lua is missing: run scripts/install-deps.sh")

    work = tempfile.mkdtemp(prefix="tq-ardour-")
    home = os.path.join(work, "home")
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", LV2_PATH=f"{home}/.lv2",
               TQ_PLUGIN_TYPE=args.format, TQ_SESSION_DIR=os.path.join(work, "session"),
               TQ_CYCLES=str(args.cycles))
    env.pop("DISPLAY", None)
    folder = os.path.join(home, ".vst3" if args.format == "VST3" else ".lv2")
    os.makedirs(folder)
    bundles = []
    for binary in (args.receiver, args.master):
        target = os.path.join(folder, os.path.basename(bundle_of(binary)))
        shutil.copytree(bundle_of(binary), target, symlinks=True)
        bundles.append(target)
    if args.export:
        presets = os.path.join(home, ".config", "ardour7", "export")
        os.makedirs(presets)
        with open(os.path.join(presets, "tq-check.preset"), "w") as f:
            f.write(EXPORT_PRESET)
        env["TQ_EXPORT"] = EXPORT_PRESET_ID

    runtime = sanitizer_runtime(args.receiver)
    if runtime:
        shim = os.path.join(work, "libasan-first.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-nostdlib", "-o", shim,
                        os.path.join(HERE, "asan_first.c")], check=True)
        env["LD_PRELOAD"] = f"{runtime}:{shim}"
        env["ASAN_OPTIONS"] = f"detect_leaks=0:log_path={work}/asan"
        env["UBSAN_OPTIONS"] = f"print_stacktrace=1:log_path={work}/asan"

    if args.format == "VST3":
        # Ardour takes a scan's result only when it is newer than the bundle, counted in
        # whole seconds: the copies are dated back so a scan in the same second counts.
        past = time.time() - 10
        for b in bundles:
            for root, _, files in os.walk(b):
                for name in files + [""]:
                    os.utime(os.path.join(root, name), (past, past))
        scan_env = dict(env, LD_LIBRARY_PATH=ARDOUR_LIB)
        scan = subprocess.run([f"{ARDOUR_LIB}/ardour-vst3-scanner", "-q"] + bundles, env=scan_env,
                              capture_output=True, text=True, timeout=120)
        if scan.returncode != 0:
            fail(f"the VST3 scan failed ({scan.returncode}): {scan.stderr[-2000:]}")

    started = time.monotonic()
    run = subprocess.run(["ardour7-lua", os.path.join(HERE, "ardour_cycles.lua")], env=env,
                         capture_output=True, text=True, timeout=60 + 30 * args.cycles)
    seconds = time.monotonic() - started
    out = run.stdout + run.stderr
    reports = [os.path.join(work, f) for f in os.listdir(work) if f.startswith("asan")]
    for r in reports:
        with open(r) as f:
            print(f.read()[-6000:])
    done = [line for line in out.splitlines() if line.startswith("cycle ")]
    print("\n".join(done))
    print(f"{args.format}: {len(done)} of {args.cycles} cycles in {seconds:.1f} s, Ardour exit {run.returncode}")
    if reports:
        fail("the sanitizer reported an error")
    if run.returncode != 0 or "all cycles done" not in out:
        fail("Ardour did not finish every cycle:\n" + out[-4000:])
    leftover = [line for line in done if not line.endswith("left: 0 ")]
    if leftover:
        fail("plug-in threads still ran after a close: " + "; ".join(leftover))
    shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
