// Opens one gateway's readings page of the cloud server (tools/cloud-server)
// in this machine's headless Chromium (playwright-core, no browser
// download), at a desktop's and at a phone's width, and downloads its CSV;
// prints one JSON line with what the page showed. Run inside the board's LAN
// by tests/system/test_cloud_page.py:
//   node cloud_page.js PAGE_URL OUTPUT_DIR CHROMIUM
"use strict";

const path = require("path");
const { chromium } = require("playwright-core");

const [pageUrl, outDir, executablePath] = process.argv.slice(2);
const PAGE_TIMEOUT_MS = 15000;
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 360, height: 740 };

// What a reader sees of every chart: its title, the axis labels, how many
// labels the chart carries, and the size its text is drawn at.
async function charts(page) {
  return page.$$eval("section.chart", (sections) =>
    sections.map((s) => {
      const svg = s.querySelector("svg");
      const texts = svg ? [...svg.querySelectorAll("text")] : [];
      // The font size as drawn: the chart's own, scaled with the chart.
      const scale = svg ? svg.getBoundingClientRect().width / svg.viewBox.baseVal.width : 0;
      const sizes = texts.map((t) => parseFloat(getComputedStyle(t).fontSize) * scale);
      return {
        title: s.querySelector("h2").textContent.trim(),
        sub: s.querySelector(".sub").textContent.trim(),
        y_label: svg ? svg.querySelector("text.axis-y").textContent : null,
        x_label: svg ? svg.querySelector("text.axis-x").textContent : null,
        ticks: texts.length,
        line: svg ? svg.querySelector("polyline").getAttribute("points").split(" ").length : 0,
        width: svg ? svg.getBoundingClientRect().width : 0,
        smallest_text_px: sizes.length ? Math.min(...sizes) : 0,
      };
    }));
}

async function view(page, size, name) {
  await page.setViewportSize(size);
  const r = await page.goto(pageUrl, { waitUntil: "load" });
  if (!r || r.status() !== 200) throw new Error(pageUrl + ": status " + (r && r.status()));
  await page.screenshot({ path: path.join(outDir, name + ".png"), fullPage: true });
  return {
    charts: await charts(page),
    overflow: await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth),
    shot: name,
  };
}

async function main() {
  // The sandbox cannot start as root; elsewhere it stays on.
  const browserArgs = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath, args: browserArgs, headless: true });
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const desktop = await view(page, DESKTOP, "cloud-readings-desktop");
    const phone = await view(page, PHONE, "cloud-readings-phone");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv")]);
    const file = path.join(outDir, "cloud-readings.csv");
    await download.saveAs(file);
    if (errors.length) throw new Error("script errors: " + errors.join("; "));
    console.log(JSON.stringify({ desktop, phone, csv: file, csv_name: download.suggestedFilename() }));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
