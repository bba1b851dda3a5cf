// How long a test waits for a state before it calls it a hang. A busy machine (every core
// taken, as a DAW under load takes them) makes a step take many times longer than it does
// alone; only a hang comes near this. Tests wait for states, never for fixed times.
export const HANG_MS = 300000;
