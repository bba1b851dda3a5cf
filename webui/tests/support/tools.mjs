// The programs a session's master runs, installed where it looks for them: the built audio
// helper in ~/.local/bin (as the README installs it), and in the data folder's "separator"
// a separator stand-in script, the built decoder and a model file it only checks for.

import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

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
