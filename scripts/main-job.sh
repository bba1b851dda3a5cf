#!/usr/bin/env bash
# The main job: a generated multitrack song played through the installed plug-ins in the
# session host, as a DAW would play it, then matched to a reference.
#
#   scripts/main-job.sh BUILD_DIR [SESSION_RATE]
#
# A receiver sits on every track and on the drum bus, the master on the mix bus. The song
# is played once as it is (mix.wav); then a reference - the same parts mixed differently -
# is measured into the master's state, Learn is pressed on the master's page (its bridge
# call, as the user's click makes it) and runs while the song plays on, and the song
# plays on with the corrections (matched.wav). Both mixes are measured against the
# reference.
#
# Output goes to BUILD_DIR/main-job (the stems, the reference's stems, the session files,
# mix.wav, matched.wav and the reports). The song is made at 48 kHz; with another session
# rate its tracks are resampled to it (and the output goes to BUILD_DIR/main-job-RATE), while
# the reference is made from the 48 kHz parts as before, so every rate matches the same one.
set -euo pipefail

build=${1:?usage: scripts/main-job.sh BUILD_DIR [SESSION_RATE]}
scripts=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
song_rate=48000
rate=${2:-$song_rate}
out="$build/main-job"
[ "$rate" = "$song_rate" ] || out="$build/main-job-$rate"
bars=8          # 4/4 at 120 bpm: 2 s per bar
seconds=$((bars * 2))

host="$HOME/.local/bin/tonequill-host"
[ -x "$host" ] || host="$build/host/tonequill-host"
master="$HOME/.vst3/TonequillMaster.vst3"
receiver="$HOME/.vst3/TonequillReceiver.vst3"
[ -x "$host" ] || { echo "main-job: no tonequill-host (build and install first)" >&2; exit 1; }
[ -d "$master" ] || { echo "main-job: the master plug-in is not installed at $master" >&2; exit 1; }
[ -d "$receiver" ] || { echo "main-job: the receiver plug-in is not installed at $receiver" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/stems"
cd "$out/stems"

# One beat is 0.5 s. Each part is one short pattern, repeated to the song's length; -R makes
# the noise of the drums the same on every run, so the mix is repeatable.
s() { sox -q -R -n -r "$song_rate" -c 2 -b 32 -e floating-point "$@"; }
loop() { # loop PATTERN.wav OUT.wav: repeat the pattern over the whole song, then trim
  local repeats
  repeats=$(soxi -D "$1" | awk -v s="$seconds" '{ r = s / $1; print (r == int(r)) ? r - 1 : int(r) }')
  sox -q "$1" "$2" repeat "$repeats" trim 0 "$seconds"
  rm -f "$1"
}

# Kick on every beat: a falling sine with a fast decay.
s kick-hit.wav synth 0.5 sine 110:40 gain -13 fade t 0.002 0.5 0.45
loop kick-hit.wav kick.wav

# Snare on beats 2 and 4: noise plus a body tone, in a one-bar pattern.
s snare-hit.wav synth 0.5 whitenoise synth 0.5 sine mix 190 gain -14 fade q 0.001 0.5 0.38
sox -q -n -r "$song_rate" -c 2 -b 32 -e floating-point rest.wav trim 0 0.5
sox -q rest.wav snare-hit.wav rest.wav snare-hit.wav snare-bar.wav
rm -f rest.wav snare-hit.wav
loop snare-bar.wav snare.wav

# Hats on every eighth: short high-passed noise.
s hat-hit.wav synth 0.25 whitenoise gain -16 highpass 7000 fade q 0.001 0.25 0.2
loop hat-hit.wav hats.wav

# Bass: one note per bar, a square wave through a low-pass, A E F G.
for note in 55 82.41 87.31 98; do
  s "bass-$note.wav" synth 2 square "$note" gain -19 lowpass 400 fade q 0.01 2 0.1
done
sox -q bass-55.wav bass-82.41.wav bass-87.31.wav bass-98.wav bass-bars.wav
rm -f bass-*.*.wav bass-55.wav bass-98.wav
loop bass-bars.wav bass.wav

# Keys: a held chord per bar, three detuned saw tones, mono (a DAW pans it to the centre).
for chord in "220 277.18 329.63" "164.81 207.65 246.94" "174.61 220 261.63" "196 246.94 293.66"; do
  set -- $chord
  sox -q -n -r "$song_rate" -c 1 -b 32 -e floating-point "keys-$1.wav" \
    synth 2 sawtooth "$1" synth 2 sawtooth mix "$2" synth 2 sawtooth mix "$3" gain -24 lowpass 2500 \
    fade q 0.05 2 0.3
done
sox -q keys-220.wav keys-164.81.wav keys-174.61.wav keys-196.wav keys-bars.wav
rm -f keys-1*.wav keys-220.wav
loop keys-bars.wav keys.wav

# Vocal: a sung line, a sine with vibrato and a formant-ish band-pass, one phrase per bar.
s vocal-phrase.wav synth 1.5 sine 440-660 synth 1.5 sine fmod 5.5 gain -10 bandpass 900 2q \
  fade q 0.08 1.5 0.3 pad 0 0.5
loop vocal-phrase.wav vocals.wav

# The parts at another session rate; the 48 kHz ones stay for the reference.
parts="$out/stems"
if [ "$rate" != "$song_rate" ]; then
  parts="$out/stems-$song_rate"
  mkdir -p "$parts"
  for f in *.wav; do
    mv "$f" "$parts/$f"
    sox -q "$parts/$f" -r "$rate" "$f"
  done
fi

cd "$out"
# session LOOP MASTER-PLUG-IN MIX-FILE REST: the six tracks and the drum bus, a receiver on
# each, and the master on the mix bus.
# The plug-ins are named as a user names the installed ones ("~/.vst3/..."), so the session
# files work as they are for whoever copies them.
home_path() { case "$1" in "$HOME"/*) echo "~/${1#"$HOME"/}" ;; *) echo "$1" ;; esac; }
session() {
  local r="{ \"path\": \"$(home_path "$receiver")\" }"
  cat <<EOF
{
  "sampleRate": $rate,
  "blockSize": 512,
  "buses": [ { "name": "Drum bus", "output": "mix", "plugins": [ $r ] } ],
  "tracks": [
    { "name": "Kick",   "file": "stems/kick.wav",   "loop": $1, "output": "Drum bus", "plugins": [ $r ] },
    { "name": "Snare",  "file": "stems/snare.wav",  "loop": $1, "output": "Drum bus", "plugins": [ $r ] },
    { "name": "Hats",   "file": "stems/hats.wav",   "loop": $1, "output": "Drum bus", "plugins": [ $r ] },
    { "name": "Bass",   "file": "stems/bass.wav",   "loop": $1, "plugins": [ $r ] },
    { "name": "Keys",   "file": "stems/keys.wav",   "loop": $1, "plugins": [ $r ] },
    { "name": "Vocals", "file": "stems/vocals.wav", "loop": $1, "plugins": [ $r ] }
  ],
  "mix": { "plugins": [ $2 ], "write": "$3" },
  $4
}
EOF
}
session false "{ \"path\": \"$(home_path "$master")\", \"saveState\": \"master.state\" }" mix.wav \
  '"realtime": false, "tail": 1.0, "report": "report.json"' > session.json

"$host" session.json
echo "main-job: played $(ls stems | wc -l) tracks at $rate Hz, each through $(basename "$receiver"), and the mix through $(basename "$master") in the session host"
echo "main-job: mix bus written to $out/mix.wav"
sox "$out/mix.wav" -n stat 2>&1 | grep -E 'Length|Maximum amplitude|RMS +amplitude' | sed 's/^/  /'

# The reference: the same parts mixed by someone else (more kick and bass, softer hats,
# darker keys, a brighter vocal), at 44.1 kHz as references are measured.
mkdir -p reference
ref() { sox -q "$parts/$1.wav" -r 44100 -c 2 "reference/$1.wav" "${@:2}"; }
ref kick gain 4
ref snare
ref hats gain -6
ref bass gain 5
ref keys treble -6 3000
ref vocals treble 6 3000 gain 1
sox -q -m -v 1 reference/kick.wav -v 1 reference/snare.wav -v 1 reference/hats.wav reference/drums.wav
sox -q -m -v 1 reference/drums.wav -v 1 reference/bass.wav -v 1 reference/keys.wav -v 1 reference/vocals.wav \
  reference/mix.wav
( cd reference && "$build/tools/tq-reference-state" ../reference.state "Main job reference" \
    mix.wav kick.wav snare.wav hats.wav bass.wav keys.wav vocals.wav drums.wav )

# Two bars in, the host opens the master's page and calls its startLearn over the page's
# bridge; the song loops while Learn runs, and plays ten bars after it.
session true "{ \"path\": \"$(home_path "$master")\", \"loadPreset\": \"reference.state\", \"saveState\": \"matched.state\" }" \
  matched.wav '"learn": { "at": 4, "then": 20, "timeout": 240 }, "report": "report-match.json"' > session-match.json
echo "main-job: Learn is started from the master's page with the reference in the master's state; the plug-ins' timers tick on the rendered audio, so it takes less than the two minutes of music"
"$host" session-match.json
/usr/bin/python3 - "$rate" <<'PY'
import json, sys
learn = json.load(open("report-match.json"))["learn"]
rate = int(sys.argv[1])
print("main-job: Learn finished after %.1f s of music: %s" % (
    (learn["finishSample"] - learn["startSample"]) / rate,
    "corrections on" if learn["status"].get("correctionsActive") else "corrections OFF"))
PY
echo "main-job: matched mix written to $out/matched.wav"
/usr/bin/python3 -c 'import sys, numpy, soundfile
x = soundfile.read(sys.argv[1], dtype="float32")[0]
print("  samples over 0 dBFS in the matched mix: %d" % int((numpy.abs(x) > 1.0).sum()))' matched.wav
distance="$scripts/spectrum_distance.py"
before=$(/usr/bin/python3 "$distance" reference/mix.wav mix.wav --end 16)
after=$(/usr/bin/python3 "$distance" reference/mix.wav matched.wav --start -16)
echo "  before: $before"
echo "  after:  $after"
# The job fails when the match did not bring the mix closer to the reference.
if ! awk -v b="${before%% *}" -v a="${after%% *}" 'BEGIN { exit !(a < b) }'; then
  echo "main-job: the matched mix is not closer to the reference than the mix (${after%% *} dB vs ${before%% *} dB)" >&2
  exit 1
fi
