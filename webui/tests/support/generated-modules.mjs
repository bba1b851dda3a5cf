// Loaded with `node --import` before the tests: page modules the build generates (they live
// in the build tree, named by TQ_PAGE_GENERATED) resolve for the page code the tests import.

import { register } from "node:module";

register("./generated-modules-hooks.mjs", import.meta.url);
