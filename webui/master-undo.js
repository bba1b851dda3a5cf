// Undo and redo of the page's settings as snapshot stacks. Snapshots are plain data compared as
// JSON text; the caller takes and applies them.

export const UNDO_DEPTH = 100;

export class UndoHistory {
  constructor() {
    this.undo = [];
    this.redo = [];
  }

  clear() {
    this.undo = [];
    this.redo = [];
  }

  // Opens a step: the settings as they were before it.
  push(snapshot) {
    this.undo.push(snapshot);
    if (this.undo.length > UNDO_DEPTH) this.undo.shift();
    this.redo = [];
  }

  // Moves one step; returns the snapshot to apply, or null. Snapshots equal to the present
  // settings (a press that changed nothing) are skipped.
  step(present, backwards) {
    const from = backwards ? this.undo : this.redo;
    const to = backwards ? this.redo : this.undo;
    const now = JSON.stringify(present);
    while (from.length) {
      const s = from.pop();
      if (JSON.stringify(s) === now) continue;
      to.push(present);
      return s;
    }
    return null;
  }

  get canUndo() { return this.undo.length > 0; }
  get canRedo() { return this.redo.length > 0; }
}

// Groups changes into steps: the first change of a step pushes the pending snapshot, every change
// restarts a quiet timer, and the step closes once quiet and the pointer is up.
export class StepTracker {
  constructor(history, takeSnapshot, { quietMs = 400, timers = globalThis } = {}) {
    this.history = history;
    this.take = takeSnapshot;
    this.quietMs = quietMs;
    this.timers = timers;
    this.pending = null;
    this.open = false;
    this.held = false;
    this.applying = false;
    this.timer = null;
  }

  note() {
    if (!this.open && !this.applying) this.pending = this.take();
  }

  press() { this.note(); this.held = true; }

  release() { this.held = false; this.close(); }

  change() {
    if (this.applying) return;
    if (!this.open) {
      this.history.push(this.pending ?? this.take());
      this.pending = null;
      this.open = true;
    }
    this.restart();
  }

  restart() {
    if (this.timer) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (this.held) this.restart();
      else this.close();
    }, this.quietMs);
  }

  close() {
    if (this.timer) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.open = false;
  }
}
