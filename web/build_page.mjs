// Makes map-viewer.html: the page's template with its style and one script inlined, the
// script bundled by esbuild from src/main.js with the WebAssembly module's loader (the
// module itself inlined in the loader).
// Usage: node build_page.mjs MAP_CORE_JS OUTPUT_HTML
import { build } from "esbuild";
import { readFile, rename, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

const [corePath, outputPath] = process.argv.slice(2);
if (!corePath || !outputPath) {
  console.error("usage: node build_page.mjs MAP_CORE_JS OUTPUT_HTML");
  process.exit(1);
}
const source = fileURLToPath(new URL("src/", import.meta.url));
const bundle = await build({
  entryPoints: [source + "main.js"],
  alias: { "map-core": corePath },
  bundle: true,
  minify: true,
  format: "iife",
  target: "es2020",
  legalComments: "none",
  write: false,
  logLevel: "warning",
});
const script = bundle.outputFiles[0].text.replace(/<\/(script)/gi, "<\\/$1");
const style = await readFile(source + "style.css", "utf8");
const template = await readFile(source + "page.html", "utf8");
const page = template
  .replace("<!-- style -->", () => `<style>\n${style}</style>`)
  .replace("<!-- script -->", () => `<script>${script}</script>`);
// The page appears only when complete.
await writeFile(outputPath + ".part", page);
await rename(outputPath + ".part", outputPath);
