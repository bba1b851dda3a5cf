// Headless Chromium (Debian's) driven by playwright-core.

import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

import { HANG_MS } from "./hang.mjs";

export { HANG_MS };

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.TQ_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Tests run as root in CI, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    timeout: HANG_MS,
  });
  // Playwright gives a page 30 s to load and each action 30 s; a browser starved of CPU takes
  // longer (on two busy cores a page's first load ran past it). Every page and context made
  // here waits as long as a test waits for any state.
  const newPage = browser.newPage.bind(browser);
  const newContext = browser.newContext.bind(browser);
  browser.newPage = async (...options) => {
    const page = await newPage(...options);
    page.setDefaultTimeout(HANG_MS);
    return page;
  };
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(HANG_MS);
    return context;
  };
  return browser;
}

/** Polls `fn` (async) until it returns a truthy value; throws with `what` after `ms`, a hang
    guard. */
export async function eventually(fn, what, ms = HANG_MS) {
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

/** Serves the page files of `root` on a loopback port, as the plug-in's bridge would, for
    pages tested against a stand-in plug-in; the modules the build generates come from
    TQ_PAGE_GENERATED. Answers { base, close }. */
export async function servePageFiles(root) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  const roots = [root, process.env.TQ_PAGE_GENERATED].filter(Boolean);
  const read = async (name) => {
    for (const dir of roots) {
      const file = path.join(dir, path.normalize(name));
      if (!file.startsWith(dir)) throw new Error("outside");
      try {
        return await readFile(file);
      } catch {}
    }
    throw new Error("missing");
  };
  const server = http.createServer(async (req, res) => {
    try {
      const file = decodeURIComponent(new URL(req.url, "http://x").pathname);
      const body = await read(file);
      res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

/** A page at `url` + "OFL.txt" (a plain file of the page's own origin) with the bridge module
    loaded as `window.bridge` and its event stream open. */
export async function openBridge(browser, url) {
  const page = await browser.newPage();
  await page.goto(url + "OFL.txt");
  await page.evaluate(async (base) => {
    window.bridge = await import(base + "juce/index.js");
    await window.__JUCE__.backend.ready;
  }, url);
  return page;
}

/** Calls the native function `name` through the bridge of a page made by openBridge. */
export const callNative = (page, name, ...args) =>
  page.evaluate(([n, a]) => window.bridge.getNativeFunction(n)(...a), [name, args]);
