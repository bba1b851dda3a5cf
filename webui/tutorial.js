// The first-run tour of the master page.
export {};
