#!/usr/bin/python3
"""The install, from the outside and into temporary folders: `cmake --install` with a prefix
and DESTDIR puts the programs in <prefix>/bin and the plug-ins in <prefix>/lib/vst3 and
<prefix>/lib/lv2, and nothing anywhere else; `./tq install` puts the plug-ins in ~/.vst3 and
~/.lv2 of whoever runs it, replacing older bundles whole; and an LV2 host's reader (lv2info)
finds both plug-ins in the installed bundles, with no made-up maker address.

    install_test.py --build BUILD_DIR --tq TQ [unittest args]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--build", required=True)
parser.add_argument("--tq", required=True)
ARGS, rest = parser.parse_known_args()
sys.argv[1:] = rest

PROGRAMS = ["brontiva-audio-helper", "tonequill-decode", "tonequill-drumsep", "tonequill-host",
            "tonequill-separator"]
PLUGINS = ["TonequillMaster", "TonequillReceiver"]
URIS = {"TonequillMaster": "https://tonequill.org/plugins/master",
        "TonequillReceiver": "https://tonequill.org/plugins/receiver"}
PREFIX = "/opt/tq-install-test"


def files_under(root):
    """Every file below `root`, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def bundles(vst3_dir, lv2_dir):
    return [os.path.join(vst3_dir, p + ".vst3") for p in PLUGINS] + [os.path.join(lv2_dir, p + ".lv2")
                                                                     for p in PLUGINS]


def expected_files(bin_dir, vst3_dir, lv2_dir):
    """What an install must make: the programs, and in each bundle the plug-in's binary and
    the web view program, plus the LV2 descriptions."""
    files = {os.path.join(bin_dir, p) for p in PROGRAMS}
    for plugin in PLUGINS:
        vst3 = os.path.join(vst3_dir, plugin + ".vst3", "Contents", "x86_64-linux")
        lv2 = os.path.join(lv2_dir, plugin + ".lv2")
        files |= {os.path.join(vst3, plugin + ".so"), os.path.join(vst3, "tonequill-webview"),
                  os.path.join(lv2, "lib" + plugin + ".so"), os.path.join(lv2, "tonequill-webview"),
                  os.path.join(lv2, "manifest.ttl"), os.path.join(lv2, "dsp.ttl")}
    return files


def outside(found, bin_dir, vst3_dir, lv2_dir):
    """Files that are neither a program nor inside one of the bundles."""
    programs = {os.path.join(bin_dir, p) for p in PROGRAMS}
    roots = bundles(vst3_dir, lv2_dir)
    return {f for f in found if f not in programs and not any(f.startswith(r + os.sep) for r in roots)}


class Install(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tq-install-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("DESTDIR", None)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_checked(self, args, env):
        p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def install_with_prefix(self):
        dest = os.path.join(self.work, "dest")
        self.run_checked(["cmake", "--install", ARGS.build, "--prefix", PREFIX], dict(self.env, DESTDIR=dest))
        return dest

    def test_a_prefix_and_destdir_hold_everything(self):
        dest = self.install_with_prefix()
        prefix = PREFIX.lstrip("/")
        layout = (os.path.join(prefix, "bin"), os.path.join(prefix, "lib", "vst3"), os.path.join(prefix, "lib", "lv2"))
        found = files_under(dest)
        self.assertEqual(expected_files(*layout) - found, set())
        self.assertEqual(outside(found, *layout), set(), "installed outside the prefix's bin, lib/vst3 and lib/lv2")
        self.assertEqual(os.listdir(self.home), [], "the installing user's home was written")
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(dest, prefix, "bin", program), os.X_OK), program)

    def test_tq_installs_for_the_user_who_runs_it(self):
        bundle = os.path.join(self.home, ".vst3", "TonequillMaster.vst3")
        os.makedirs(bundle)
        stale = os.path.join(bundle, "stale-from-an-older-build")
        open(stale, "w").close()

        self.run_checked([ARGS.tq, "install", os.path.abspath(ARGS.build)], self.env)

        layout = (os.path.join(".local", "bin"), ".vst3", ".lv2")
        found = files_under(self.home)
        self.assertEqual(expected_files(*layout) - found, set())
        self.assertEqual(outside(found, *layout), set(), "installed outside ~/.local/bin, ~/.vst3 and ~/.lv2")
        self.assertFalse(os.path.exists(stale), "the older bundle was not replaced whole")
        self.assertFalse(os.path.exists(os.path.join(ARGS.build, "user-install")), "the scratch prefix was left")

    def test_an_lv2_host_reads_the_installed_plugins(self):
        lv2 = os.path.join(self.install_with_prefix(), PREFIX.lstrip("/"), "lib", "lv2")
        env = dict(self.env, LV2_PATH=lv2)
        listed = subprocess.run(["lv2ls"], env=env, capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(sorted(listed), sorted(URIS.values()))
        for plugin, uri in URIS.items():
            with self.subTest(plugin):
                p = subprocess.run(["lv2info", uri], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("Tonequill", p.stdout)
                mail = [line for line in p.stdout.splitlines() if "Author Email" in line]
                self.assertTrue(all("mailto:" in line for line in mail), mail)


if __name__ == "__main__":
    unittest.main()
