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
    loads: { type: "string", default: "5" },
    rounds: { type: "string", default: "3" },
  },
});
const serverCount = Math.max(1, Number(values.servers));
const loads = Math.max(1, Number(values.loads));
const rounds = Math.max(1, Number(values.rounds));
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
    times.push(
      await page.evaluate(() => ({
        firstRow: window.__bench.firstRow,
        sinceFirstCall: window.__bench.firstRow - window.__bridgeCalls[0].invokedAt,
      })),
    );
    await page.close();
  }
  return times;
}

// Both figures below take the renderer's main-thread time over a window in
// which the benchmark itself leaves the page alone (it waits on its own side).

const KEYS = ["a", "p", "-", "e", "Backspace", "Backspace", "Backspace", "Backspace"];

async function keystrokes(page, taskSeconds) {
  await page.focus(".server-filter");
  await settle(page);
  const results = [];
  for (const key of KEYS) {
    await page.evaluate(() => {
      window.__bench.keyDown = null;
      window.__bench.lastChange = 0;
      document.addEventListener("keydown", (e) => (window.__bench.keyDown = e.timeStamp), { capture: true, once: true });
    });
    const before = await taskSeconds();
    await page.keyboard.press(key);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const work = (await taskSeconds()) - before;
    // Every key changes the filter, so its input event marks a change.
    const end = await settle(page);
    const start = await page.evaluate(() => window.__bench.keyDown);
    results.push({ latency: end - start, work: work * 1000 });
  }
  return results;
}

/** Main-thread time over a window of 6 s holding exactly one overview poll (5 s apart). */
async function poll(page, taskSeconds) {
  const answers = () =>
    page.evaluate(() => window.__bridgeCalls.filter((c) => c.name === "get_overview" && c.answeredAt !== null).map((c) => c.answeredAt));
  for (;;) {
    await settle(page);
    const before = await answers();
    const t0 = await taskSeconds();
    await new Promise((resolve) => setTimeout(resolve, 6000));
    const t1 = await taskSeconds();
    const after = await answers();
    if (after.length !== before.length + 1) continue;
    const answeredAt = after.at(-1);
    const longest = await page.evaluate(
      (t) => Math.max(0, ...window.__bench.longTasks.filter((e) => e.start + e.duration >= t - 1).map((e) => e.duration)),
      answeredAt,
    );
    return { work: (t1 - t0) * 1000, longest };
  }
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
  // Main-thread time of the page's renderer so far, in seconds.
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const polls = [await poll(page, taskSeconds), await poll(page, taskSeconds)];
  const keyRounds = [];
  for (let r = 0; r < rounds; r++) keyRounds.push(await keystrokes(page, taskSeconds));
  await page.close();

  // The same window with 12 servers: what a poll costs without a long list.
  const few = await openMain(context, server.origin, 12);
  const fewCdp = await context.newCDPSession(few);
  await fewCdp.send("Performance.enable");
  const fewPoll = await poll(few, async () =>
    (await fewCdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value,
  );
  await few.close();
  // The machine may be busy with other work: per key, the least of the rounds
  // is the figure least disturbed by it.
  const least = (pick) => KEYS.map((_, i) => Math.min(...keyRounds.map((round) => pick(round[i]))));
  const latencies = least((k) => k.latency);
  const works = least((k) => k.work);
  const allLatencies = keyRounds.flat().map((k) => k.latency);

  console.log(`bench: the main screen with ${serverCount} servers in Chromium (bridge answers after ${bridgeDelayMs} ms)`);
  const figure = (runs, pick) => {
    const xs = runs.map(pick);
    return `${ms(Math.min(...xs))} (median ${ms(median(xs))})`;
  };
  console.log(
    `bench: first row      ${figure(large, (r) => r.firstRow)} after navigation start, ${figure(large, (r) => r.sinceFirstCall)} after the page's first call; with 12 servers ${figure(small, (r) => r.firstRow)} and ${figure(small, (r) => r.sinceFirstCall)} (least of ${loads} loads)`,
  );
  console.log(
    `bench: keystroke      ${ms(Math.max(...latencies))} for the slowest key, to the frame that shows the list (per key, least of ${rounds} rounds: ${KEYS.map((k, i) => `${k} ${ms(latencies[i])}`).join(", ")}; median of all ${ms(median(allLatencies))}); main-thread work ${ms(Math.max(...works))} for the slowest key`,
  );
  console.log(
    `bench: poll           ${polls.map((p) => ms(p.work)).join(", ")} of main-thread work in a 6 s window holding one poll (${ms(fewPoll.work)} with 12 servers); longest task ${polls
      .map((p) => (p.longest ? ms(p.longest) : "none over 50 ms"))
      .join(", ")}`,
  );
} finally {
  await browser.close();
  await server.close();
}
