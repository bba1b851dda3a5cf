// Sends the latest value at most once per period while something is being dragged, and once
// more when the drag ends, so the plug-in follows a handle without a call per pointer move.

export class PushThrottle {
  constructor(periodMs, send, { now = () => performance.now(), timers = globalThis } = {}) {
    this.period = periodMs;
    this.send = send;
    this.now = now;
    this.timers = timers;
    this.last = -Infinity;
    this.timer = null;
  }

  // A new value is waiting: send now, or when the period since the last send is over.
  poke() {
    if (this.timer) return;
    const wait = this.last + this.period - this.now();
    if (wait <= 0) this.fire();
    else this.timer = this.timers.setTimeout(() => this.fire(), wait);
  }

  // The drag ended: send the final value at once.
  flush() {
    this.fire();
  }

  fire() {
    if (this.timer) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.last = this.now();
    this.send();
  }
}
