// What `npm run build` must produce: exactly dist/index.html and one module
// and one stylesheet under dist/assets, named index-<8-character hash>.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";

// The plain sizes of the bundle the program was first built with, the style
// sheet's raised by 79 bytes for the keyboard focus ring of the toggles and the
// one-line texts of the server rows, and by 40 more for the server list that
// does not follow its rows while they change and the status lines cut at the
// window's edge. The style sheet stays under 8 KiB.
export const LIMITS = { js: 208154, css: 8000 };

function listFiles(dir, root = dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(join(dir, e.name), root) : [relative(root, join(dir, e.name))],
  );
}

/** Reads dist/ and checks its shape; throws an Error that says what is wrong. */
export function readDist(distDir) {
  let files;
  try {
    files = listFiles(distDir).sort();
  } catch (e) {
    throw new Error(`${distDir} cannot be read (run npm run build first): ${e.message}`);
  }
  const js = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(f));
  const css = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(f));
  if (files.length !== 3 || !files.includes("index.html") || js.length !== 1 || css.length !== 1) {
    throw new Error(
      `dist must hold exactly index.html, assets/index-<hash>.js and assets/index-<hash>.css; it holds: ${files.join(", ")}`,
    );
  }
  const bytes = Object.fromEntries(files.map((f) => [f, readFileSync(join(distDir, f))]));
  const html = bytes["index.html"].toString("utf8");
  for (const asset of [js[0], css[0]]) {
    if (!html.includes(`"/${asset}"`)) throw new Error(`index.html does not name /${asset}`);
  }
  const jsBytes = bytes[js[0]];
  return {
    files: bytes,
    jsPath: js[0],
    cssPath: css[0],
    jsSize: jsBytes.length,
    cssSize: bytes[css[0]].length,
    scriptHash: `'sha256-${createHash("sha256").update(jsBytes).digest("base64")}'`,
  };
}
