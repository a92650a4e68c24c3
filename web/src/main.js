// The page: files opened or dropped, a gallery of them, the viewer of the chosen picture and
// the downloads. Every conversion is done by the library through core.js.
import { zipSync } from "fflate";
import { loadCore } from "./core.js";

const $ = (id) => document.getElementById(id);
const items = [];
let core = null;
let current = null;
let zoomChosen = false;
let paletteName = null;

// ---- Messages ----

function say(text, kind = "error") {
  const line = document.createElement("p");
  line.className = kind;
  line.textContent = text;
  $("messages").append(line);
}

window.addEventListener("error", (event) => say(`Something went wrong: ${event.message}`));
window.addEventListener("unhandledrejection", (event) =>
  say(`Something went wrong: ${event.reason?.message ?? event.reason}`),
);

// ---- Names ----

// map names its outputs after the input up to its first dot.
function mapStyleName(name, extension) {
  const dot = name.indexOf(".");
  return (dot < 0 ? name : name.slice(0, dot)) + extension;
}

function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

function formatBytes(size) {
  return size < 10000 ? `${size} bytes` : `${(size / 1024).toFixed(1)} KB`;
}

// ---- Kinds of file ----

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function startsWith(bytes, values) {
  return bytes.length >= values.length && values.every((value, i) => bytes[i] === value);
}

// "map", "png", "bmp" or null: by the signatures of PNG files and bitmaps (which no MAP
// file starts with), else by the extension, else by a MAP file's first chunk.
function kindOf(name, bytes) {
  if (startsWith(bytes, PNG_SIGNATURE)) return "png";
  if (startsWith(bytes, [0x42, 0x4d])) return "bmp";
  const extension = extensionOf(name);
  if (extension === "map" || extension === "png" || extension === "bmp") return extension;
  // An E0 or M0 chunk.
  if (startsWith(bytes, [0x45, 0x30]) || startsWith(bytes, [0x4d, 0x30])) return "map";
  return null;
}

// ---- Opening ----

// As the command-line tools, larger files are refused unread: no picture needs more.
const MAX_INPUT_SIZE = 64 * 1024 * 1024;

function refuse(item, reason) {
  item.kind = "refused";
  item.reason = reason;
  item.picture = null;
  item.map = null;
}

function describeDecodeFailure(picture) {
  if (picture.unsupportedSize) {
    return `unsupported picture size ${picture.width} x ${picture.height} (at most 320 pixels a row and 64,000 in all)`;
  }
  if (picture.status < 0) return "not a MAP file the library can read";
  return "holds no pixels: not a MAP picture, or one without its pixel chunk";
}

function takeMap(item, bytes) {
  const picture = core.decode(bytes);
  if (picture.status < 0 || picture.width === 0 || picture.height === 0) {
    refuse(item, describeDecodeFailure(picture));
    return;
  }
  item.kind = "map";
  item.map = bytes;
  item.picture = picture;
}

// A PNG or bitmap made into a MAP file, with the palette file as it is now.
function encode(item) {
  const made = item.from === "png" ? core.pngToMap(item.source) : core.bitmapToMap(item.source);
  if (made === null) {
    const reason =
      item.from === "png" && core.needsPalette()
        ? `${core.message().split(":")[0]}: choose a Palette file (a MAP file) to map its colours to`
        : core.message();
    refuse(item, reason);
    return;
  }
  item.kind = "made";
  item.map = made;
  item.mapName = item.from === "png" ? core.outputName(item.name, "map") : mapStyleName(item.name, ".MAP");
  item.picture = core.decode(made);
}

// Reads the file and takes it as what it is.
async function take(item, file) {
  if (file.size > MAX_INPUT_SIZE) {
    refuse(item, "too large for a picture file (over 64 MB)");
    return;
  }
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    refuse(item, `cannot read it: ${error.message}`);
    return;
  }
  const kind = kindOf(file.name, bytes);
  if (kind === "map") {
    takeMap(item, bytes);
  } else if (kind === null) {
    refuse(item, "not a MAP, PNG or BMP file");
  } else {
    item.from = kind;
    item.source = bytes;
    encode(item);
  }
}

async function open(files) {
  if (core === null) return;
  for (const file of files) {
    const path = file.webkitRelativePath || file.relativePath || file.name;
    const item = { id: items.length, name: file.name, path, size: file.size, kind: null };
    items.push(item);
    await take(item, file);
    if (item.kind === "refused") say(`${path}: ${item.reason}`);
    addToGallery(item);
    if (current === null && item.picture) show(item);
  }
  updateCounts();
}

// ---- Gallery ----

function drawThumbnail(picture) {
  const scale = Math.min(1, 72 / picture.width, 46 / picture.height);
  const width = Math.max(1, Math.round(picture.width * scale));
  const height = Math.max(1, Math.round(picture.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const image = new ImageData(width, height);
  const { pixels, colours } = picture;
  for (let y = 0; y < height; ++y) {
    const row = Math.floor(((y + 0.5) * picture.height) / height) * picture.width;
    for (let x = 0; x < width; ++x) {
      const index = pixels[row + Math.floor(((x + 0.5) * picture.width) / width)];
      const at = 4 * (y * width + x);
      image.data[at] = colours[3 * index];
      image.data[at + 1] = colours[3 * index + 1];
      image.data[at + 2] = colours[3 * index + 2];
      image.data[at + 3] = 255;
    }
  }
  canvas.getContext("2d").putImageData(image, 0, 0);
  canvas.setAttribute("aria-hidden", "true");
  return canvas;
}

function detailOf(item) {
  const { picture } = item;
  const size = `${picture.width} x ${picture.height}`;
  if (item.kind === "made") return `${size}, made into ${item.mapName}`;
  return `${size}, ${formatBytes(item.size)}${picture.truncated ? ", cut short" : ""}`;
}

function galleryEntry(item) {
  const entry = document.createElement("li");
  entry.dataset.id = item.id;
  const thumb = document.createElement("span");
  thumb.className = "thumb";
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = item.path;
  const detail = document.createElement("span");
  detail.className = "detail";
  const text = document.createElement("span");
  text.append(name, detail);
  if (item.kind === "refused") {
    entry.className = "refused";
    thumb.textContent = "\u26a0";
    thumb.setAttribute("aria-hidden", "true");
    detail.textContent = `Refused: ${item.reason}`;
    entry.append(thumb, text);
    return entry;
  }
  thumb.append(drawThumbnail(item.picture));
  detail.textContent = detailOf(item);
  const button = document.createElement("button");
  button.type = "button";
  button.addEventListener("click", () => show(item));
  button.append(thumb, text);
  entry.append(button);
  return entry;
}

function addToGallery(item) {
  item.entry = galleryEntry(item);
  $("gallery").append(item.entry);
}

function updateCounts() {
  const maps = items.filter((item) => item.kind === "map").length;
  $("gallery-count").textContent = items.length ? `(${items.length})` : "";
  $("gallery-empty").hidden = items.length > 0;
  $("download-all").disabled = maps === 0;
}

// ---- Viewer ----

const palette = [];

function hex(colours, index) {
  return (
    "#" +
    [0, 1, 2].map((c) => colours[3 * index + c].toString(16).padStart(2, "0")).join("").toUpperCase()
  );
}

function buildPalette() {
  for (let i = 0; i < 256; ++i) {
    const swatch = document.createElement("span");
    palette.push(swatch);
    $("palette").append(swatch);
  }
}

function showPalette(picture) {
  for (let i = 0; i < 256; ++i) {
    const colour = hex(picture.colours, i);
    palette[i].style.background = colour;
    palette[i].title = `${i}: ${colour}`;
  }
  $("palette").setAttribute(
    "aria-label",
    `Palette: entries ${picture.firstIndex} to ${picture.lastIndex} of the ${picture.m0Length ? "file's M0" : "built-in"} palette`,
  );
}

function fact(term, value, className) {
  const dt = document.createElement("dt");
  dt.textContent = term;
  const dd = document.createElement("dd");
  dd.textContent = value;
  if (className) dd.className = className;
  return [dt, dd];
}

function showFacts(item) {
  const { picture } = item;
  const facts = [
    fact("Size", `${picture.width} x ${picture.height} pixels`),
    fact("Pixel chunk", picture.pixelChunk === "X1" ? "X1 (two pixels a byte)" : "X0 (a pixel a byte)"),
    fact("E0 chunk", picture.e0Length ? `present (length ${picture.e0Length})` : "absent"),
    fact("M0 chunk", picture.m0Length ? `present (length ${picture.m0Length})` : "absent: built-in palette"),
    fact("First index", String(picture.firstIndex)),
    fact("Last index", String(picture.lastIndex)),
    fact("File", formatBytes(item.kind === "made" ? item.map.length : item.size)),
  ];
  if (item.kind === "made") facts.push(fact("Made from", item.path));
  if (picture.truncated) facts.push(fact("Cut short", "yes: the rest of the picture is zeros", "cut"));
  $("facts").replaceChildren(...facts.flat());
}

function drawPicture(picture) {
  const canvas = $("picture");
  canvas.width = picture.width;
  canvas.height = picture.height;
  const image = new ImageData(picture.width, picture.height);
  const { pixels, colours } = picture;
  for (let i = 0; i < pixels.length; ++i) {
    const index = pixels[i];
    image.data[4 * i] = colours[3 * index];
    image.data[4 * i + 1] = colours[3 * index + 1];
    image.data[4 * i + 2] = colours[3 * index + 2];
    image.data[4 * i + 3] = 255;
  }
  canvas.getContext("2d").putImageData(image, 0, 0);
  canvas.setAttribute("aria-label", `The picture, ${picture.width} x ${picture.height} pixels`);
}

function applyZoom() {
  const zoom = Number($("zoom").value);
  $("zoom-value").textContent = `${zoom}x`;
  if (current) {
    $("picture").style.width = `${current.picture.width * zoom}px`;
    $("picture").style.height = `${current.picture.height * zoom}px`;
  }
  if (cursor !== null) placeCursor();
}

// The largest zoom that shows the whole picture in the room the viewer has.
function fittingZoom(picture) {
  const width = $("picture-column").clientWidth - 18;
  const height = Math.max(200, window.innerHeight - 260);
  return Math.max(1, Math.min(8, Math.floor(Math.min(width / picture.width, height / picture.height))));
}

function show(item) {
  if (current?.entry) current.entry.querySelector("button")?.removeAttribute("aria-current");
  current = item;
  item.entry?.querySelector("button")?.setAttribute("aria-current", "true");
  $("viewer").hidden = false;
  $("viewer-title").textContent = item.kind === "made" ? `${item.mapName} (from ${item.path})` : item.path;
  $("download-map").hidden = item.kind !== "made";
  cursor = null;
  $("cursor").hidden = true;
  if (!zoomChosen) $("zoom").value = String(fittingZoom(item.picture));
  drawPicture(item.picture);
  applyZoom();
  showFacts(item);
  showPalette(item.picture);
  $("pointer").textContent = "Point at the picture to see a pixel's index and colour.";
}

let highlighted = null;
let cursor = null; // the keyboard's pixel, { x, y }

// Tells the index and colour of pixel x, y of the current picture.
function describePixel(x, y) {
  const { picture } = current;
  const index = picture.pixels[y * picture.width + x];
  const colour = hex(picture.colours, index);
  const swatch = document.createElement("span");
  swatch.className = "swatch";
  swatch.style.background = colour;
  $("pointer").replaceChildren(`x ${x}, y ${y}: index ${index}`, swatch, colour);
  highlighted?.classList.remove("current");
  highlighted = palette[index];
  highlighted.classList.add("current");
}

function showPointer(event) {
  if (!current) return;
  const { picture } = current;
  const box = $("picture").getBoundingClientRect();
  const x = Math.floor(((event.clientX - box.left) / box.width) * picture.width);
  const y = Math.floor(((event.clientY - box.top) / box.height) * picture.height);
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
  describePixel(x, y);
}

function placeCursor() {
  const mark = $("cursor");
  mark.hidden = cursor === null;
  if (cursor === null) return;
  const zoom = Number($("zoom").value);
  Object.assign(mark.style, {
    left: `${cursor.x * zoom}px`,
    top: `${cursor.y * zoom}px`,
    width: `${zoom}px`,
    height: `${zoom}px`,
  });
  mark.scrollIntoView({ block: "nearest", inline: "nearest" });
  describePixel(cursor.x, cursor.y);
}

const CURSOR_STEPS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

// Arrow keys move the pixel cursor (by 10 with Shift), + and - change the zoom.
function stageKey(event) {
  if (!current) return;
  const { width, height } = current.picture;
  if (event.key === "+" || event.key === "=" || event.key === "-") {
    const zoom = Number($("zoom").value) + (event.key === "-" ? -1 : 1);
    $("zoom").value = String(Math.max(1, Math.min(8, zoom)));
    zoomChosen = true;
    applyZoom();
  } else if (CURSOR_STEPS[event.key]) {
    const [dx, dy] = CURSOR_STEPS[event.key].map((step) => step * (event.shiftKey ? 10 : 1));
    const from = cursor ?? { x: 0, y: 0 };
    cursor = {
      x: Math.max(0, Math.min(width - 1, from.x + dx)),
      y: Math.max(0, Math.min(height - 1, from.y + dy)),
    };
  } else {
    return;
  }
  event.preventDefault();
  placeCursor();
}

// ---- Downloads ----

function save(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The current item's MAP file, decoded again so that the library holds its picture.
function decodeCurrent() {
  core.decode(current.map);
}

function pngName(item) {
  return core.outputName(item.kind === "made" ? item.mapName : item.path, "png");
}

function downloadPng() {
  decodeCurrent();
  const png = core.png();
  if (png === null) return say(`${current.path}: ${core.message()}`);
  save(png, pngName(current).split("/").pop(), "image/png");
}

function downloadBitmap() {
  decodeCurrent();
  const bitmap = core.bitmap();
  if (bitmap === null) return say(`${current.path}: cannot make the bitmap`);
  save(bitmap, mapStyleName(current.kind === "made" ? current.mapName : current.name, ".BMP"), "image/bmp");
}

function downloadBinary() {
  decodeCurrent();
  const binary = core.binary();
  if (binary === null) return say(`${current.path}: cannot make the binary image`);
  save(binary, mapStyleName(current.kind === "made" ? current.mapName : current.name, ".BIN"), "application/octet-stream");
}

function downloadMap() {
  save(current.map, current.mapName.split("/").pop(), "application/octet-stream");
}

// Every opened MAP file as maptopng makes it, in one zip (stored: PNG data is compressed).
function downloadAll() {
  const files = {};
  for (const item of items) {
    if (item.kind !== "map") continue;
    core.decode(item.map);
    const png = core.png();
    if (png === null) {
      say(`${item.path}: ${core.message()}`);
      continue;
    }
    const first = core.outputName(item.path, "png");
    let name = first;
    for (let copy = 2; name in files; ++copy) name = first.replace(/(\.[^./]*)?$/, ` (${copy})$1`);
    files[name] = [png, { level: 0 }];
  }
  save(zipSync(files), "pictures.zip", "application/zip");
}

// ---- Palette file ----

async function choosePalette(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const status = core.setPalette(bytes);
  if (status < 0) {
    say(`${file.name}: cannot be read as a palette file`);
    return;
  }
  if (status === 1) say(`${file.name}: a chunk of the palette file is cut short`, "warning");
  paletteName = file.name;
  reencode();
}

function clearPalette() {
  core.clearPalette();
  paletteName = null;
  reencode();
}

// The PNG and bitmap files opened so far, made again with the palette file as it is now.
function reencode() {
  $("palette-state").textContent = paletteName
    ? `${paletteName}: its records go into every MAP file made`
    : "no palette file";
  $("palette-clear").hidden = paletteName === null;
  for (const item of items) {
    if (!item.source) continue;
    encode(item);
    if (item.kind === "refused") say(`${item.path}: ${item.reason}`);
    const entry = galleryEntry(item);
    item.entry.replaceWith(entry);
    item.entry = entry;
    if (current === item) {
      if (item.picture) show(item);
      else {
        current = null;
        $("viewer").hidden = true;
      }
    }
  }
  if (current === null) {
    const first = items.find((item) => item.picture);
    if (first) show(first);
  }
}

// ---- Dropping ----

// The files of a dropped folder entry and all below it.
async function entryFiles(entry, prefix = "") {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    file.relativePath = prefix + file.name;
    return [file];
  }
  const reader = entry.createReader();
  const found = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const child of batch) found.push(...(await entryFiles(child, `${prefix}${entry.name}/`)));
  }
  return found;
}

async function droppedFiles(transfer) {
  const entries = [...(transfer.items ?? [])].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (entries.length === 0 || entries.every((entry) => entry.isFile)) return [...transfer.files];
  const files = [];
  for (const entry of entries) files.push(...(await entryFiles(entry)));
  return files;
}

function setUpDropping() {
  let depth = 0;
  const overlay = $("drop-overlay");
  document.addEventListener("dragenter", (event) => {
    event.preventDefault();
    depth += 1;
    overlay.hidden = false;
  });
  document.addEventListener("dragover", (event) => event.preventDefault());
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  document.addEventListener("drop", async (event) => {
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    await open(await droppedFiles(event.dataTransfer));
  });
}

// ---- Start ----

function setUpControls() {
  const picker = (button, input, take) => {
    $(button).addEventListener("click", () => $(input).click());
    $(input).addEventListener("change", async () => {
      const files = [...$(input).files];
      $(input).value = "";
      await take(files);
    });
  };
  picker("open-files-button", "open-files", open);
  picker("open-folder-button", "open-folder", open);
  picker("palette-button", "palette-file", (files) => files.length && choosePalette(files[0]));
  $("palette-clear").addEventListener("click", clearPalette);
  $("download-all").addEventListener("click", downloadAll);
  $("download-png").addEventListener("click", downloadPng);
  $("download-bmp").addEventListener("click", downloadBitmap);
  $("download-bin").addEventListener("click", downloadBinary);
  $("download-map").addEventListener("click", downloadMap);
  $("zoom").addEventListener("input", () => {
    zoomChosen = true;
    applyZoom();
  });
  $("picture").addEventListener("mousemove", showPointer);
  $("stage").addEventListener("keydown", stageKey);
  // The keyboard's cursor starts at the first pixel.
  $("stage").addEventListener("focus", () => {
    if (current && cursor === null) {
      cursor = { x: 0, y: 0 };
      placeCursor();
    }
  });
  setUpDropping();
}

async function start() {
  buildPalette();
  setUpControls();
  try {
    core = await loadCore();
  } catch (error) {
    say(`The converter could not start in this browser: ${error.message}`);
    return;
  }
  // For the benchmark: the library's own calls, timed in the page.
  window.mapViewer = { benchmark: (bytes, count) => core.benchmark(bytes, count) };
  document.body.dataset.ready = "true";
}

start();
