// Assembles the dashboard into one self-contained HTML document and writes it
// as a C++ source file for the peer core to embed.
//
//   node assemble.mjs <node_modules dir> <out .cpp> [<out .html>]
//
// The page (src/page.html) names its parts with markers, each on a line of its
// own: <!-- @css --> (the style sheet made by the Tailwind CLI from
// src/style.css and tailwind.config.cjs) and <!-- @script NAME --> (a library
// from node_modules or one of the page's own scripts). Every script goes inline;
// the Content-Security-Policy that the peer core sends with the page allows
// exactly these scripts by their SHA-256 hashes and no other origin.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [modules, outCpp, outHtml] = process.argv.slice(2);
if (!modules || !outCpp) {
  console.error('usage: node assemble.mjs <node_modules dir> <out .cpp> [<out .html>]');
  process.exit(2);
}

// The files each library ships for browsers (no module loader needed).
const scripts = {
  alpinejs: join(modules, 'alpinejs/dist/cdn.min.js'),
  chartjs: join(modules, 'chart.js/dist/chart.umd.js'),
  marked: join(modules, 'marked/marked.min.js'),
  dompurify: join(modules, 'dompurify/dist/purify.min.js'),
  helpers: join(here, 'src/helpers.cjs'),
  app: join(here, 'src/app.js'),
  head: join(here, 'src/head.js'),
};

function tailwindCss() {
  const scratch = mkdtempSync(join(tmpdir(), 'zurera-ui-'));
  try {
    const out = join(scratch, 'page.css');
    // The CLI's progress lines go to stderr: shown only when it fails.
    try {
      execFileSync(process.execPath, [join(modules, 'tailwindcss/lib/cli.js'), '--config', join(here, 'tailwind.config.cjs'),
        '--input', join(here, 'src/style.css'), '--output', out, '--minify'],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, BROWSERSLIST_IGNORE_OLD_DATA: '1' } });
    } catch (error) {
      throw new Error(`the Tailwind CLI failed: ${error.stderr ?? error.message}`);
    }
    return readFileSync(out, 'utf8');
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

const hashes = [];
function inlineScript(name) {
  const file = scripts[name];
  if (!file) throw new Error(`unknown script "${name}"`);
  // A closing script tag inside a library would end the element early.
  const text = readFileSync(file, 'utf8').replace(/<\/script/gi, '<\\/script');
  const body = `\n${text}\n`;
  hashes.push(`'sha256-${createHash('sha256').update(body, 'utf8').digest('base64')}'`);
  return `<script>${body}</script>`;
}

const css = tailwindCss();
const page = readFileSync(join(here, 'src/page.html'), 'utf8')
  .split('\n')
  .map((line) => {
    const trimmed = line.trim();
    if (trimmed === '<!-- @css -->') return `<style>\n${css}\n</style>`;
    const script = /^<!-- @script ([a-z]+) -->$/.exec(trimmed);
    return script ? inlineScript(script[1]) : line;
  })
  .join('\n');

// Alpine evaluates its expressions with Function, hence 'unsafe-eval'; inline
// styles come from Alpine's x-show and Chart.js. No other origin is allowed.
const csp = [
  "default-src 'none'",
  `script-src ${hashes.join(' ')} 'unsafe-eval'`,
  "style-src 'unsafe-inline'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'self'",
].join('; ');

// A C++ string literal of the page: printable ASCII as it is, every other byte
// (and the quote, backslash and question mark) as a three-digit octal escape,
// in lines of about 100 bytes.
function cppLiteral(text) {
  const bytes = Buffer.from(text, 'utf8');
  const lines = [];
  let line = '';
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += '\\' + b.toString(8).padStart(3, '0');
    if (line.length >= 100) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line) lines.push(`"${line}"`);
  return lines.join('\n');
}

const cpp = `// Made by peer/ui/assemble.mjs from peer/ui: do not edit.
#include <string_view>

namespace zurera {

namespace {
constexpr char kPage[] =
${cppLiteral(page)};
constexpr char kPolicy[] =
${cppLiteral(csp)};
}  // namespace

std::string_view dashboard_page_html() { return {kPage, sizeof(kPage) - 1}; }
std::string_view dashboard_page_csp() { return {kPolicy, sizeof(kPolicy) - 1}; }

}  // namespace zurera
`;
writeFileSync(outCpp, cpp);
if (outHtml) writeFileSync(outHtml, page);
