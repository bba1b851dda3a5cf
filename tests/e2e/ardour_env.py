"""A private Ardour 7 for one check: its own home with copies of our plug-in bundles (scanned
when they are VST3), an export preset when asked, and the sanitizer runtime preloaded when
the plug-ins were built with it."""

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


def install_bundles(binaries, folder):
    """Copies the bundle around each plug-in binary into `folder`; answers the copies."""
    os.makedirs(folder, exist_ok=True)
    copies = []
    for binary in binaries:
        target = os.path.join(folder, os.path.basename(bundle_of(binary)))
        shutil.copytree(bundle_of(binary), target, symlinks=True)
        copies.append(target)
    return copies


def scan_vst3(bundles, env):
    """Ardour's VST3 scan of `bundles`, with the home and configuration folders of `env`."""
    # Ardour takes a scan's result only when it is newer than the bundle, counted in
    # whole seconds: the copies are dated back so a scan in the same second counts.
    past = time.time() - 10
    for b in bundles:
        for root, _, files in os.walk(b):
            for name in files + [""]:
                os.utime(os.path.join(root, name), (past, past))
    scan = subprocess.run([f"{ARDOUR_LIB}/ardour-vst3-scanner", "-q"] + bundles,
                          env=dict(env, LD_LIBRARY_PATH=ARDOUR_LIB), capture_output=True, text=True, timeout=120)
    if scan.returncode != 0:
        fail(f"the VST3 scan failed ({scan.returncode}): {scan.stderr[-2000:]}")


def sanitizer_runtime(binary):
    """The address sanitizer's runtime the binary was linked against, or None."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


class ArdourEnvironment:
    """`env` is the environment for ardour7-lua; `work` the folder that holds everything."""

    def __init__(self, plugin_format, binaries, export=False):
        if shutil.which("ardour7-lua") is None:
            fail("ardour7-lua is missing: run scripts/install-deps.sh")
        self.work = tempfile.mkdtemp(prefix="tq-ardour-")
        home = os.path.join(self.work, "home")
        env = dict(os.environ)
        env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                   XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
                   LV2_PATH=f"{home}/.lv2", TQ_PLUGIN_TYPE=plugin_format)
        env.pop("DISPLAY", None)
        self.env = env
        bundles = install_bundles(binaries, os.path.join(home, ".vst3" if plugin_format == "VST3" else ".lv2"))
        if export:
            presets = os.path.join(home, ".config", "ardour7", "export")
            os.makedirs(presets)
            with open(os.path.join(presets, "tq-check.preset"), "w") as f:
                f.write(EXPORT_PRESET)
            env["TQ_EXPORT"] = EXPORT_PRESET_ID

        runtime = sanitizer_runtime(binaries[0])
        if runtime:
            shim = os.path.join(self.work, "libasan-first.so")
            subprocess.run(["cc", "-shared", "-fPIC", "-nostdlib", "-o", shim,
                            os.path.join(HERE, "asan_first.c")], check=True)
            env["LD_PRELOAD"] = f"{runtime}:{shim}"
            env["ASAN_OPTIONS"] = f"detect_leaks=0:log_path={self.work}/asan"
            env["UBSAN_OPTIONS"] = f"print_stacktrace=1:log_path={self.work}/asan"

        if plugin_format == "VST3":
            scan_vst3(bundles, env)

    def run(self, script, timeout):
        return subprocess.run(["ardour7-lua", script], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def fail_on_sanitizer_reports(self):
        reports = [os.path.join(self.work, f) for f in os.listdir(self.work) if f.startswith("asan")]
        for r in reports:
            with open(r) as f:
                print(f.read()[-6000:])
        if reports:
            fail("the sanitizer reported an error")

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)
