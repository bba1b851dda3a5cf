// Load on the master page's bridge, run by hand:
//
//   TQ_HOST=build/release/host/tonequill-host TQ_RECEIVER=…/TonequillReceiver.so \
//   TQ_MASTER=…/TonequillMaster.so node bench/page_bridge_load.mjs [callers] [seconds]
//
// A session with two receivers and the master plays in real time. `callers` clients (50)
// call getStatus, the page's own poll, as fast as the bridge answers for `seconds` (30), each
// as a page does: the next call number, and on a refused number the one the bridge expects.
// With "queued" as the third argument the callers share one page's queue instead, as the
// page module sends calls: one at a time, in order, so no number is ever refused.
// Meanwhile the mix bus is recorded: the audio keeps time when the take of N seconds is
// complete about N seconds after it started. Prints calls per second, the p50 and p99 of a
// call's time (refusals and retries included) and the take's time against its length.
// Then the host's memory and threads: idle, after 20 calls with 4 MB bodies, 10 s later.

import { execSync } from "node:child_process";
import http from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { startSession } from "../webui/tests/support/session.mjs";

const callers = Number(process.argv[2] ?? 50);
const seconds = Number(process.argv[3] ?? 30);
const queued = process.argv[4] === "queued";

function post(target, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(
      {
        host: "127.0.0.1",
        port: target.port,
        path: target.base + "call",
        method: "POST",
        agent: false,
        headers: { Origin: target.origin, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : {} }));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

async function caller(target, end, shared, latencies, counts) {
  while (Date.now() < end) {
    const started = process.hrtime.bigint();
    let answer;
    for (;;) {
      answer = await post(target, { seq: shared.next, name: "getStatus", args: [] });
      if (answer.status !== 409) break;
      counts.refused++;
      shared.next = Math.max(shared.next, answer.body.expected);
    }
    if (answer.status === 200) {
      shared.next = Math.max(shared.next, answer.body.seq + 1);
      latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    } else counts.failed++;
  }
}

/** The host's resident memory (MB) and threads. */
function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"))[1]);
  return `${(field("VmRSS") / 1024).toFixed(0)} MB, ${field("Threads")} threads`;
}

/** The page module's way: every call waits for the one before it. */
async function queuedCaller(target, end, shared, latencies, counts) {
  while (Date.now() < end) {
    const started = process.hrtime.bigint();
    const answer = await (shared.tail = shared.tail.then(async () => {
      const a = await post(target, { seq: shared.next, name: "getStatus", args: [] });
      if (a.status === 200) shared.next = a.body.seq + 1;
      return a;
    }));
    if (answer.status === 200) latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    else counts.failed++;
  }
}

const session = await startSession({ tracks: [{ name: "Bass", freq: 55 }, { name: "Keys", freq: 440 }], master: true });
const dir = mkdtempSync(path.join(tmpdir(), "tq-bridge-load-"));
try {
  const url = new URL(session.page("master"));
  const target = { port: Number(url.port), base: url.pathname, origin: url.origin };
  const where = await (await fetch(url.href + "session")).json();
  const shared = { next: where.nextSeq, tail: Promise.resolve() };
  const latencies = [];
  const counts = { refused: 0, failed: 0 };

  const takeSeconds = Math.max(5, seconds - 5);
  const takeStarted = Date.now();
  const take = session.take(takeSeconds, path.join(dir, "take.wav")).then(() => (Date.now() - takeStarted) / 1000);
  const start = Date.now();
  const end = start + seconds * 1000;
  await Promise.all(Array.from({ length: callers }, () => (queued ? queuedCaller : caller)(target, end, shared, latencies, counts)));
  const elapsed = (Date.now() - start) / 1000;
  const tookForTake = await take;

  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(`${callers} ${queued ? "queued " : ""}callers, ${elapsed.toFixed(1)} s: ${latencies.length} calls, ` +
              `${(latencies.length / elapsed).toFixed(0)} calls/s, p50 ${at(0.5).toFixed(1)} ms, ` +
              `p99 ${at(0.99).toFixed(1)} ms (${counts.refused} refused numbers retried, ${counts.failed} failed)`);
  console.log(`audio: a take of ${takeSeconds} s was complete after ${tookForTake.toFixed(2)} s`);

  const host = execSync(`pgrep -P ${process.pid}`).toString().trim().split("\n")[0];
  console.log(`host after the load: ${usage(host)}`);
  const big = "A".repeat(4 * 1000 * 1000);
  for (let i = 0; i < 20; i++) {
    const where = await (await fetch(url.href + "session")).json();
    await post(target, { seq: where.nextSeq, name: "getStatus", args: [big] });
  }
  console.log(`host after 20 calls with 4 MB bodies: ${usage(host)}`);
  await new Promise((r) => setTimeout(r, 10000));
  console.log(`host 10 s later: ${usage(host)}`);
} finally {
  await session.stop();
  rmSync(dir, { recursive: true, force: true });
}
