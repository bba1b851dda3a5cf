// Headless Chromium (Debian's) driven by playwright-core.

import { chromium } from "playwright-core";

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TQ_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Tests run as root in CI, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

/** Polls `fn` (async) until it returns a truthy value; throws with `what` after `ms`. */
export async function eventually(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: never happened (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}
