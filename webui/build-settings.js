// Addresses chosen when the suite is built (the TQ_MAKER_SITE and TQ_SUPPORT_EMAIL settings of
// the build write this file's copy among the page files). Empty leaves the maker's name as
// plain text and shows no support address.
export const MAKER_SITE = "";
export const SUPPORT_EMAIL = "";
