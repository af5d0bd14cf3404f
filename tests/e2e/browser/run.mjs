// Runs one browser job for the pytest suites and prints its outcome as JSON.
// Job (JSON on stdin): {url, actions: [...], screenshot?: path, timeout_ms?, viewport?: [w, h]}
// Actions, in order:
//   {"goto": url} {"click": sel} {"fill": [sel, value]} {"select": [sel, value]}
//   {"check": sel} {"wait_for": sel} {"wait_url": substring} {"sleep_ms": n}
//   {"text": sel}   -> pushes the element's innerText to results
//   {"eval": "js"}  -> pushes the value of the expression to results
//   {"screenshot": path} {"viewport": [width, height]}
//   {"upload": [sel, path]}  (sets a file input)
//   {"wait_text": [sel, text]}    -> waits until the element's innerText holds text
//   {"wait_js": "js"}  -> waits until the expression is true
// Output: {url, title, results, console_errors, page_errors, error?}
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const job = JSON.parse(readFileSync(0, 'utf8'));
const profile = mkdtempSync(join(tmpdir(), 'vesk-chromium-'));
const out = { url: null, title: null, results: [], console_errors: [], page_errors: [] };
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    viewport: job.viewport ? { width: job.viewport[0], height: job.viewport[1] } : undefined,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(job.timeout_ms ?? 15000);
  page.on('console', (m) => { if (m.type() === 'error') out.console_errors.push(m.text()); });
  page.on('pageerror', (e) => out.page_errors.push(String(e)));
  if (job.url) await page.goto(job.url);
  for (const a of job.actions ?? []) {
    if ('goto' in a) await page.goto(a.goto);
    else if ('click' in a) await page.click(a.click);
    else if ('fill' in a) await page.fill(a.fill[0], a.fill[1]);
    else if ('select' in a) await page.selectOption(a.select[0], a.select[1]);
    else if ('check' in a) await page.check(a.check);
    else if ('wait_for' in a) await page.waitForSelector(a.wait_for);
    else if ('wait_url' in a) await page.waitForURL((u) => u.toString().includes(a.wait_url));
    else if ('sleep_ms' in a) await page.waitForTimeout(a.sleep_ms);
    else if ('text' in a) out.results.push(await page.innerText(a.text));
    else if ('eval' in a) out.results.push(await page.evaluate(a.eval));
    else if ('screenshot' in a) await page.screenshot({ path: a.screenshot, fullPage: true });
    else if ('viewport' in a) await page.setViewportSize({ width: a.viewport[0], height: a.viewport[1] });
    else if ('upload' in a) await page.setInputFiles(a.upload[0], a.upload[1]);
    else if ('wait_text' in a) {
      await page.waitForFunction(([s, t]) => {
        const el = document.querySelector(s);
        return el !== null && el.innerText.includes(t);
      }, a.wait_text);
    }
    else if ('wait_js' in a) await page.waitForFunction(a.wait_js);
    else throw new Error('unknown action ' + JSON.stringify(a));
  }
  if (job.screenshot) await page.screenshot({ path: job.screenshot, fullPage: true });
  out.url = page.url();
  out.title = await page.title();
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(out) + '\n');
