// The master's bridge against hostile local clients, in the session host: whatever they do,
// the page's own calls are answered, the page closes, and the host lives on. (How long any of
// it may take is checked where the bridge's deadlines can be set far apart from a busy
// machine's delays: tests/platform/test_PageBridge.cpp.) Also: text goes in and comes out as
// UTF-8.

import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { HANG_MS } from "./support/hang.mjs";
import { startSession } from "./support/session.mjs";

let session;

before(async () => {
  session = await startSession({ tracks: [{ name: "Bass", freq: 55 }], master: true });
});

after(async () => {
  await session?.stop();
});

const targetOf = (url) => {
  const u = new URL(url);
  return { port: Number(u.port), base: u.pathname, origin: u.origin, host: u.host };
};

/** One request with raw bytes for a body; resolves {status, bytes}. */
function request(target, method, what, body = null, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: target.port, path: target.base + what, method, agent: false, headers },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, bytes: Buffer.concat(chunks) }));
      },
    );
    req.on("error", reject);
    req.setTimeout(HANG_MS, () => req.destroy(new Error(`no answer to ${method} ${what}`)));
    req.end(body);
  });
}

/** A call as the page makes it: its number from the session, then the call. */
async function call(target, name, args, rawArgs = null) {
  const where = JSON.parse((await request(target, "GET", "session")).bytes.toString());
  const body = rawArgs
    ? Buffer.concat([Buffer.from(`{"seq":${where.nextSeq},"name":"${name}","args":`), rawArgs, Buffer.from("}")])
    : Buffer.from(JSON.stringify({ seq: where.nextSeq, name, args }));
  return request(target, "POST", "call", body, { Origin: target.origin, "Content-Type": "application/json" });
}

function connect(target) {
  return new Promise((resolve) => {
    const socket = net.connect(target.port, "127.0.0.1", () => resolve(socket));
    socket.on("error", () => {});
  });
}

/** Writes `text` and resolves once the kernel has taken it. */
const send = (socket, text) => new Promise((resolve) => socket.write(text, resolve));

/** Opens `count` connections, each sending what `head` makes of the target; with `trickle`,
    each then sends that byte every second. Resolves to the attack's end. */
async function connections(target, count, head, trickle = null) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const s = await connect(target);
    if (head) await send(s, head(target));
    sockets.push(s);
  }
  const timer = trickle && setInterval(() => sockets.forEach((s) => s.write(trickle)), 1000);
  return () => { clearInterval(timer); sockets.forEach((s) => s.destroy()); };
}

/** A call's head, with the page's token, promising a body of `length` bytes. */
const callHead = (length) => (target) =>
  `POST ${target.base}call HTTP/1.1\r\nHost: ${target.host}\r\nOrigin: ${target.origin}\r\n` +
  `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;

const deepBody = '{"seq":1,"name":"getStatus","args":' + "[".repeat(100000) + "}";

const rows = [
  { what: "100,000 nested arrays, with the token",
    attack: (target) => connections(target, 4, (t) => callHead(deepBody.length)(t) + deepBody) },
  { what: "16 trickling connections",
    attack: (target) => connections(target, 16, (t) => `GET / HTTP/1.1\r\nHost: ${t.host}\r\n`, "X") },
  { what: "4 bodies trickling a byte a second, with the token",
    attack: (target) => connections(target, 4, callHead(1000), "[") },
  { what: "68 heads that promise a body and never send it, with the token",
    attack: (target) => connections(target, 68, callHead(100)) },
  { what: "50 event streams, with the token",
    attack: (target) => connections(target, 50, (t) => `GET ${t.base}events HTTP/1.1\r\nHost: ${t.host}\r\n\r\n`) },
  { what: "200 idle connections",
    async attack(target) {
      const sockets = await Promise.all(Array.from({ length: 200 }, () => connect(target)));
      return () => sockets.forEach((s) => s.destroy());
    },
  },
];

describe("hostile clients", () => {
  for (const row of rows) {
    test(row.what, async () => {
      const { url } = await session.command({ cmd: "open", kind: "master" });
      const target = targetOf(url);
      // Every hostile connection is made, and its bytes handed to the kernel, before the
      // page's calls connect: the bridge meets them first, with no pause to let them land.
      const stop = await row.attack(target);
      try {
        for (let i = 0; i < 3; i++) {
          const answer = await call(target, "getStatus", []);
          assert.equal(answer.status, 200);
        }
        const closed = await session.command({ cmd: "close", kind: "master" });
        assert.equal(closed.closed, true);
      } finally {
        stop();
      }
      // The host lives on: its page opens again and answers.
      const { url: again } = await session.command({ cmd: "open", kind: "master" });
      const answer = await call(targetOf(again), "getStatus", []);
      assert.equal(answer.status, 200);
    });
  }
});

describe("text", () => {
  test("goes in and comes out as UTF-8", async () => {
    const { url } = await session.command({ cmd: "open", kind: "master" });
    const target = targetOf(url);
    const decoder = new TextDecoder("utf-8", { fatal: true });

    // A lone surrogate is kept as U+FFFD, never written back as the bytes ED A0 80.
    assert.equal((await call(target, "setUiState", ["a\ud800b"])).status, 200);
    const back = await call(target, "getUiState", []);
    assert.equal(back.status, 200);
    assert.equal(JSON.parse(decoder.decode(back.bytes)).result, "a\ufffdb");

    // A byte that is no UTF-8 is refused, and the state stays as it was.
    const invalid = await call(target, "setUiState", null, Buffer.from([0x5b, 0x22, 0x61, 0xff, 0x22, 0x5d]));
    assert.equal(invalid.status, 400);
    const still = await call(target, "getUiState", []);
    assert.equal(JSON.parse(decoder.decode(still.bytes)).result, "a\ufffdb");
  });
});
