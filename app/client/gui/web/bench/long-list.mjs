// The main screen with a long server list, in Debian's Chromium, on the built
// page served as the desktop program serves it. Prints three figures:
//   first row   time from navigation start until the first server row is in the page
//   keystroke   time from a key press in the filter until the frame that shows its result
//   poll        main-thread time that one unchanged overview poll costs, and its longest task
// A measurement, not a test: it fails only when the page cannot be driven.
//
//   npm run bench [-- --servers 5000 --loads 3]
import { parseArgs } from "node:util";
import { installFakeBridge } from "../dev/fake-bridge.js";
import { launchChromium, serveDist } from "../tools/serve-page.mjs";

const { values } = parseArgs({
  options: {
    servers: { type: "string", default: "5000" },
    loads: { type: "string", default: "3" },
  },
});
const serverCount = Math.max(1, Number(values.servers));
const loads = Math.max(1, Number(values.loads));
const bridgeDelayMs = 20;

/** Installed before the page runs: records when the first row appears, list changes, long tasks. */
function instrument() {
  const marks = (window.__bench = { firstRow: null, lastChange: 0, longTasks: [] });
  // The end of a change: the first task after the frame that shows it.
  const afterFrame = () =>
    requestAnimationFrame(() => setTimeout(() => (marks.lastChange = Math.max(marks.lastChange, performance.now()))));
  new MutationObserver(() => {
    if (marks.firstRow === null && document.querySelector(".server-item")) marks.firstRow = performance.now();
    afterFrame();
  }).observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
  document.addEventListener("input", afterFrame, true);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) marks.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {
    // No long-task timing in this engine: the poll figure then has no longest task.
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;

async function openMain(context, origin, serverCount) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 400, height: 700 });
  await page.addInitScript(instrument);
  await page.addInitScript(installFakeBridge, { loggedIn: true, serverCount, delayMs: bridgeDelayMs });
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => window.__bench.firstRow !== null, null, { timeout: 120000 });
  return page;
}

/** Waits until nothing in the page has changed for `quietMs`; returns the end of the last change. */
async function settle(page, quietMs = 400) {
  for (;;) {
    const { now, last } = await page.evaluate(() => ({ now: performance.now(), last: window.__bench.lastChange }));
    if (now - last >= quietMs) return last;
    await page.waitForTimeout(quietMs / 4);
  }
}

async function firstRow(context, origin, serverCount) {
  const times = [];
  for (let i = 0; i < loads; i++) {
    const page = await openMain(context, origin, serverCount);
    times.push(await page.evaluate(() => window.__bench.firstRow));
    await page.close();
  }
  return times;
}

async function keystrokes(page) {
  const keys = ["a", "p", "-", "e", "Backspace", "Backspace", "Backspace", "Backspace"];
  await page.focus(".server-filter");
  await settle(page);
  const times = [];
  for (const key of keys) {
    await page.evaluate(() => {
      window.__bench.keyDown = null;
      document.addEventListener("keydown", (e) => (window.__bench.keyDown = e.timeStamp), { capture: true, once: true });
    });
    await page.keyboard.press(key);
    const end = await settle(page);
    const start = await page.evaluate(() => window.__bench.keyDown);
    times.push(end - start);
  }
  return times;
}

async function poll(page, cdp) {
  const overviewAnswers = () =>
    page.evaluate(() => window.__bridgeCalls.filter((c) => c.name === "get_overview" && c.answeredAt !== null).length);
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  await settle(page);
  const answered = await overviewAnswers();
  const before = await taskSeconds();
  await page.waitForFunction((n) => window.__bridgeCalls.filter((c) => c.name === "get_overview" && c.answeredAt !== null).length > n, answered, {
    timeout: 15000,
    polling: 50,
  });
  const answeredAt = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.name === "get_overview").at(-1).answeredAt);
  await page.waitForTimeout(1000);
  const after = await taskSeconds();
  const longest = await page.evaluate(
    (t) => Math.max(0, ...window.__bench.longTasks.filter((e) => e.start + e.duration >= t - 1).map((e) => e.duration)),
    answeredAt,
  );
  return { work: (after - before) * 1000, longest };
}

const server = await serveDist();
const browser = await launchChromium();
try {
  const context = await browser.newContext();
  const small = await firstRow(context, server.origin, 12);
  const large = await firstRow(context, server.origin, serverCount);

  const page = await openMain(context, server.origin, serverCount);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const polls = [await poll(page, cdp), await poll(page, cdp)];
  const keys = await keystrokes(page);
  await page.close();

  console.log(`bench: the main screen with ${serverCount} servers in Chromium (bridge answers after ${bridgeDelayMs} ms)`);
  console.log(`bench: first row      ${ms(median(large))} after navigation start (median of ${loads}; ${ms(median(small))} with 12 servers)`);
  console.log(`bench: keystroke      ${ms(Math.max(...keys))} at most, ${ms(median(keys))} median (${keys.map(ms).join(", ")})`);
  console.log(
    `bench: poll           ${polls.map((p) => ms(p.work)).join(", ")} of main-thread work; longest task ${polls
      .map((p) => (p.longest ? ms(p.longest) : "none over 50 ms"))
      .join(", ")}`,
  );
} finally {
  await browser.close();
  await server.close();
}
