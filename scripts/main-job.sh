#!/usr/bin/env bash
# The main job: a generated multitrack song played through the installed master plug-in
# on the mix bus of the session host, as a DAW would play it; the mix bus is written to a
# WAV file.
#
#   scripts/main-job.sh BUILD_DIR
#
# A receiver sits on every track and on the drum bus.
#
# Output goes to BUILD_DIR/main-job (the stems, the session file, mix.wav, report.json).
set -euo pipefail

build=${1:?usage: scripts/main-job.sh BUILD_DIR}
build=$(cd "$build" && pwd)
out="$build/main-job"
rate=48000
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
s() { sox -q -R -n -r "$rate" -c 2 -b 32 -e floating-point "$@"; }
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
sox -q -n -r "$rate" -c 2 -b 32 -e floating-point rest.wav trim 0 0.5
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
  sox -q -n -r "$rate" -c 1 -b 32 -e floating-point "keys-$1.wav" \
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

cd "$out"
cat > session.json <<EOF
{
  "sampleRate": $rate,
  "blockSize": 512,
  "realtime": false,
  "tail": 1.0,
  "buses": [ { "name": "Drum bus", "output": "mix", "plugins": [ { "path": "$receiver" } ] } ],
  "tracks": [
    { "name": "Kick",   "file": "stems/kick.wav",   "output": "Drum bus", "plugins": [ { "path": "$receiver" } ] },
    { "name": "Snare",  "file": "stems/snare.wav",  "output": "Drum bus", "plugins": [ { "path": "$receiver" } ] },
    { "name": "Hats",   "file": "stems/hats.wav",   "output": "Drum bus", "plugins": [ { "path": "$receiver" } ] },
    { "name": "Bass",   "file": "stems/bass.wav",   "plugins": [ { "path": "$receiver" } ] },
    { "name": "Keys",   "file": "stems/keys.wav",   "plugins": [ { "path": "$receiver" } ] },
    { "name": "Vocals", "file": "stems/vocals.wav", "plugins": [ { "path": "$receiver" } ] }
  ],
  "mix": {
    "plugins": [ { "path": "$master", "saveState": "master.state" } ],
    "write": "mix.wav"
  },
  "report": "report.json"
}
EOF

"$host" session.json
echo "main-job: played $(ls stems | wc -l) tracks, each through $(basename "$receiver"), and the mix through $(basename "$master") in the session host"
echo "main-job: mix bus written to $out/mix.wav"
sox "$out/mix.wav" -n stat 2>&1 | grep -E 'Length|Maximum amplitude|RMS +amplitude' | sed 's/^/  /'
