// The browser page against the native library, in one run: COUNT mapkit_decode calls of the
// sample and COUNT mapkit_encode calls of its picture, in the page (performance.now, in
// Debian's Chromium, headless) and natively (mapkit_calls); then the page opening 200
// pictures (until the first is shown) and zipping them all as PNG, and the page's size.
//
//   node bench/web_bench.mjs BUILD_DIR [COUNT] [ROUNDS]
//
// BUILD_DIR: configured with -DMAP_BUILD_BENCH=ON, with the page built (web-page/web/).
// Each figure is the median of ROUNDS (default 5) rounds.
import { execFileSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

const { chromium } = await import(new URL("../web/node_modules/playwright-core/index.mjs", import.meta.url));
const build = resolve(process.argv[2] ?? "build");
const count = Number(process.argv[3] ?? 1000);
const rounds = Number(process.argv[4] ?? 5);
const pagePath = `${build}/web-page/web/map-viewer.html`;
const samplePath = new URL("../sample/SAMPLE.MAP", import.meta.url).pathname;
const sample = readFileSync(samplePath);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--disable-background-networking", "--disable-component-update", "--no-first-run"],
});
const page = await browser.newPage();
await page.goto(pathToFileURL(pagePath).href);
await page.waitForSelector("body[data-ready=true]");

const calls = { page: { decodeMs: [], encodeMs: [] }, native: { decodeMs: [], encodeMs: [] } };
for (let round = 0; round < rounds; ++round) {
  const inPage = await page.evaluate(
    ({ bytes, count }) => {
      const input = new Uint8Array(bytes);
      window.mapViewer.benchmark(input, Math.ceil(count / 10));
      return window.mapViewer.benchmark(input, count);
    },
    { bytes: [...sample], count },
  );
  const native = JSON.parse(execFileSync(`${build}/bench/mapkit_calls`, [samplePath, String(count)], { encoding: "utf8" }));
  for (const kind of ["decodeMs", "encodeMs"]) {
    calls.page[kind].push(inPage[kind]);
    calls.native[kind].push(native[kind]);
  }
}

// 200 pictures opened at once: from the picker's change event to the first one shown, and
// from the click on "Download all as PNG" to the zip handed to the browser.
const files = Array.from({ length: 200 }, (_, i) => ({
  name: `P${String(i).padStart(3, "0")}.MAP`,
  mimeType: "application/octet-stream",
  buffer: sample,
}));
const opening = { firstShownMs: [], allShownMs: [], zipMs: [] };
for (let round = 0; round < rounds; ++round) {
  const fresh = await browser.newPage();
  await fresh.goto(pathToFileURL(pagePath).href);
  await fresh.waitForSelector("body[data-ready=true]");
  await fresh.evaluate(() => {
    const times = (window.benchTimes = {});
    document.getElementById("open-files").addEventListener("change", (event) => {
      times.start = event.timeStamp;
    }, { capture: true });
    new MutationObserver(() => {
      times.firstShown ??= performance.now();
    }).observe(document.getElementById("viewer-title"), { childList: true, characterData: true, subtree: true });
    document.getElementById("download-all").addEventListener("click", (event) => {
      times.zipStart = event.timeStamp;
    }, { capture: true });
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      times.zipDone = performance.now();
      click.call(this);
    };
  });
  await fresh.setInputFiles("#open-files", files);
  await fresh.locator("#gallery li").nth(199).waitFor();
  const allShown = await fresh.evaluate(() => performance.now());
  await Promise.all([fresh.waitForEvent("download"), fresh.getByRole("button", { name: "Download all as PNG" }).click()]);
  const times = await fresh.evaluate(() => window.benchTimes);
  opening.firstShownMs.push(times.firstShown - times.start);
  opening.allShownMs.push(allShown - times.start);
  opening.zipMs.push(times.zipDone - times.zipStart);
  await fresh.close();
}
await browser.close();

const fixed = (ms) => ms.toFixed(1);
console.log(`${count} calls on sample/SAMPLE.MAP, median of ${rounds} rounds (ms)`);
console.log("| calls | page | native | page / native |");
console.log("|---|---|---|---|");
for (const [kind, label] of [["decodeMs", "mapkit_decode"], ["encodeMs", "mapkit_encode"]]) {
  const inPage = median(calls.page[kind]);
  const native = median(calls.native[kind]);
  console.log(`| ${count} x ${label} | ${fixed(inPage)} | ${fixed(native)} | ${(inPage / native).toFixed(2)}x |`);
}
console.log();
console.log(`200 copies of the sample opened at once (median of ${rounds}): first shown ${fixed(median(opening.firstShownMs))} ms, ` +
  `all listed ${fixed(median(opening.allShownMs))} ms, all as PNG in a zip ${fixed(median(opening.zipMs))} ms`);
console.log(`map-viewer.html: ${statSync(pagePath).size} bytes`);
