// The programs a session's master runs, installed where it looks for them: the built audio
// helper in ~/.local/bin (as the README installs it), and in the data folder's "separator"
// a separator stand-in script, the built decoder and a model file it only checks for.

import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

/** A separator stand-in that a test can hold running (its own comment says how). */
export const HOLDABLE_SEPARATOR = `#!/bin/sh
# MODEL INPUT OUTDIR/ THREADS: every stem is the excerpt itself. While "slow" exists
# beside it, it waits first, so a test can hold an import running.
while [ -e "$(dirname "$0")/slow" ]; do sleep 0.1; done
echo "[THREAD 0] ( 50.000%) separating"
mkdir -p "$3" || exit 1
for t in target_0_drums target_1_bass target_2_other target_3_vocals; do cp "$2" "$3/$t.wav" || exit 1; done
echo "[THREAD 0] (100.000%) done"
`;

/** `dir` is the session's folder (its data folder is dir/data); returns the HOME to use. */
export function installTools(dir, { helper, decoder, separatorScript }) {
  const home = path.join(dir, "home");
  const bin = path.join(home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  copyFileSync(helper, path.join(bin, "brontiva-audio-helper"));
  chmodSync(path.join(bin, "brontiva-audio-helper"), 0o755);
  const separator = path.join(dir, "data", "Tonequill", "separator");
  mkdirSync(separator, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(separator, "tonequill-separator"), separatorScript, { mode: 0o755 });
  copyFileSync(decoder, path.join(separator, "tonequill-decode"));
  chmodSync(path.join(separator, "tonequill-decode"), 0o755);
  writeFileSync(path.join(separator, "tq-model-ht-4s-f16.bin"), "stub");
  return home;
}

/** The pid of the audio helper running for the session in `dir` (its lock file); 0 when none. */
export function helperPid(dir) {
  try {
    return Number(readFileSync(path.join(dir, "data", "Brontiva Plugins", "audio-helper.lock"), "utf8").trim()) || 0;
  } catch {
    return 0;
  }
}

/** Stops a session whose master ran the audio helper on `pulse`, then the helper and the
    server. The helper would quit by itself once the master has gone; it is stopped here so
    that nothing of the test outlives it, and before the session's folder is removed: a
    helper that finds its block file gone makes it again, and the folder then never empties.
    The server goes even when the session's folder could not be removed: a live server would
    keep the test's process from ever ending. */
export async function stopWithHelper(session, pulse, dir) {
  let pid = dir ? helperPid(dir) : 0;
  const stopHelper = async () => {
    pid = helperPid(dir) || pid;
    if (pid > 0) await endProcess(pid);
    pid = 0;
  };
  try {
    await session?.stop(stopHelper);
  } finally {
    if (pid > 0) await endProcess(pid);
    await pulse?.stop();
  }
}

/** Sends SIGTERM to `pid` and waits until it has ended (a zombie counts), SIGKILL after 20 s. */
async function endProcess(pid) {
  const gone = () => {
    try {
      return /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
    } catch {
      return true;
    }
  };
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  for (let waited = 0; !gone(); waited += 50) {
    if (waited === 20000) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    if (waited > 30000) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}
