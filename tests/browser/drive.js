// Drives the board's configuration site in this machine's headless Chromium
// (playwright-core, no browser download) for one scenario; prints one JSON
// line with what the pages showed. Run inside the board's LAN by
// tests/system/test_web.py:
//   node drive.js SCENARIO BASE_URL OUTPUT_DIR CHROMIUM [ARGS...]
"use strict";

const path = require("path");
const { chromium } = require("playwright-core");

const [scenario, base, outDir, executablePath, ...args] = process.argv.slice(2);
const PAGE_TIMEOUT_MS = 15000;
// A phone's screen, where the site must stay readable.
const PHONE = { width: 360, height: 740 };

async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, name + ".png"), fullPage: true });
  return name;
}

async function open(page, p) {
  const r = await page.goto(base + p, { waitUntil: "load" });
  if (!r || r.status() !== 200) throw new Error(p + ": status " + (r && r.status()));
}

// Text of every element with an id among `ids`.
async function texts(page, ids) {
  const out = {};
  for (const id of ids) out[id] = (await page.textContent("#" + id)).trim();
  return out;
}

// The set-ok page's verdict, once the board has said what it took.
async function verdict(page) {
  await page.waitForFunction(
    () => document.getElementById("done").textContent.trim() !== "The board applies the settings.");
  return (await page.textContent("#done")).trim();
}

async function values(page, names) {
  const out = {};
  for (const n of names) out[n] = await page.inputValue(`[name="${n}"]`);
  return out;
}

const SCENARIOS = {
  // Every page with its live values, and a screenshot of each.
  async pages(page) {
    const shots = [];
    await open(page, "/");
    await page.waitForURL("**/tmr-overview.html");
    const overview = await texts(page, ["model", "serial", "alias", "version", "build", "mac",
                                         "cur-ip", "cur-mask", "cur-gw"]);
    shots.push(await shot(page, "overview"));
    await open(page, "/tmr-genset.html");
    const general = { alias: await page.inputValue("#AliasName") };
    shots.push(await shot(page, "general"));
    await open(page, "/tmr-ethernet.html");
    const ethernet = await values(page, ["IPConfig", "IPAddr", "Netmask", "Gateway", "DNS1",
                                         "DNS2"]);
    shots.push(await shot(page, "ethernet"));
    await open(page, "/tmr-uart.html");
    const uart = await values(page, ["UART-BaudRate", "UART-DataLength", "UART-Parity"]);
    shots.push(await shot(page, "uart"));
    for (const p of ["defaults", "upgrade", "fw-refused", "set-ok", "restore"]) {
      await open(page, "/tmr-" + p + ".html");
      shots.push(await shot(page, p));
    }
    // Readable on a phone: nothing wider than the screen.
    await page.setViewportSize(PHONE);
    await open(page, "/tmr-ethernet.html");
    const narrow_overflow = await page.evaluate(
      () => document.documentElement.scrollWidth > window.innerWidth);
    shots.push(await shot(page, "ethernet-phone"));
    return { overview, general, ethernet, uart, shots, narrow_overflow };
  },

  // A wrong address is refused by the page itself, a right one is saved.
  async ethernet(page, badIp, goodIp) {
    await open(page, "/tmr-ethernet.html");
    await page.selectOption("#IPConfig", "0");
    await page.fill("#IPAddr", badIp);
    await page.click("#save");
    const refused = (await page.textContent("#msg")).trim();
    await shot(page, "ethernet-refused");
    if (!page.url().endsWith("/tmr-ethernet.html")) throw new Error("left the page: " + page.url());
    await page.fill("#IPAddr", goodIp);
    await page.click("#save");
    await page.waitForURL("**/tmr-set-ok.html*");
    await page.waitForLoadState("load");
    const done = await verdict(page);
    await shot(page, "ethernet-saved");
    return { refused, done };
  },

  async uart(page, baud, dataLength, parity) {
    await open(page, "/tmr-uart.html");
    await page.selectOption("#UART-BaudRate", baud);
    await page.selectOption("#UART-DataLength", dataLength);
    await page.selectOption("#UART-Parity", parity);
    await page.click("#save");
    await page.waitForURL("**/tmr-set-ok.html*");
    await page.waitForLoadState("load");
    const done = await verdict(page);
    const restart = await page.isVisible("#restart");
    await shot(page, "uart-saved");
    return { done, restart };
  },

  // The general page saves the alias, then the result page offers the
  // restart, which the board takes.
  async alias(page, alias) {
    await open(page, "/tmr-genset.html");
    await page.fill("#AliasName", alias);
    await page.click("#save");
    await page.waitForURL("**/tmr-set-ok.html*");
    await page.waitForLoadState("load");
    const done = await verdict(page);
    await shot(page, "alias-saved");
    await page.click("#restart");
    await page.waitForFunction(
      () => document.getElementById("msg").className === "msg ok", null, { timeout: 20000 });
    const restarting = (await page.textContent("#msg")).trim();
    await page.waitForURL("**/tmr-overview.html", { timeout: 90000 });
    const shown = (await page.textContent("#alias")).trim();
    return { done, restarting, shown };
  },

  // A backup file uploaded on the backup page; what the board answered.
  async restore(page, file) {
    await open(page, "/tmr-restore.html");
    await page.setInputFiles("#file", file);
    await Promise.all([page.waitForNavigation(), page.click("#send")]);
    const state = (await page.textContent("#restore-state")).trim();
    const lines = (await page.textContent("#restore-lines")).trim();
    const restart = await page.isVisible("#restart");
    await shot(page, "restore-result");
    return { state, lines, restart };
  },

  // The page sends the request itself and waits for the restarted board.
  async defaults(page) {
    await open(page, "/tmr-defaults.html");
    page.once("dialog", (d) => d.accept());
    await page.click("#defaults");
    await page.waitForFunction(
      () => document.getElementById("msg").className === "msg ok", null, { timeout: 20000 });
    const done = (await page.textContent("#msg")).trim();
    await shot(page, "defaults-done");
    await page.waitForURL("**/tmr-overview.html", { timeout: 90000 });
    return { done, returned: new URL(page.url()).pathname };
  },

  // Uploads the image and waits for the page's verdict.
  async upload(page, file, shotName) {
    await open(page, "/tmr-upgrade.html");
    await page.setInputFiles("#fw", file);
    await page.click("#send");
    await page.waitForFunction(() => {
      const m = document.getElementById("msg").textContent;
      return m.startsWith("The board refused") || m.startsWith("Image sent");
    }, null, { timeout: 60000 });
    const message = (await page.textContent("#msg")).trim();
    const progress = await page.evaluate(() => document.getElementById("bar").value);
    await shot(page, shotName || "upgrade-result");
    let returned = null;
    if (message.startsWith("Image sent")) {
      // The page goes back to the overview once the restarted board answers.
      await page.waitForURL("**/tmr-overview.html", { timeout: 90000 });
      returned = new URL(page.url()).pathname;
      await shot(page, "overview-after-install");
    }
    return { message, progress, returned };
  },

  // The status tab's figures change while traffic runs, without a reload;
  // the log tab shows the console; both at desktop and phone widths.
  async status(page) {
    const shots = [];
    const requests = async () => {
      await page.waitForSelector("#st-units tbody tr");
      const cells = await page.$$eval("#st-units tbody tr", (rows) =>
        rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
      const unit1 = cells.find((c) => c[0] === "1");
      return { requests: unit1 ? unit1[1] : "0", replies: unit1 ? unit1[2] : "0" };
    };
    await open(page, "/tmr-status.html");
    await page.evaluate(() => { window.__notReloaded = true; });
    const first = await requests();
    await page.waitForFunction((n) => {
      const row = Array.from(document.querySelectorAll("#st-units tbody tr"))
        .find((r) => r.cells[0].textContent === "1");
      return row && Number(row.cells[1].textContent) > n;
    }, Number(first.requests), { timeout: 10000 });
    const later = await requests();
    const reloaded = !(await page.evaluate(() => window.__notReloaded === true));
    shots.push(await shot(page, "status"));
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(2500); // one refresh at the phone's width
    const overflow = () => page.evaluate(
      () => document.documentElement.scrollWidth > window.innerWidth);
    const status_phone_overflow = await overflow();
    shots.push(await shot(page, "status-phone"));
    await page.setViewportSize({ width: 1000, height: 760 });
    await open(page, "/tmr-log.html");
    await page.waitForFunction(() => document.querySelectorAll("#log tbody tr").length > 10);
    const logTexts = await page.$$eval("#log tbody tr", (rows) =>
      rows.map((r) => r.cells[1].textContent));
    shots.push(await shot(page, "log"));
    await page.setViewportSize(PHONE);
    const log_phone_overflow = await overflow();
    shots.push(await shot(page, "log-phone"));
    return { first, later, reloaded, status_phone_overflow, log_phone_overflow,
             log_lines: logTexts.length,
             log_has_boot: logTexts.some((t) => t.includes("System up")), shots };
  },
};

async function main() {
  const run = SCENARIOS[scenario];
  if (!run) throw new Error("no scenario " + scenario);
  // The sandbox cannot start as root; elsewhere it stays on.
  const browserArgs = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath, args: browserArgs, headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 760 } });
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const result = await run(page, ...args);
    if (errors.length) throw new Error("script errors: " + errors.join("; "));
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
