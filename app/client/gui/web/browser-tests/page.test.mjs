// The built page in a real engine: Debian's Chromium, driven by playwright-core,
// loads dist/ from a server that answers as the desktop program does (its asset
// lookup, its content security policy, nosniff), with a scripted command bridge
// injected before the page runs. Screenshots go to test-artifacts/browser/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { installFakeBridge } from "../dev/fake-bridge.js";
import { dist, launchChromium, lookup, serveDist } from "../tools/serve-page.mjs";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const artifacts = here("../test-artifacts/browser/");

let server;
let origin;
let browser;
let context;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  server = await serveDist();
  origin = server.origin;
  browser = await launchChromium();
  context = await browser.newContext();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the page with the scripted bridge. Console errors, page errors and
 * policy violations are collected; `done` checks that there were none.
 */
async function openPage(scenario, viewport = { width: 400, height: 700 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.addInitScript(installFakeBridge, scenario);
  await page.goto(`${origin}/index.html`);
  return {
    page,
    async done() {
      const violations = await page.evaluate(() => window.__violations);
      await page.close();
      assert.deepEqual([...problems, ...violations.map((v) => `policy violation: ${v}`)], []);
    },
  };
}

async function shot(page, name) {
  await page.screenshot({ path: `${artifacts}${name}.png` });
}

/** Computed style values of the first element matching the selector. */
function styles(page, selector, props, pseudo = null) {
  return page.$eval(
    selector,
    (el, [props, pseudo]) => {
      const cs = getComputedStyle(el, pseudo);
      return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
    },
    [props, pseudo],
  );
}

const PRIMARY = "rgb(154, 108, 224)";

describe("served like the desktop program", () => {
  it("answers with the asset lookup rules", () => {
    assert.equal(lookup("/"), "index.html");
    assert.equal(lookup(""), "index.html");
    assert.equal(lookup("/settings/route"), "index.html");
    assert.equal(lookup(`/${dist.jsPath}/`), dist.jsPath);
    assert.equal(lookup(`/${dist.cssPath}`), dist.cssPath);
  });

  it("enforces the policy: an inline script is refused and reported", async () => {
    const { page } = await openPage({ hangStartup: true });
    const ran = await page.evaluate(async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.append(s);
      await new Promise((r) => setTimeout(r, 100));
      return { ran: window.__inlineRan === true, violations: window.__violations };
    });
    await page.close();
    assert.equal(ran.ran, false);
    assert.ok(ran.violations.some((v) => v.startsWith("script-src")), JSON.stringify(ran.violations));
  });
});

describe("screens", () => {
  it("loading screen: the pulsing mark", async () => {
    const { page, done } = await openPage({ hangStartup: true });
    await page.waitForSelector(".loading-screen");
    assert.deepEqual(await styles(page, ".loading-icon", ["width", "height", "color", "animation-name", "animation-duration"]), {
      width: "48px",
      height: "48px",
      color: PRIMARY,
      "animation-name": "pulse",
      "animation-duration": "1.5s",
    });
    assert.equal(await page.textContent(".loading-text"), "Loading...");
    await shot(page, "loading");
    await done();
  });

  it("sign-in screen: look, and a failed sign-in keeps the texts", async () => {
    const { page, done } = await openPage({ loggedIn: false });
    await page.waitForSelector(".login-screen");
    assert.equal(await page.title(), "Lantrel");
    assert.deepEqual(await styles(page, "body", ["background-color", "color", "overflow"]), {
      "background-color": "rgb(244, 244, 240)",
      color: "rgb(0, 0, 0)",
      overflow: "hidden",
    });
    assert.match((await styles(page, ":root", ["font-family"]))["font-family"], /^system-ui, -apple-system, BlinkMacSystemFont/);
    assert.equal((await page.$eval(".login-logo svg", (e) => e.getBoundingClientRect().width)), 200);
    await page.fill("#login-username", "demo");
    await page.fill("#login-password", "wrong");
    await page.click("button[type=submit]");
    await page.waitForSelector(".error-banner");
    assert.equal(await page.textContent(".error-banner span"), "Login failed: invalid credentials");
    assert.deepEqual(await styles(page, ".error-banner", ["background-color", "border-top-color", "border-radius", "margin-bottom"]), {
      "background-color": "rgb(254, 242, 242)",
      "border-top-color": "rgb(254, 202, 202)",
      "border-radius": "10px",
      "margin-bottom": "16px",
    });
    assert.deepEqual(await styles(page, ".error-banner span", ["color", "font-size"]), {
      color: "rgb(220, 38, 38)",
      "font-size": "13px",
    });
    assert.deepEqual(await styles(page, ".btn-primary", ["background-color", "color", "font-size", "font-weight", "border-radius"]), {
      "background-color": PRIMARY,
      color: "rgb(255, 255, 255)",
      "font-size": "15px",
      "font-weight": "500",
      "border-radius": "10px",
    });
    // The focused input's border turns to the ring colour (after its transition).
    await page.focus("#login-username");
    await page.waitForFunction(
      ([colour]) => getComputedStyle(document.querySelector("#login-username")).borderTopColor === colour,
      [PRIMARY],
    );
    await shot(page, "sign-in");
    await done();
  });

  it("main screen: status, active row, banner; at the minimum size only the server list shrinks", async () => {
    const { page, done } = await openPage({ loggedIn: true, connectedTo: "eu-west-2" });
    await page.waitForSelector(".server-item");
    assert.equal(await page.textContent(".status-text"), "Connected");
    assert.deepEqual(await styles(page, ".status-indicator", ["width", "height", "background-color"]), {
      width: "68px",
      height: "68px",
      "background-color": "rgba(22, 163, 74, 0.1)",
    });
    assert.deepEqual(await styles(page, ".status-dot", ["width", "background-color"]), {
      width: "28px",
      "background-color": "rgb(22, 163, 74)",
    });
    assert.deepEqual(await styles(page, ".server-active", ["border-top-color", "background-color"]), {
      "border-top-color": PRIMARY,
      "background-color": "rgb(248, 245, 253)",
    });
    assert.deepEqual(await styles(page, ".btn-sm-active", ["background-color", "opacity", "cursor"]), {
      "background-color": PRIMARY,
      opacity: "0.5",
      cursor: "not-allowed",
    });
    assert.deepEqual(await styles(page, ".server-item:not(.server-active) .btn-sm", ["background-color", "color"]), {
      "background-color": "rgb(46, 46, 44)",
      color: "rgb(244, 244, 240)",
    });
    assert.deepEqual(await styles(page, ".header-icon", ["width", "height"]), { width: "26px", height: "26px" });
    assert.deepEqual(await styles(page, ".btn-icon", ["width", "height"]), { width: "38px", height: "38px" });
    assert.deepEqual(await styles(page, ".header-title", ["font-size", "font-weight"]), {
      "font-size": "17px",
      "font-weight": "600",
    });
    assert.equal((await styles(page, ".status-text", ["font-size"]))["font-size"], "20px");
    assert.equal((await styles(page, ".server-meta", ["font-size"]))["font-size"], "11px");

    // A refused connect puts a banner on the screen.
    await page.click(".server-item:not(.server-active) .btn-sm");
    await page.waitForSelector(".error-banner");
    assert.equal(await page.textContent(".error-banner"), "Already connected");

    const measure = () =>
      page.evaluate(() => {
        const h = (s) => document.querySelector(s).getBoundingClientRect().height;
        const list = document.querySelector(".server-list");
        return {
          fixed: [".app-header", ".error-banner", ".status-section", ".section-header", ".server-filter"].map(h),
          list: list.clientHeight,
          listScrolls: list.scrollHeight > list.clientHeight,
          pageScrolls: document.documentElement.scrollHeight > innerHeight,
        };
      });
    const large = await measure();
    await shot(page, "main-400x700");
    await page.setViewportSize({ width: 360, height: 560 });
    const small = await measure();
    await shot(page, "main-360x560");
    assert.deepEqual(small.fixed, large.fixed);
    assert.ok(small.list < large.list, `the list shrinks: ${JSON.stringify({ large, small })}`);
    assert.equal(small.listScrolls, true);
    assert.equal(small.pageScrolls, false);
    assert.equal(large.pageScrolls, false);
    await done();
  });

  it("main screen, disconnected: filter and Quick Connect", async () => {
    const { page, done } = await openPage({ loggedIn: true });
    await page.waitForSelector(".server-item");
    assert.equal(await page.textContent(".status-text"), "Not connected");
    assert.equal((await styles(page, ".status-dot", ["background-color"]))["background-color"], "rgb(155, 155, 155)");
    await page.fill(".server-filter", "AP-");
    assert.deepEqual(await page.$$eval(".server-id", (els) => els.map((e) => e.textContent)), [
      "ap-south-1",
      "ap-south-2",
      "ap-east-1",
      "ap-east-2",
    ]);
    await shot(page, "main-filtered");
    await page.fill(".server-filter", "");
    await page.click("text=Quick Connect");
    await page.waitForSelector(".status-connected");
    assert.equal(await page.textContent(".server-active .server-id"), "eu-west-1");
    await done();
  });

  it("settings screen: cards, toggles, ellipsis", async () => {
    const { page, done } = await openPage({ loggedIn: true });
    await page.click("button[aria-label=Settings]");
    await page.waitForSelector(".settings-content");
    assert.deepEqual(await page.$$eval(".section-label", (els) => els.map((e) => e.innerText)), ["ACCOUNT", "VPN", "APP"]);
    assert.deepEqual(await styles(page, ".settings-card", ["border-radius", "background-color"]), {
      "border-radius": "16px",
      "background-color": "rgb(255, 255, 255)",
    });
    const toggle = "input[aria-label='Kill Switch']";
    assert.deepEqual(await styles(page, toggle, ["width", "height", "background-color", "appearance"]), {
      width: "44px",
      height: "24px",
      "background-color": PRIMARY,
      appearance: "none",
    });
    assert.deepEqual(await styles(page, toggle, ["width", "height", "background-color", "transform"], "::after"), {
      width: "20px",
      height: "20px",
      "background-color": "rgb(255, 255, 255)",
      transform: "matrix(1, 0, 0, 1, 20, 0)",
    });
    const lan = "input[aria-label='Allow LAN']";
    assert.equal((await styles(page, lan, ["background-color"]))["background-color"], "rgb(212, 212, 208)");
    const email = await page.$eval(".setting-row:nth-child(2) .setting-value", (e) => ({
      overflows: e.scrollWidth > e.clientWidth,
      fraction: e.getBoundingClientRect().width / e.parentElement.getBoundingClientRect().width,
      lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)),
      textOverflow: getComputedStyle(e).textOverflow,
    }));
    assert.equal(email.overflows, true);
    assert.ok(email.fraction <= 0.55 + 1e-6, `value width ${email.fraction}`);
    assert.equal(email.lines, 1);
    assert.equal(email.textOverflow, "ellipsis");
    assert.equal((await styles(page, ".btn-danger", ["background-color"]))["background-color"], "rgb(220, 38, 38)");
    await shot(page, "settings");

    // Kill switch off: Allow LAN is disabled at half opacity, and the daemon has both off.
    await page.click(toggle);
    await page.waitForFunction(() => document.querySelector("input[aria-label='Allow LAN']").disabled);
    await page.waitForFunction(() => !document.querySelector("input[aria-label='Kill Switch']").disabled);
    assert.deepEqual(await styles(page, lan, ["opacity", "cursor"]), { opacity: "0.5", cursor: "not-allowed" });
    assert.equal(await page.isChecked(toggle), false);
    await shot(page, "settings-kill-switch-off");

    await page.click("text=Sign Out");
    await page.waitForSelector(".login-screen");
    await done();
  });
});

describe("keyboard", () => {
  const focused = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e === document.body ? "body" : e.getAttribute("aria-label") ?? e.textContent;
    });

  /** Presses a key on the focused control, waits for `shows` and for the focus to be on a control again. */
  async function pressThenFocused(page, key, shows) {
    await page.keyboard.press(key);
    await page.waitForSelector(shows);
    await page.waitForFunction(() => document.activeElement !== document.body && !document.activeElement.disabled);
    return focused(page);
  }

  it("after an action the focus is on the control that was used, or the nearest one", async () => {
    const { page, done } = await openPage({ loggedIn: true });
    await page.waitForSelector(".server-item");
    await page.mouse.click(200, 24); // the header, where no control is: Tab starts from the top
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Quick Connect");
    assert.equal(await pressThenFocused(page, "Enter", ".status-connected"), "Disconnect");

    // A row's Connect is refused while connected: the focus comes back to it.
    const row = ".server-item:nth-child(3) .btn-sm";
    await page.focus(row);
    await pressThenFocused(page, "Enter", ".error-banner");
    assert.equal(await page.$eval(row, (b) => document.activeElement === b), true);

    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "Disconnect");
    assert.equal(await pressThenFocused(page, "Enter", ".status-disconnected"), "Quick Connect");
    await done();
  });

  it("a toggle shows a focus ring for keyboard focus only, also once its action has ended", async () => {
    const { page, done } = await openPage({ loggedIn: true });
    await page.click("button[aria-label=Settings]");
    await page.waitForSelector(".settings-content");
    assert.equal(await focused(page), "Back");
    const ring = () => styles(page, "input[aria-label='Kill Switch']", ["outline-style", "outline-color", "outline-width", "outline-offset"]);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Kill Switch");
    const keyboardRing = { "outline-style": "solid", "outline-color": PRIMARY, "outline-width": "2px", "outline-offset": "2px" };
    assert.deepEqual(await ring(), keyboardRing);
    await shot(page, "settings-toggle-focus");

    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.querySelector("input[aria-label='Kill Switch']").disabled);
    await page.waitForFunction(() => !document.querySelector("input[aria-label='Kill Switch']").disabled);
    assert.equal(await page.isChecked("input[aria-label='Kill Switch']"), false);
    assert.equal(await focused(page), "Kill Switch");
    assert.deepEqual(await ring(), keyboardRing);

    // With the pointer: no outline, before and after the action.
    await page.mouse.click(200, 24);
    await page.click("input[aria-label='Kill Switch']");
    assert.equal((await ring())["outline-style"], "none");
    await page.waitForFunction(() => !document.querySelector("input[aria-label='Kill Switch']").disabled);
    assert.equal(await page.isChecked("input[aria-label='Kill Switch']"), true);
    assert.equal((await ring())["outline-style"], "none");
    await done();
  });
});

/** Waits until the list's scroll position and rows have stayed the same for a few frames. */
async function listSettled(page) {
  await page.evaluate(() => (window.__listSame = window.__listWas = undefined));
  await page.waitForFunction(
    () => {
      const l = document.querySelector(".server-list");
      const ids = l.querySelectorAll(".server-id");
      const now = `${l.scrollTop} ${ids[0]?.textContent} ${ids[ids.length - 1]?.textContent}`;
      const same = now === window.__listWas;
      window.__listWas = now;
      window.__listSame = same ? (window.__listSame ?? 0) + 1 : 0;
      return window.__listSame >= 3;
    },
    null,
    { polling: "raf" },
  );
}

/**
 * Asserts that the last rendered row is the list's last server, in sight to within
 * a pixel (scrolling stops at whole pixels, rows sit at fractions of one), and
 * the list at its end; `below` says by how much the row's bottom passes the list's.
 */
async function assertLastRowInSight(page, lastId) {
  const { below, ...seen } = await page.evaluate((lastId) => {
    const list = document.querySelector(".server-list");
    const box = list.getBoundingClientRect();
    const rows = list.querySelectorAll(".server-item");
    const row = rows[rows.length - 1];
    const r = row.getBoundingClientRect();
    return {
      isLast: row.querySelector(".server-id").textContent === lastId,
      whole: r.top >= box.top && r.bottom <= box.bottom + 1,
      atEnd: list.scrollTop >= list.scrollHeight - list.clientHeight - 1,
      below: r.bottom - box.bottom,
    };
  }, lastId);
  assert.deepEqual(seen, { isLast: true, whole: true, atEnd: true }, `the last row ends ${below} px below the list`);
}

describe("long values and long lists", () => {
  it("a server id of 300 characters without spaces stays within its card, cut before the button", async () => {
    const id = "x".repeat(300);
    const { page, done } = await openPage({
      loggedIn: true,
      extraServers: [{ id, region: "eu-west", status: "online", capacity: 5, publicApiAddress: null }],
    });
    await page.waitForSelector(".server-item");
    await page.fill(".server-filter", "eu-west");
    await page.waitForFunction(() => document.querySelectorAll(".server-item").length === 3);
    const layout = await page.$$eval(".server-item", (rows) =>
      rows.map((row) => {
        const box = (e) => e.getBoundingClientRect();
        const idSpan = row.querySelector(".server-id");
        return {
          text: idSpan.textContent.length,
          title: idSpan.title.length,
          row: box(row),
          id: box(idSpan),
          button: box(row.querySelector(".btn-sm")),
          rowOverflows: row.scrollWidth > row.clientWidth,
          textOverflow: getComputedStyle(idSpan).textOverflow,
        };
      }),
    );
    const long = layout[2];
    assert.equal(long.text, 300);
    assert.equal(long.title, 300);
    assert.ok(long.id.right <= long.button.left, JSON.stringify(long));
    assert.ok(long.button.right <= long.row.right && long.id.left >= long.row.left, JSON.stringify(long));
    assert.equal(long.rowOverflows, false);
    assert.equal(long.textOverflow, "ellipsis");
    // The row keeps the height of the others, and its button the width of theirs.
    assert.equal(long.row.height, layout[0].row.height);
    assert.equal(long.button.width, layout[0].button.width);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > innerWidth), false);
    await shot(page, "main-long-id");
    await done();
  });

  it("5,000 servers: only the rows in sight are in the page, and scrolling reaches the last one", async () => {
    const { page, done } = await openPage({ loggedIn: true, serverCount: 5000, delayMs: 20 });
    await page.waitForSelector(".server-item");
    const rows = () => page.$$eval(".server-item .server-id", (ids) => ids.map((e) => e.textContent));
    assert.ok((await rows()).length < 60, `${(await rows()).length} rows`);
    // Tab walks on through the rows beyond those first in the page, at a person's pace: each press
    // once the row after the focused one is in the page (a busy machine renders after the scroll).
    await page.focus(".server-item .btn-sm");
    for (let i = 0; i < 60; i++) {
      await page.waitForFunction(() => {
        const row = document.activeElement?.closest(".server-item");
        return row?.nextElementSibling?.classList.contains("server-item") ?? false;
      });
      await page.keyboard.press("Tab");
    }
    assert.equal(
      await page.evaluate(() => document.activeElement.closest(".server-item")?.querySelector(".server-id").textContent),
      "eu-west-61",
    );
    // To the end, as the End key does, until the list is there.
    await page.waitForFunction(() => {
      const l = document.querySelector(".server-list");
      l.scrollTop = l.scrollHeight;
      return [...document.querySelectorAll(".server-id")].some((e) => e.textContent === "ap-east-833");
    });
    const last = await page.evaluate(() => {
      const list = document.querySelector(".server-list").getBoundingClientRect();
      const ids = [...document.querySelectorAll(".server-id")];
      const row = ids.find((e) => e.textContent === "ap-east-833").closest(".server-item").getBoundingClientRect();
      return { inSight: row.top >= list.top && row.bottom <= list.bottom + 0.5, isLast: ids.at(-1).textContent === "ap-east-833" };
    });
    assert.deepEqual(last, { inSight: true, isLast: true });
    // The filter works on the whole list, not only on the rows in the page.
    await page.fill(".server-filter", "ap-east");
    await page.waitForFunction(() => document.querySelector(".server-meta")?.textContent.startsWith("ap-east"));
    assert.ok((await rows()).every((id) => id.startsWith("ap-east-")));
    await done();
  });

  for (const [count, lastId] of [
    [5000, "ap-east-833"],
    [20000, "ap-east-3333"],
  ]) {
    it(`${count} servers: one move to the bottom shows the last row whole, and so does End`, async () => {
      const { page, done } = await openPage({ loggedIn: true, serverCount: count, delayMs: 20 });
      await page.waitForSelector(".server-item");
      // As dragging the scroll bar to its end does: one jump, then whatever the page does.
      await page.$eval(".server-list", (l) => (l.scrollTop = l.scrollHeight));
      await listSettled(page);
      await assertLastRowInSight(page, lastId);
      await shot(page, `main-end-of-${count}`);

      await page.$eval(".server-list", (l) => (l.scrollTop = 0));
      await listSettled(page);
      await page.focus(".server-item .btn-sm");
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.querySelector(".server-list").scrollTop > 0);
      await listSettled(page);
      await assertLastRowInSight(page, lastId);
      await done();
    });
  }

  it("an active server id of 300 characters is cut in the status line, whole in its title, at the minimum size", async () => {
    const id = "y".repeat(300);
    const { page, done } = await openPage(
      {
        loggedIn: true,
        connectedTo: id,
        extraServers: [{ id, region: "eu-west", status: "online", capacity: 5, publicApiAddress: null }],
      },
      { width: 360, height: 560 },
    );
    await page.waitForSelector(".status-details");
    const line = await page.$eval(".status-details span", (span) => {
      const r = span.getBoundingClientRect();
      return {
        left: r.left >= 0,
        right: r.right <= innerWidth,
        cut: span.scrollWidth > span.clientWidth,
        textOverflow: getComputedStyle(span).textOverflow,
        title: span.title,
        lines: Math.round(r.height / parseFloat(getComputedStyle(span).lineHeight)),
      };
    });
    assert.deepEqual(line, { left: true, right: true, cut: true, textOverflow: "ellipsis", title: id, lines: 1 });
    // Nothing is wider than the window, and nothing can be scrolled sideways.
    const sideways = await page.evaluate(() =>
      [document.scrollingElement, ...document.querySelectorAll("#app, .screen, .status-section, .status-details")]
        .map((e) => {
          e.scrollLeft = 100;
          return e.scrollWidth > e.clientWidth || e.scrollLeft !== 0 ? e.className || e.tagName : null;
        })
        .filter(Boolean),
    );
    assert.deepEqual(sideways, []);
    await shot(page, "main-long-active-id-360x560");
    await done();
  });
});

describe("lists and names for assistive technology", () => {
  it("a list of list items that tell their position in the whole filtered list; each Connect names its server", async () => {
    const { page, done } = await openPage({ loggedIn: true, connectedTo: "eu-west-2" });
    await page.waitForSelector(".server-item");
    const items = () =>
      page.$$eval(".server-item", (rows) =>
        rows.map((r) => [r.getAttribute("role"), r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")].join(" ")),
      );
    assert.equal(await page.getByRole("list").count(), 1);
    assert.equal(await page.getByRole("list").locator(".server-item").count(), 12);
    assert.deepEqual(await items(), Array.from({ length: 12 }, (_, i) => `listitem ${i + 1} 12`));
    assert.equal(await page.getByRole("listitem").count(), 12);
    for (const name of ["Connect eu-west-1", "Active eu-west-2", "Connect ap-east-2"]) {
      assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
    }
    // The names of the twelve row buttons are twelve.
    const names = await page.$$eval(".server-item .btn-sm", (bs) => bs.map((b) => b.getAttribute("aria-label")));
    assert.equal(new Set(names).size, 12);

    await page.fill(".server-filter", "ap-");
    await page.waitForFunction(() => document.querySelectorAll(".server-item").length === 4);
    assert.deepEqual(await items(), ["listitem 1 4", "listitem 2 4", "listitem 3 4", "listitem 4 4"]);
    await page.fill(".server-filter", "nowhere");
    await page.waitForSelector(".empty-text");
    assert.equal(await page.getByRole("list").count(), 0);
    await done();
  });

  it("in a windowed list the rows in the page tell their place among all 5,000", async () => {
    const { page, done } = await openPage({ loggedIn: true, serverCount: 5000, delayMs: 20 });
    await page.waitForSelector(".server-item");
    await page.$eval(".server-list", (l) => (l.scrollTop = l.scrollHeight / 2));
    await listSettled(page);
    const rows = await page.$$eval(".server-item", (rows) =>
      rows.map((r) => [Number(r.getAttribute("aria-posinset")), r.getAttribute("aria-setsize")]),
    );
    assert.ok(rows[0][0] > 2000, JSON.stringify(rows[0]));
    assert.deepEqual(
      rows,
      rows.map((_, i) => [rows[0][0] + i, "5000"]),
    );
    await done();
  });
});

describe("answers that arrive out of order", () => {
  it("of two list reads answered in reverse order, the newer list stays", async () => {
    const { page, done } = await openPage({ loggedIn: true, hold: ["list_servers"] });
    const release = (i) => page.evaluate((i) => window.__heldCalls[i](), i);
    const held = (n) => page.waitForFunction((n) => window.__heldCalls.length === n, n);
    await held(1);
    await release(0);
    await page.waitForSelector(".server-item");
    await page.click("text=Refresh");
    await held(2);
    await page.evaluate(() =>
      window.__fakeServers.push({ id: "zz-new-1", region: "eu-north", status: "online", capacity: 1, publicApiAddress: null }),
    );
    await page.click("text=Refresh");
    await held(3);
    await release(2);
    await page.waitForFunction(() => document.querySelectorAll(".server-item").length === 13);
    await release(1);
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.name === "list_servers").every((c) => c.answeredAt));
    await listSettled(page);
    assert.equal(await page.locator(".server-item").count(), 13);
    assert.equal(await page.locator(".server-id", { hasText: "zz-new-1" }).count(), 1);
    await done();
  });
});
