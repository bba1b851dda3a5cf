// Line icons of the seven groups, 24 x 24, drawn with the current colour.

const svg = (body) =>
  `<svg class="tq-icon" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

export const ICONS = [
  // Kick: a bass drum seen from the front
  svg(`<circle cx="12" cy="12" r="8"/><circle cx="12" cy="12" r="3"/><path d="M6 20l-2 2M18 20l2 2"/>`),
  // Snare
  svg(`<ellipse cx="12" cy="9" rx="8" ry="3"/><path d="M4 9v6c0 1.7 3.6 3 8 3s8-1.3 8-3V9"/><path d="M7 11.5v5M12 12v6M17 11.5v5"/>`),
  // Cymbal on a stand
  svg(`<path d="M3 8c3-2 15-2 18 0"/><path d="M12 6v16M8 22h8"/>`),
  // Bass guitar head
  svg(`<path d="M10 22V10l-2-6h8l-2 6v12"/><circle cx="7" cy="6" r="1"/><circle cx="17" cy="6" r="1"/><circle cx="7" cy="9" r="1"/><circle cx="17" cy="9" r="1"/>`),
  // Keyboard (everything else)
  svg(`<rect x="2" y="7" width="20" height="11" rx="1.5"/><path d="M6 7v7M10 7v7M14 7v7M18 7v7"/>`),
  // Microphone
  svg(`<rect x="9" y="2" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v4M8 22h8"/>`),
  // Drum kit
  svg(`<ellipse cx="7" cy="15" rx="4" ry="4"/><ellipse cx="17" cy="15" rx="4" ry="4"/><path d="M2 6c2-1 6-1 8 0M6 6v5M14 6c2-1 6-1 8 0M18 6v5"/>`),
];
