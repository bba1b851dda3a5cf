// The audio-access repair page of the settings sheet.
export {};
