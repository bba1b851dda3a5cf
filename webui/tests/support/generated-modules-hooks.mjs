// The resolve hook of generated-modules.mjs: a relative import that finds no file beside
// its importer is looked up among the generated page modules.

import { existsSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (e) {
    const dir = process.env.TQ_PAGE_GENERATED;
    if (e?.code !== "ERR_MODULE_NOT_FOUND" || !dir || !specifier.startsWith("./")) throw e;
    const file = path.join(dir, path.basename(specifier));
    if (!existsSync(file)) throw e;
    return next(pathToFileURL(file).href, context);
  }
}
