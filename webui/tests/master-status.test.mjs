// The master's status object and meter poll over the bridge, against the master and two
// receivers running in the session host: what the page polls matches the shared block.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, eventually, openBridge, callNative, HANG_MS } from "./support/browser.mjs";
import { startSession } from "./support/session.mjs";

let session, browser, page;

before(async () => {
  session = await startSession({
    tracks: [
      { name: "Bass", freq: 55 },
      { name: "Lead Vox", freq: 440, pulse: true },
    ],
    master: true,
  });
  browser = await launchBrowser();
  page = await openBridge(browser, session.page("master"));
});
after(async () => {
  await browser?.close();
  await session?.stop();
});

const call = (name, ...args) => callNative(page, name, ...args);

test("getStatus and getMeters show the live receivers as the block holds them", { timeout: 2 * HANG_MS }, async () => {
  await eventually(() => session.slot("Bass") && session.slot("Lead Vox"), "both receivers live");
  const bass = session.slot("Bass");
  const vox = session.slot("Lead Vox");

  let status;
  await eventually(async () => {
    status = await call("getStatus");
    return status.receivers.length === 2;
  }, "both receivers in the status");
  assert.equal(status.setup.problem, "");
  assert.equal(status.panels.length, 7);
  assert.equal(status.stems.length, 7);
  for (const [slot, name] of [[bass, "Bass"], [vox, "Lead Vox"]]) {
    const entry = status.receivers.find((r) => r.slotIndex === slot.index);
    assert.ok(entry, `${name} is listed at its slot`);
    assert.equal(entry.name, name);
    assert.equal(entry.resolvedStem, slot.resolvedStem);
    assert.equal(entry.override, slot.assignedStem);
    const panel = status.panels[slot.resolvedStem];
    assert.ok(panel.memberSlots.includes(slot.index), `${name} is a member of its group's panel`);
    assert.ok(panel.memberNames.includes(name));
    assert.equal(panel.hasReceiver, true);
  }

  // The meters: one entry per live slot, the receivers' output levels of a playing mix.
  await eventually(async () => {
    const meters = await call("getMeters");
    return (
      meters.length === 2 &&
      meters.every((m) => [bass.index, vox.index].includes(m.slotIndex) && m.meterDb > -60 && m.meterDb <= 0)
    );
  }, "both meters show the playing tracks");
});
