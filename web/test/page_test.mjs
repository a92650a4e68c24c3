// The page in a headless Chromium, opened from file:// and from a server on 127.0.0.1: what
// it shows and every file it gives, byte for byte against what map, maptopng and pngtomap
// write for the same inputs here and now.
// Usage: node page_test.mjs --page HTML --chromium PATH --map PATH --maptopng PATH
//        --pngtomap PATH --sample SAMPLE.MAP
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { unzipSync } from "fflate";
import { chromium } from "playwright-core";

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].slice(2)] = process.argv[i + 1];
for (const name of ["page", "chromium", "map", "maptopng", "pngtomap", "sample"]) {
  assert.ok(options[name], `--${name} is needed`);
  if (name !== "chromium") options[name] = resolve(options[name]);
}

const work = mkdtempSync(join(tmpdir(), "map-page-"));
const at = (name) => join(work, name);
const read = (name) => readFileSync(at(name));

function run(program, args) {
  execFileSync(program, args, { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
}

// ---- Fixtures, made with the native tools ----

function chunk(tag, content) {
  const header = Buffer.alloc(4);
  header.write(tag, 0, "latin1");
  header.writeUInt16LE(content.length, 2);
  return Buffer.concat([header, content]);
}

// An X1 picture coded with single-byte codes only (9 bits each, blocks of 256), which the
// reader takes as they are.
function x1Picture(width, height) {
  const rowBytes = Math.ceil(width / 2);
  const bytes = [];
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < rowBytes; ++x) {
      const value = ((x + y) & 15) | (((x * 3 + y) & 15) << 4);
      bytes.push(value);
      if (value === 0x90) bytes.push(0);
    }
  }
  const codes = Buffer.alloc(Math.ceil((bytes.length * 9) / 8) + 1);
  bytes.forEach((value, i) => {
    const bit = i * 9;
    const word = value << (bit & 7);
    codes[bit >> 3] |= word & 0xff;
    codes[(bit >> 3) + 1] |= word >> 8;
  });
  const header = Buffer.alloc(9);
  header.write("X1", 0, "latin1");
  header.writeUInt16LE((5 + codes.length) & 0xffff, 2);
  header.writeUInt16LE(width, 4);
  header.writeUInt16LE(height, 6);
  header[8] = 9;
  return Buffer.concat([header, codes]);
}

// The pixels of an 8-bit bitmap as red, green, blue, alpha, rows top-down.
function bitmapRgba(bytes) {
  const offset = bytes.readUInt32LE(10);
  const headerSize = bytes.readUInt32LE(14);
  const width = bytes.readInt32LE(18);
  const height = bytes.readInt32LE(22);
  const stride = Math.ceil(width / 4) * 4;
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const index = bytes[offset + (height - 1 - y) * stride + x];
      const entry = 14 + headerSize + 4 * index;
      const to = 4 * (y * width + x);
      rgba.set([bytes[entry + 2], bytes[entry + 1], bytes[entry], 255], to);
    }
  }
  return { width, height, rgba };
}

const corpus = [];

function makeFixtures() {
  const sample = readFileSync(options.sample);
  const e0 = Buffer.alloc(258, 0x5a);
  const files = {
    "SAMPLE.MAP": sample, // M0, X0, 320 wide
    "E0M0.MAP": Buffer.concat([chunk("E0", e0), sample]),
    "CUT.MAP": sample.subarray(0, 4000),
    "packed.map": x1Picture(37, 23),
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(at(name), bytes);
  // Without chunks, from raw pixels: 320 wide, and 1 wide.
  writeFileSync(at("stripes.bin"), Buffer.from(Array.from({ length: 320 * 7 }, (_, i) => (i * 7) & 255)));
  run(options.map, ["stripes.bin", "NOCHUNKS.MAP", "/E"]);
  writeFileSync(at("column.bin"), Buffer.from(Array.from({ length: 50 }, (_, i) => i * 5)));
  run(options.map, ["column.bin", "Column.Map", "/E", "/W1"]);
  corpus.push("SAMPLE.MAP", "E0M0.MAP", "CUT.MAP", "packed.map", "NOCHUNKS.MAP", "Column.Map");
  mkdirSync(at("expected"));
  for (const name of corpus) {
    const stem = name.slice(0, name.indexOf("."));
    run(options.map, [name, `expected/${stem}.BMP`, "/B"]);
    run(options.map, [name, `expected/${stem}.BIN`]);
    run(options.maptopng, ["-o", `expected/${stem}.png`, name]);
  }
  // Inputs to encode: a bitmap, a PNG of maptopng's, a truecolour PNG, one too wide.
  run(options.map, ["SAMPLE.MAP", "PIC.BMP", "/B"]);
  run(options.map, ["PIC.BMP", "expected/PIC-bmp.MAP", "/E", "/B"]);
  run(options.map, ["PIC.BMP", "expected/PIC-bmp-pal.MAP", "/E", "/B", "/PE0M0.MAP"]);
  run("convert", ["PIC.BMP", "PNG24:photo.png"]);
  run(options.pngtomap, ["-p", "E0M0.MAP", "-o", "expected/photo.map", "photo.png"]);
  run("convert", ["-size", "400x10", "xc:red", "PNG24:wide.png"]);
}

// ---- The browser and the two ways of opening the page ----

let browser;
let server;
let pageUrls;

before(async () => {
  assert.ok(statSync(options.page).size < 400 * 1024, "the page stays under 400 KB");
  makeFixtures();
  const html = readFileSync(options.page);
  server = createServer((request, response) => {
    if (request.url === "/map-viewer.html") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end(html);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  pageUrls = {
    "file://": pathToFileURL(options.page).href,
    http: `http://127.0.0.1:${server.address().port}/map-viewer.html`,
  };
  browser = await chromium.launch({
    executablePath: options.chromium,
    args: ["--disable-background-networking", "--disable-component-update", "--no-first-run",
      "--disable-default-apps", "--disable-sync", "--metrics-recording-only", "--disable-gpu"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

// A fresh page, watched for errors and for any request beyond the page itself.
async function openPage(url) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("request", (request) => {
    if (request.url() !== url && !request.url().startsWith("blob:")) problems.push(`request: ${request.url()}`);
  });
  await page.goto(url);
  await page.waitForSelector("body[data-ready=true]");
  page.finish = async () => {
    await context.close();
    assert.deepEqual(problems, []);
  };
  return page;
}

const asFile = (name, bytes = read(name)) => ({ name, mimeType: "application/octet-stream", buffer: bytes });

async function openFiles(page, files) {
  const before = await page.locator("#gallery li").count();
  await page.setInputFiles("#open-files", files);
  await page.locator("#gallery li").nth(before + files.length - 1).waitFor();
}

async function drop(page, files) {
  const before = await page.locator("#gallery li").count();
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const { name, bytes } of list) data.items.add(new File([new Uint8Array(bytes)], name));
    return data;
  }, files.map((file) => ({ name: file.name, bytes: [...file.buffer] })));
  await page.dispatchEvent("main", "drop", { dataTransfer: transfer });
  await page.locator("#gallery li").nth(before + files.length - 1).waitFor();
}

// Chooses the gallery entry of name; title: what the viewer then shows as its title.
async function select(page, name, title = name) {
  await page.locator("#gallery li", { hasText: name }).getByRole("button").click();
  await page.locator("#viewer-title", { hasText: title }).waitFor();
}

async function download(page, name) {
  const [file] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name, exact: true }).click(),
  ]);
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) };
}

async function canvasPixels(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById("picture");
    const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    return { width: canvas.width, height: canvas.height, rgba: Array.from(data) };
  });
}

const facts = (page) =>
  page.evaluate(() => {
    const terms = [...document.querySelectorAll("#facts dt")].map((dt) => dt.textContent);
    const values = [...document.querySelectorAll("#facts dd")].map((dd) => dd.textContent);
    return Object.fromEntries(terms.map((term, i) => [term, values[i]]));
  });

const messages = (page) => page.locator("#messages").textContent();

for (const way of ["file://", "http"]) {
  describe(`the page over ${way}`, () => {
    test("MAP files: the picture as map /B shows it, the facts, and the three downloads", async () => {
      const page = await openPage(pageUrls[way]);
      await openFiles(page, corpus.map((name) => asFile(name)));
      const holds = {
        "SAMPLE.MAP": { "Pixel chunk": /^X0/, "E0 chunk": /^absent/, "M0 chunk": /^present/ },
        "E0M0.MAP": { "E0 chunk": /^present \(length 258\)/, "M0 chunk": /^present/ },
        "CUT.MAP": { "Cut short": /^yes/ },
        "packed.map": { "Pixel chunk": /^X1/, Size: /^37 x 23/ },
        "NOCHUNKS.MAP": { "M0 chunk": /^absent/, "First index": /^0$/, "Last index": /^255$/ },
        "Column.Map": { Size: /^1 x 50 / },
      };
      for (const name of corpus) {
        await select(page, name);
        const stem = name.slice(0, name.indexOf("."));
        const shown = await canvasPixels(page);
        const expected = bitmapRgba(read(`expected/${stem}.BMP`));
        assert.equal(shown.width, expected.width, name);
        assert.equal(shown.height, expected.height, name);
        assert.ok(Buffer.from(shown.rgba).equals(Buffer.from(expected.rgba)), `${name}: canvas pixels`);
        const held = await facts(page);
        for (const [term, pattern] of Object.entries(holds[name])) assert.match(held[term] ?? "", pattern, `${name}: ${term}`);
        if (name !== "CUT.MAP") assert.equal(held["Cut short"], undefined, name);
        const downloads = [
          ["Download PNG", `${stem}.png`, name.endsWith(".MAP") ? `${stem}.PNG` : `${stem}.png`],
          ["Download BMP", `${stem}.BMP`, `${stem}.BMP`],
          ["Download BIN", `${stem}.BIN`, `${stem}.BIN`],
        ];
        for (const [button, file, suggested] of downloads) {
          const got = await download(page, button);
          assert.equal(got.name, suggested, `${name}: ${button}`);
          assert.ok(got.bytes.equals(read(`expected/${file}`)), `${name}: ${button} bytes`);
        }
        assert.equal(await page.getByRole("button", { name: "Download MAP", exact: true }).isVisible(), false);
      }
      // The palette grid of the sample: 256 swatches, entry 0 of its M0.
      await select(page, "SAMPLE.MAP");
      assert.equal(await page.locator("#palette span").count(), 256);
      await page.locator("#picture").hover({ position: { x: 1, y: 1 } });
      await page.locator("#pointer", { hasText: "x 0, y 0" }).waitFor();
      assert.match(await page.locator("#pointer").textContent(), /^x 0, y 0: index \d+#[0-9A-F]{6}$/);
      // From the keyboard: the cursor starts on the first pixel, the arrow keys move it.
      const rows = read("expected/SAMPLE.BIN");
      await page.locator("#stage").focus();
      for (const key of ["ArrowRight", "ArrowRight", "ArrowDown", "Shift+ArrowDown"]) await page.keyboard.press(key);
      await page.locator("#pointer", { hasText: `x 2, y 11: index ${rows[11 * 320 + 2]}#` }).waitFor();
      await page.finish();
    });

    test("PNG and bitmap files become the MAP files the tools make", async () => {
      const page = await openPage(pageUrls[way]);
      const stems = corpus.map((name) => name.slice(0, name.indexOf(".")));
      const pngs = stems.map((stem) => asFile(`${stem}.png`, read(`expected/${stem}.png`)));
      await drop(page, [...pngs, asFile("PIC.BMP"), asFile("photo.png")]);
      for (const stem of stems) {
        run(options.pngtomap, ["-f", "-o", `expected/${stem}-back.map`, `expected/${stem}.png`]);
        await select(page, `${stem}.png`, `${stem}.map (from ${stem}.png)`);
        const got = await download(page, "Download MAP");
        assert.equal(got.name, `${stem}.map`);
        assert.ok(got.bytes.equals(read(`expected/${stem}-back.map`)), `${stem}.png back`);
        if (stem === "SAMPLE") assert.ok(got.bytes.equals(read("SAMPLE.MAP")), "the sample again");
      }
      await select(page, "PIC.BMP", "PIC.MAP (from PIC.BMP)");
      assert.ok((await download(page, "Download MAP")).bytes.equals(read("expected/PIC-bmp.MAP")));
      // Truecolour needs a palette file; with one, every file made takes its records.
      assert.match(await messages(page), /photo\.png: truecolour PNG file: choose a Palette file/);
      await page.setInputFiles("#palette-file", asFile("E0M0.MAP"));
      await page.locator("#palette-state", { hasText: "E0M0.MAP" }).waitFor();
      await select(page, "photo.png", "photo.map (from photo.png)");
      assert.ok((await download(page, "Download MAP")).bytes.equals(read("expected/photo.map")));
      await select(page, "PIC.BMP", "PIC.MAP (from PIC.BMP)");
      assert.ok((await download(page, "Download MAP")).bytes.equals(read("expected/PIC-bmp-pal.MAP")));
      // Without it again, the files are made as at first.
      await page.getByRole("button", { name: "Clear palette file" }).click();
      await page.locator("#palette-state", { hasText: "no palette file" }).waitFor();
      await select(page, "PIC.BMP", "PIC.MAP (from PIC.BMP)");
      assert.ok((await download(page, "Download MAP")).bytes.equals(read("expected/PIC-bmp.MAP")));
      assert.equal(await page.locator("#gallery li.refused", { hasText: "photo.png" }).count(), 1);
      await page.finish();
    });

    test("refused files are listed with the reason, and the rest still works", async () => {
      const page = await openPage(pageUrls[way]);
      const tooWide = Buffer.from([0x58, 0x30, 5, 0, 0x90, 0x01, 10, 0, 11, 0, 0]);
      await openFiles(page, [
        asFile("wide.png"),
        asFile("notes.txt", Buffer.from("not a picture\n")),
        asFile("DAMAGED.MAP", tooWide),
        asFile("EMPTY.MAP", Buffer.from("M0")),
        asFile("SAMPLE.MAP"),
      ]);
      const text = await messages(page);
      assert.match(text, /wide\.png: picture of 400 x 10 pixels/);
      assert.match(text, /notes\.txt: not a MAP, PNG or BMP file/);
      assert.match(text, /DAMAGED\.MAP: unsupported picture size 400 x 10/);
      assert.match(text, /EMPTY\.MAP: holds no pixels/);
      assert.equal(await page.locator("#gallery li.refused").count(), 4);
      await select(page, "SAMPLE.MAP");
      assert.ok((await download(page, "Download PNG")).bytes.equals(read("expected/SAMPLE.png")));
      await page.finish();
    });

    test("200 files at once, all as PNG in one zip as maptopng makes them", async () => {
      const folder = `many-${way === "http" ? "http" : "file"}`;
      mkdirSync(at(folder));
      const files = [];
      for (let i = 0; i < 200; ++i) {
        const source = corpus[i % corpus.length];
        const name = i % 2 ? `P${String(i).padStart(3, "0")}.MAP` : `p${String(i).padStart(3, "0")}.map`;
        writeFileSync(at(`${folder}/${name}`), read(source));
        files.push(asFile(`${folder}/${name}`));
      }
      const page = await openPage(pageUrls[way]);
      // Over http as a folder: the zip keeps the folder's name.
      const asFolder = way === "http";
      if (asFolder) {
        await page.setInputFiles("#open-folder", at(folder));
        await page.locator("#gallery li").nth(199).waitFor();
      } else {
        await openFiles(page, files.map((file) => ({ ...file, name: file.name.split("/")[1] })));
      }
      run(options.maptopng, readdirSync(at(folder)).map((name) => `${folder}/${name}`));
      const zip = await download(page, "Download all as PNG");
      const entries = unzipSync(new Uint8Array(zip.bytes));
      const made = readdirSync(at(folder)).filter((name) => /\.png$/i.test(name))
        .map((name) => (asFolder ? `${folder}/${name}` : name)).sort();
      assert.deepEqual(Object.keys(entries).sort(), made);
      for (const name of made) {
        assert.ok(Buffer.from(entries[name]).equals(read(asFolder ? name : `${folder}/${name}`)), name);
      }
      await page.finish();
    });
  });
}
