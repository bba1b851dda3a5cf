// The loopback bridge as a page sees it: headless Chromium against plug-ins playing in the
// session host. The pages are opened at a plain file of the page set, and the bridge module
// is imported into it, so only the test's own calls go over the bridge.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { eventually, launchBrowser, openBridge, HANG_MS } from "./support/browser.mjs";
import { startSession } from "./support/session.mjs";

let session, browser;

before(async () => {
  session = await startSession({ tracks: [{ name: "Bass", freq: 55 }, { name: "Keys", freq: 440 }], master: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await session?.stop();
});

describe("calls", () => {
  test("are answered in the order they were made", async () => {
    const page = await openBridge(browser, session.page("receiver", "Bass"));
    const values = [3, 5, 0, 7, 2, -1, 6, 4, 1, 3];
    const { answers, order, status } = await page.evaluate(async (values) => {
      const set = window.bridge.getNativeFunction("setReceiverStem");
      const order = [];
      const answers = await Promise.all(values.map((v, i) => set(v).then((a) => (order.push(i), a))));
      const status = await window.bridge.getNativeFunction("getReceiverStatus")();
      return { answers, order, status };
    }, values);
    assert.deepEqual(answers, values);
    assert.deepEqual(order, values.map((_, i) => i));
    assert.equal(status.assignedStem, 3);
    assert.equal(status.trackName, "Bass");
    await eventually(() => session.slot("Bass")?.assignedStem === 3, "the slot takes the last assignment");
    await page.close();
  });

  test("answered late arrive as events, in call order with the direct ones", async () => {
    const { url } = await session.command({ cmd: "open", kind: "receiver", track: "Keys", late: true });
    const page = await openBridge(browser, url);
    // The module's call waits under the number the raw call then takes, and reaches the
    // plug-in only after that call's late answer is on the stream: the module must not take
    // that answer for its own (it did, and answered setReceiverStem with the raw call's
    // status).
    let letGo, seen;
    const held = new Promise((r) => (letGo = r));
    const sent = new Promise((r) => (seen = r));
    await page.route("**/call", async (route) => {
      if (route.request().postDataJSON()?.name === "setReceiverStem") {
        seen();
        await held;
      }
      await route.continue();
    });
    // What the wire says: the call is "pending", and its result comes on the stream. The
    // stream replays from the session's last event, so it misses nothing while it connects.
    await page.evaluate(async (base) => {
      const session = await (await fetch(base + "session")).json();
      const stream = new EventSource(base + "events?last=" + session.lastEventId);
      const event = new Promise((resolve) => stream.addEventListener("result", (e) => resolve(JSON.parse(e.data))));
      // Through the module, whose numbers carry on after the raw call's once the plug-in
      // has refused the one it had.
      window.late = { session, stream, event, viaModule: window.bridge.getNativeFunction("setReceiverStem")(5) };
    }, url);
    await sent;
    const result = await page.evaluate(async (base) => {
      const { session, event } = window.late;
      const raw = await fetch(base + "call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ seq: session.nextSeq, name: "getReceiverStatus", args: [] }),
      });
      return { answer: await raw.json(), late: await event, seq: session.nextSeq };
    }, url);
    letGo();
    result.viaModule = await page.evaluate(async () => {
      const value = await window.late.viaModule;
      window.late.stream.close();
      return value;
    });
    assert.equal(result.answer.status, "pending");
    assert.equal(result.late.seq, result.seq);
    assert.equal(result.late.result.trackName, "Keys");
    assert.equal(result.viaModule, 5);
    await page.close();
    await session.command({ cmd: "open", kind: "receiver", track: "Keys" });
  });
});

describe("sliders", () => {
  test("follow host automation, and move the parameter", async () => {
    const page = await openBridge(browser, session.page("master"));
    await page.evaluate(() => {
      window.amountEq = window.bridge.getSliderState("amountEq");
      window.seen = [];
      window.amountEq.valueChangedEvent.addListener(() => window.seen.push(window.amountEq.getNormalisedValue()));
    });
    // The relay sends its state once the page's stream opens.
    await eventually(() => page.evaluate(() => window.amountEq.properties.parameterIndex >= 0), "slider properties");

    await session.command({ cmd: "set", channel: "mix", key: "amountEq", value: 0.7 });
    await eventually(
      () => page.evaluate(() => Math.abs(window.amountEq.getNormalisedValue() - 0.7) < 1e-3),
      "host automation reaches the page slider",
    );

    await page.evaluate(() => {
      window.amountEq.sliderDragStarted();
      window.amountEq.setNormalisedValue(0.4);
      window.amountEq.setNormalisedValue(0.25);
      window.amountEq.sliderDragEnded();
    });
    await eventually(async () => {
      const { value } = await session.command({ cmd: "get", channel: "mix", key: "amountEq" });
      return Math.abs(value - 0.25) < 1e-3;
    }, "the page slider moves the host parameter");
    await page.close();
  });

  test("a reconnect loses no event and gets the slider state again", async () => {
    const url = session.page("master");
    const page = await openBridge(browser, url);
    // The sliders' resend for the page's own stream lands first: the balance slider's state,
    // properties and all, has reached the page.
    await eventually(() => page.evaluate(() => !!window.__JUCE__.backend.sliderState("amountBalance")?.properties), "the sliders' resend");
    const lastEventId = () =>
      page.evaluate(async (base) => (await (await fetch(base + "session")).json()).lastEventId, url);
    const lastId = await lastEventId();
    // While no stream is open, the host moves the parameter three times, each once the last
    // is published: the plug-in hands a parameter's changes to the page on its message
    // thread, which keeps only the newest of those it has not handed on yet.
    let published = lastId;
    for (const value of [0.1, 0.2, 0.3]) {
      await session.command({ cmd: "set", channel: "mix", key: "amountBalance", value });
      published = await eventually(async () => {
        const id = await lastEventId();
        return id > published && id;
      }, `the page's event for ${value}`);
    }
    const events = await page.evaluate(
      async ({ base, lastId }) => {
        const stream = new EventSource(base + "events?last=" + lastId);
        const got = [];
        await new Promise((resolve) => {
          stream.addEventListener("slider", (e) => {
            got.push({ id: Number(e.lastEventId), ...JSON.parse(e.data) });
            if (got.some((x) => x.properties && x.name === "amountBalance")) resolve();
          });
        });
        stream.close();
        return got;
      },
      { base: url, lastId },
    );
    const balance = events.filter((e) => e.name === "amountBalance");
    const missed = balance.filter((e) => !e.properties).map((e) => Math.round(e.value * 10) / 10);
    assert.deepEqual(missed, [0.1, 0.2, 0.3]);
    const ids = events.map((e) => e.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    assert.equal(ids[0], lastId + 1);
    await page.close();
  });
});

describe("watches", () => {
  test("bring an answer only when it changed, each taken after the calls answered before it", async () => {
    const page = await openBridge(browser, session.page("receiver", "Bass"));
    const { seen, number, target } = await page.evaluate(async (hangMs) => {
      const seen = [];
      window.bridge.watchNativeFunction("getReceiverStatus", 50, (status, after) =>
        seen.push({ stem: status.assignedStem, after, text: JSON.stringify(status) }));
      const until = async (ok) => {
        for (const end = Date.now() + hangMs; !ok() && Date.now() < end;) await new Promise((r) => setTimeout(r, 25));
      };
      await until(() => seen.length > 0);
      const target = seen[0].stem === 2 ? 5 : 2;
      await window.bridge.getNativeFunction("setReceiverStem")(target);
      const number = window.bridge.lastAnsweredCall();
      await until(() => seen.some((s) => s.stem === target));
      return { seen, number, target };
    }, HANG_MS);
    const changed = seen.findIndex((s) => s.stem === target);
    assert.ok(changed > 0, `the assignment was watched: ${JSON.stringify(seen.map((s) => s.stem))}`);
    assert.ok(number > 0);
    assert.ok(seen[changed].after >= number, `taken after call ${number}, says ${seen[changed].after}`);
    for (let i = 1; i < seen.length; i++) assert.notEqual(seen[i].text, seen[i - 1].text, `answer ${i} repeats`);
    await page.close();
  });
});

describe("teardown", () => {
  test("closing the page while calls wait neither hangs nor stops the plug-in", async () => {
    const url = session.page("receiver", "Bass");
    const page = await openBridge(browser, url);
    await page.evaluate((hangMs) => {
      const status = window.bridge.getNativeFunction("getReceiverStatus");
      window.outcomes = { ok: 0, failed: 0 };
      // Calls until they fail, which the close makes them do, however fast they are.
      window.running = (async () => {
        for (const end = Date.now() + hangMs; Date.now() < end;) {
          try {
            // A call that never answers counts as failed, so the loop itself never hangs.
            await Promise.race([status(), new Promise((_, no) => setTimeout(() => no(new Error("hung")), hangMs / 10))]);
            window.outcomes.ok++;
          } catch {
            window.outcomes.failed++;
            if (window.outcomes.failed > 2) break;
          }
        }
      })();
    }, HANG_MS);
    await eventually(() => page.evaluate(() => window.outcomes.ok > 5), "calls flow");
    // A close that waited for the calls (or for the message thread it runs on) would take
    // minutes or for ever: far past this guard, which no busy machine comes near.
    const started = Date.now();
    const closed = await session.command({ cmd: "close", kind: "receiver", track: "Bass" });
    assert.equal(closed.closed, true);
    assert.ok(Date.now() - started < 30000, "closing took too long");
    await page.evaluate(() => window.running);
    const outcomes = await page.evaluate(() => window.outcomes);
    assert.ok(outcomes.failed > 0, "calls after the close must fail");
    // The plug-in lives on, and a new page works.
    const { url: again } = await session.command({ cmd: "open", kind: "receiver", track: "Bass" });
    assert.notEqual(again, url);
    const page2 = await openBridge(browser, again);
    const status = await page2.evaluate(() => window.bridge.getNativeFunction("getReceiverStatus")());
    assert.equal(status.trackName, "Bass");
    await page.close();
    await page2.close();
  });
});
