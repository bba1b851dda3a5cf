// An animated word mark; neither page loads it.
export {};
