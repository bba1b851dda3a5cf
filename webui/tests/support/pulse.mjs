// A PulseAudio server of a test's own: a null sink at 48 kHz float stereo as the default
// output, on a socket in the test's folder (works as root, with no sound hardware). The
// returned `env` points a client (the session host, the audio helper it starts) at it.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, openSync } from "node:fs";
import path from "node:path";
import { HANG_MS } from "./hang.mjs";

export async function startPulse(dir) {
  const folder = path.join(dir, "pulse");
  mkdirSync(folder, { recursive: true });
  const socket = path.join(folder, "native");
  const env = {
    PULSE_SERVER: "unix:" + socket,
    PULSE_RUNTIME_PATH: path.join(folder, "run"),
    PULSE_STATE_PATH: path.join(folder, "state"),
    PULSE_COOKIE: path.join(folder, "cookie"),
  };
  const log = openSync(path.join(folder, "server.log"), "w");
  const server = spawn(
    "pulseaudio",
    [
      "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "--use-pid-file=false",
      "--log-target=stderr",
      "--load=module-null-sink sink_name=tqnull rate=48000 format=float32le channels=2 channel_map=front-left,front-right",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
    ],
    { env: { ...process.env, ...env, HOME: folder }, stdio: ["ignore", log, log] },
  );
  let exited = false;
  server.on("exit", () => (exited = true));
  const end = Date.now() + HANG_MS;
  while (Date.now() < end && !exited) {
    const info = spawnSync("pactl", ["info"], { env: { ...process.env, ...env }, encoding: "utf8" });
    if (info.status === 0 && info.stdout.includes("Default Sink: tqnull")) {
      return {
        env,
        /** Plays a WAV file into the null sink until stopped. */
        play: (file) => spawn("paplay", ["--device=tqnull", file], { env: { ...process.env, ...env }, stdio: "ignore" }),
        stop: () => new Promise((resolve) => {
          if (exited) return resolve();
          server.on("exit", resolve);
          server.kill("SIGTERM");
          setTimeout(() => server.kill("SIGKILL"), 5000);
        }),
      };
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  server.kill("SIGKILL");
  throw new Error("pulseaudio did not come up (see " + path.join(folder, "server.log") + ")");
}
