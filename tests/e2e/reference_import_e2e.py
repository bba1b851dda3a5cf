#!/usr/bin/python3
"""End to end: a reference imported through the master's job, then Learn and the match.

    reference_import_e2e.py --host HOST --master VST3 --receiver VST3 --decoder DECODER
                            --refstate TQ_REFERENCE_STATE --check IMPORT_CORRECTIONS_CHECK

A generated song plays in the session host: six tracks and a drum bus, a receiver on each,
the master on the mix bus. The master imports a reference (the same parts mixed by someone
else) through its reference job; stub separators installed in the data folder hand back
that reference's own stems. The new library entry becomes the reference, Learn runs while
the song loops, and the corrections are compared with those made from the same stems by
tq-reference-state.
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

RATE = 48000
SECONDS = 8

STUB = r"""#!/bin/bash
# MODEL INPUT OUTDIR/ THREADS: hands back the reference's own stems.
if [ "$(basename "$0")" = tonequill-drumsep ]; then src="%(parts)s"; else src="%(stems)s"; fi
echo "[THREAD 0] ( 50.000%%) separating"
mkdir -p "$3" && cp "$src"/target_*.wav "$3"
echo "[THREAD 0] (100.000%%) done"
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)



def sh(*args, cwd=None, env=None, timeout=None):
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        fail("%s failed (%d): %s%s" % (args[0], result.returncode, result.stdout[-2000:], result.stderr[-2000:]))
    return result.stdout


def make_song(folder):
    """The song's parts at the session's rate, as the main job makes them, but shorter."""
    def s(out, *args):
        sh("sox", "-q", "-R", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", out, *args,
           cwd=folder)

    def loop(pattern, out):
        length = float(sh("soxi", "-D", pattern, cwd=folder))
        repeats = max(int(round(SECONDS / length)) - 1, 0)
        sh("sox", "-q", pattern, out, "repeat", str(repeats), "trim", "0", str(SECONDS), cwd=folder)

    s("kick-hit.wav", "synth", "0.5", "sine", "110:40", "gain", "-13", "fade", "t", "0.002", "0.5", "0.45")
    loop("kick-hit.wav", "kick.wav")
    s("snare-hit.wav", "synth", "0.5", "whitenoise", "synth", "0.5", "sine", "mix", "190", "gain", "-14",
      "fade", "q", "0.001", "0.5", "0.38")
    s("rest.wav", "trim", "0", "0.5")
    sh("sox", "-q", "rest.wav", "snare-hit.wav", "rest.wav", "snare-hit.wav", "snare-bar.wav", cwd=folder)
    loop("snare-bar.wav", "snare.wav")
    s("hat-hit.wav", "synth", "0.25", "whitenoise", "gain", "-16", "highpass", "7000", "fade", "q", "0.001",
      "0.25", "0.2")
    loop("hat-hit.wav", "hats.wav")
    s("bass.wav", "synth", str(SECONDS), "square", "55", "gain", "-19", "lowpass", "400")
    s("keys.wav", "synth", str(SECONDS), "sawtooth", "220", "synth", str(SECONDS), "sawtooth", "mix", "277.18",
      "gain", "-24", "lowpass", "2500")
    s("vocals.wav", "synth", str(SECONDS), "sine", "440", "synth", str(SECONDS), "sine", "fmod", "5.5", "gain",
      "-10", "bandpass", "900", "2q")


def make_reference(song, ref):
    """The same parts mixed differently, at 44.1 kHz in 16 bits, as the separators write
    stems: the stubs hand these back, and tq-reference-state measures the same files."""
    def r(name, *effects):
        sh("sox", "-q", os.path.join(song, name + ".wav"), "-r", "44100", "-b", "16", os.path.join(ref, name + ".wav"),
           *effects)

    r("kick", "gain", "4")
    r("snare")
    r("hats", "gain", "-6")
    r("bass", "gain", "5")
    r("keys", "treble", "-6", "3000")
    r("vocals", "treble", "6", "3000", "gain", "1")
    j = lambda n: os.path.join(ref, n)
    # A faint hiss under every part, as a recording has: no band of a stem is empty, so a
    # spectrum does not hinge on where its analyzer's frames happen to start.
    for name in ("kick", "snare", "hats", "bass", "keys", "vocals"):
        sh("sox", "-q", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", j("hiss.wav"), "synth",
           str(SECONDS), "pinknoise", "gain", "-50")
        sh("sox", "-q", "-R", "-m", "-v", "1", j(name + ".wav"), "-v", "1", j("hiss.wav"), "-b", "16",
           j(name + "-hiss.wav"))
        os.replace(j(name + "-hiss.wav"), j(name + ".wav"))
    sh("sox", "-q", "-m", j("kick.wav"), j("snare.wav"), j("hats.wav"), "-b", "16", j("drums.wav"))
    sh("sox", "-q", "-m", j("drums.wav"), j("bass.wav"), j("keys.wav"), j("vocals.wav"), "-b", "16", j("mix.wav"))
    # The drum program's toms: true silence (no dither), so the snare stays the snare.
    sh("sox", "-q", "-D", j("kick.wav"), "-b", "16", j("silence.wav"), "gain", "-200")


def install_stubs(data, ref, decoder):
    """The separator folder of the data folder: stub programs, the real decoder, models."""
    folder = os.path.join(data, "Tonequill", "separator")
    stems = os.path.join(folder, "stems")
    parts = os.path.join(folder, "parts")
    for f in (stems, parts):
        os.makedirs(f)
    for target, name in (("target_0_drums", "drums"), ("target_1_bass", "bass"), ("target_2_other", "keys"),
                         ("target_3_vocals", "vocals")):
        shutil.copy(os.path.join(ref, name + ".wav"), os.path.join(stems, target + ".wav"))
    for target, name in (("target_0_drums", "kick"), ("target_1_bass", "snare"), ("target_2_other", "hats"),
                         ("target_3_vocals", "silence")):
        shutil.copy(os.path.join(ref, name + ".wav"), os.path.join(parts, target + ".wav"))
    for program in ("tonequill-separator", "tonequill-drumsep"):
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write(STUB % {"stems": stems, "parts": parts})
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    shutil.copy(decoder, os.path.join(folder, "tonequill-decode"))
    os.chmod(os.path.join(folder, "tonequill-decode"), 0o755)
    for model in ("tq-model-ht-4s-f16.bin", "tq-model-drums-4s-f16.bin"):
        with open(os.path.join(folder, model), "w") as f:
            f.write("stub")


def session(args, folder):
    r = {"path": args.receiver}
    tracks = [("Kick", "kick", "Drum bus"), ("Snare", "snare", "Drum bus"), ("Hats", "hats", "Drum bus"),
              ("Bass", "bass", "mix"), ("Keys", "keys", "mix"), ("Vocals", "vocals", "mix")]
    return {
        "sampleRate": RATE,
        "blockSize": 512,
        "buses": [{"name": "Drum bus", "output": "mix", "plugins": [r]}],
        "tracks": [{"name": n, "file": "song/%s.wav" % f, "loop": True, "output": o, "plugins": [r]}
                   for n, f, o in tracks],
        "mix": {"plugins": [{"path": args.master, "saveState": "matched.state"}], "write": "matched.wav"},
        "import": {"file": "reference/mix.wav", "start": -1, "timeout": 120},
        "learn": {"at": 2, "then": 4, "timeout": 240},
        "report": "report.json",
    }


def main():
    parser = argparse.ArgumentParser()
    for a in ("host", "master", "receiver", "decoder", "refstate", "check"):
        parser.add_argument("--" + a, required=True)
    args = parser.parse_args()
    args.master = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.master))))
    args.receiver = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.receiver))))

    with tempfile.TemporaryDirectory() as folder:
        song, ref = os.path.join(folder, "song"), os.path.join(folder, "reference")
        os.makedirs(song)
        os.makedirs(ref)
        make_song(song)
        make_reference(song, ref)

        env = dict(os.environ)
        env["HOME"] = folder  # no ~/.local/bin programs of this machine's user
        env["XDG_DATA_HOME"] = os.path.join(folder, "data")
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
        install_stubs(env["XDG_DATA_HOME"], ref, args.decoder)

        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump(session(args, folder), f, indent=1)
        sh(args.host, "session.json", cwd=folder, env=env, timeout=600)
        with open(os.path.join(folder, "report.json")) as f:
            report = json.load(f)
        entry = report["import"]["entry"]
        if not report["learn"]["status"].get("correctionsActive"):
            fail("Learn finished without corrections: %s" % report["learn"])
        print("imported entry %s; Learn took %.1f s of music" % (
            entry, (report["learn"]["finishSample"] - report["learn"]["startSample"]) / RATE))
        entry_folder = os.path.join(env["XDG_DATA_HOME"], "Tonequill", "library", entry)
        stems = sorted(os.listdir(os.path.join(entry_folder, "stems")))
        if len(stems) != 8:
            fail("the entry holds %s" % stems)

        # The tool measures the same stems six times, with frames starting elsewhere each time.
        tool_states = []
        for seed in range(1, 7):
            name = "tool-%d.state" % seed
            sh(args.refstate, "--seed", str(seed), name, "Reference", "mix.wav", "kick.wav", "snare.wav", "hats.wav",
               "bass.wav", "keys.wav", "vocals.wav", "drums.wav", cwd=ref, env=env)
            tool_states.append(os.path.join(ref, name))
        print(sh(args.check, os.path.join(folder, "matched.state"), entry_folder, *tool_states, env=env).strip())


if __name__ == "__main__":
    main()
