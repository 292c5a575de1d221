// Checks the shape of dist/ and the plain sizes of the two bundle files.
import { fileURLToPath } from "node:url";
import { LIMITS, readDist } from "./dist.mjs";

const distDir = fileURLToPath(new URL("../dist", import.meta.url));
try {
  const dist = readDist(distDir);
  const problems = [];
  for (const [kind, size, path] of [
    ["js", dist.jsSize, dist.jsPath],
    ["css", dist.cssSize, dist.cssPath],
  ]) {
    console.log(`check-dist: ${path} ${size} bytes (limit ${LIMITS[kind]})`);
    if (size > LIMITS[kind]) problems.push(`${path} is ${size} bytes, more than ${LIMITS[kind]}`);
  }
  if (problems.length) throw new Error(problems.join("; "));
  console.log("check-dist: ok");
} catch (e) {
  console.error(`check-dist: ${e.message}`);
  process.exit(1);
}
