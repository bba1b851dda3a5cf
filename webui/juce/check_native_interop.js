// Sets up the page's link to its plug-in when nothing else has: `window.__JUCE__.backend`
// speaks to the plug-in's loopback bridge, which served this page from
// http://127.0.0.1:PORT/TOKEN/.
//
// Calls go out one at a time, in the order they were made, each with the next sequence
// number; the plug-in answers at once or says "pending" and answers later on the event
// stream. Events (late answers, slider changes) arrive on one EventSource that resumes
// where it left off after a reconnect. The stream names this page, so the plug-in ends the
// page's older stream (one a reload or a lost connection left behind) when it reconnects.
//
// What the page would poll it watches instead: the plug-in runs the function at the page's
// period and the stream carries an answer only when it changed, so a page that shows a still
// state costs no request at all. Each answer says up to which call number every call had
// answered when it was taken (`after`), so the page can tell one taken before its own edit.

const base = (() => {
  const token = window.location.pathname.split("/")[1] || "";
  return `${window.location.origin}/${token}/`;
})();

class Listeners {
  constructor() { this.byType = new Map(); }
  add(type, fn) {
    if (!this.byType.has(type)) this.byType.set(type, new Set());
    this.byType.get(type).add(fn);
    return () => this.byType.get(type).delete(fn);
  }
  emit(type, data) {
    for (const fn of this.byType.get(type) ?? []) {
      try { fn(data); } catch (e) { console.error(e); }
    }
  }
}

class Backend {
  constructor() {
    this.listeners = new Listeners();
    this.queue = [];          // calls not yet sent: {name, args, resolve, reject}
    this.sending = false;
    this.pending = new Map(); // seq -> {call, accepted, early} of calls sent or answered "pending"
    this.nextSeq = null;
    this.sliders = new Map(); // name -> the newest slider event with its properties
    this.pageId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
    this.sliderQueues = new Map();
    this.watchers = new Map(); // name -> {everyMs, listener}
    this.settledSeq = 0;       // the number of the call answered last
    this.ready = this.connect();
  }

  async connect() {
    this.connected = false;
    const session = await (await fetch(base + "session", { cache: "no-store" })).json();
    this.nextSeq = session.nextSeq;
    await new Promise((resolve) => {
      this.events = new EventSource(`${base}events?last=${session.lastEventId}&page=${this.pageId}`);
      this.events.onopen = () => resolve();
      this.events.onerror = () => this.listeners.emit("__connection", { open: false });
      this.events.addEventListener("result", (e) => {
        const { seq, result } = JSON.parse(e.data);
        const waiting = this.pending.get(seq);
        if (!waiting) return;
        if (waiting.accepted) {
          this.pending.delete(seq);
          this.settledSeq = seq;
          waiting.call.resolve(result);
        } else {
          // Until the plug-in has taken the number for this call, the answer may be that of
          // another client's call under the same number: it counts once ours is accepted.
          waiting.early = { result };
        }
      });
      this.events.addEventListener("slider", (e) => {
        // Kept per slider, so a slider state made after the stream opened starts current.
        const data = JSON.parse(e.data);
        const known = this.sliders.get(data.name) ?? {};
        this.sliders.set(data.name, { ...known, ...data, properties: data.properties ?? known.properties });
        this.listeners.emit("slider", data);
      });
      this.events.addEventListener("lost", (e) => this.listeners.emit("lost", JSON.parse(e.data)));
      this.events.addEventListener("watch", (e) => {
        const { name, after, result } = JSON.parse(e.data);
        const w = this.watchers.get(name);
        if (!w) return;
        try { w.listener(result, after); } catch (err) { console.error(err); }
      });
    });
    this.connected = true;
    for (const name of this.watchers.keys()) this.postWatch(name, false);
  }

  call(name, args) {
    return new Promise((resolve, reject) => {
      this.queue.push({ name, args, resolve, reject });
      this.pump();
    });
  }

  async pump() {
    if (this.sending) return;
    this.sending = true;
    try {
      try {
        await this.ready;
      } catch (e) {
        // The plug-in was not reachable: fail what waits and try afresh with the next call.
        for (const call of this.queue.splice(0)) call.reject(e);
        this.ready = this.connect();
        return;
      }
      while (this.queue.length > 0) {
        const call = this.queue.shift();
        try {
          let seq, response, answer, entry;
          // A refused number ran nothing: after a resync (another client of the same
          // plug-in page took numbers) the call goes once more with the expected one.
          for (let attempt = 0; attempt < 2; attempt++) {
            seq = this.nextSeq++;
            // Waiting before it is sent: a late answer can arrive on the stream before
            // the request's own "pending" does.
            entry = { call, accepted: false, early: null };
            this.pending.set(seq, entry);
            response = await fetch(base + "call", {
              method: "POST",
              headers: { "Content-Type": "application/json" },
              // JSON.stringify turns undefined and non-finite numbers into null (in arrays)
              // or drops them (in objects), so the plug-in never sees either.
              body: JSON.stringify({ seq, name: call.name, args: call.args }),
            });
            answer = await response.json();
            if (response.status !== 409 || typeof answer.expected !== "number") break;
            this.pending.delete(seq);
            this.nextSeq = answer.expected;
          }
          if (!response.ok || answer.status !== "pending" || entry.early) this.settledSeq = seq;
          if (!response.ok) {
            this.pending.delete(seq);
            call.reject(new Error(answer.error || `call failed (${response.status})`));
          } else if (answer.status !== "pending") {
            this.pending.delete(seq);
            call.resolve(answer.result);
          } else if (entry.early) {
            this.pending.delete(seq);
            call.resolve(entry.early.result);
          } else {
            entry.accepted = true;
          }
        } catch (e) {
          for (const [seq, waiting] of this.pending) if (waiting.call === call) this.pending.delete(seq);
          call.reject(e);
        }
      }
    } finally {
      this.sending = false;
    }
  }

  // Slider events: one POST at a time per slider, and of several value changes waiting
  // only the newest goes, so a fast drag never queues up behind itself.
  sendSliderEvent(name, kind, value) {
    let q = this.sliderQueues.get(name);
    if (!q) this.sliderQueues.set(name, (q = { items: [], busy: false }));
    const last = q.items[q.items.length - 1];
    if (kind === "value" && last && last.kind === "value") last.value = value;
    else q.items.push({ kind, value });
    this.drainSlider(name, q);
  }

  async drainSlider(name, q) {
    if (q.busy) return;
    q.busy = true;
    try {
      await this.ready;
      while (q.items.length > 0) {
        const { kind, value } = q.items.shift();
        try {
          await fetch(base + "slider", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ name, kind, value }),
          });
        } catch (e) {
          console.error(e);
        }
      }
    } finally {
      q.busy = false;
    }
  }

  // One listener per name, called with (result, after). The plug-in keeps the watch for the
  // page's life; a reconnected stream brings every newest answer again.
  watch(name, everyMs, listener) {
    this.watchers.set(name, { everyMs, listener });
    if (this.connected) this.postWatch(name, false); // else the connection posts it
  }

  // The answer now, on the stream in order with the watch's others, even when unchanged.
  // Before the stream is open there is nothing to refresh: the first answer comes with it.
  refresh(name) { if (this.connected) this.postWatch(name, true); }

  async postWatch(name, now) {
    const w = this.watchers.get(name);
    if (!w) return;
    try {
      await fetch(base + "watch", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name, everyMs: w.everyMs, now }),
      });
    } catch (e) {
      console.error(e);
    }
  }

  addEventListener(type, fn) { return this.listeners.add(type, fn); }

  sliderState(name) { return this.sliders.get(name); }
}

if (typeof window.__JUCE__ === "undefined" || typeof window.__JUCE__.backend === "undefined") {
  window.__JUCE__ = { ...(window.__JUCE__ ?? {}), backend: new Backend(), initialisationData: {} };
}
