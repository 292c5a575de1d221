// Serves the built page as the desktop program does (its asset lookup, its
// content security policy with the module's hash, nosniff) and starts Debian's
// Chromium through playwright-core. The browser tests and the benchmark share it.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { readDist } from "./dist.mjs";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const CONTENT_TYPES = { html: "text/html", js: "text/javascript", css: "text/css" };

export const dist = readDist(here("../dist"));
export const policy = readFileSync(here("../../content-security-policy"), "utf8")
  .trim()
  .replace("{script_hashes}", dist.scriptHash);

/** The desktop program's asset lookup: the first of path, path.html, path/index.html, index.html. */
export function lookup(requestPath) {
  let path = requestPath.endsWith("/") ? requestPath.slice(0, -1) : requestPath;
  path = path === "" ? "index.html" : path.replace(/^\//, "");
  return [path, `${path}.html`, `${path}/index.html`, "index.html"].find((p) => p in dist.files) ?? null;
}

/** Serves dist/ on a loopback port; resolves to { origin, close }. */
export async function serveDist() {
  const server = createServer((req, res) => {
    const path = lookup(new URL(req.url, "http://x").pathname);
    if (!path) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.slice(path.lastIndexOf(".") + 1);
    res.writeHead(200, {
      "Content-Type": CONTENT_TYPES[ext] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
      "X-Content-Type-Options": "nosniff",
    });
    res.end(dist.files[path]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Debian's Chromium (or $CHROMIUM), headless; never a downloaded browser. */
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
}
