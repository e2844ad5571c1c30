// Headless Chromium for the browser tests, driven by puppeteer-core: pages that reach only the
// loopback server under test, checks that say what they saw, and a bound on the whole run.
'use strict';
const fs = require('fs');
const puppeteer = require('puppeteer-core');

function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

// The base URL must be a loopback address; every other request of a page is refused.
function loopbackBase(baseURL) {
  const base = new URL(baseURL);
  if (!['127.0.0.1', '[::1]', 'localhost'].includes(base.hostname)) throw new Error('not a loopback URL: ' + baseURL);
  return base;
}

async function newPage(browserOrContext, base) {
  const page = await browserOrContext.newPage();
  page.setDefaultTimeout(15000);
  await page.setViewport({ width: 1024, height: 720 });
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.host === base.host || url.protocol === 'data:') request.continue();
    else request.abort();
  });
  return page;
}

// Runs test(browser) in a fresh headless browser; the process fails on an error or after 60 s.
function run(outDir, test) {
  (async () => {
    fs.mkdirSync(outDir, { recursive: true });
    const browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    // The whole test is bounded: a hang fails it instead of holding the test run.
    const timer = setTimeout(() => { console.error('timed out'); process.exit(2); }, 60000);
    try {
      await test(browser);
    } finally {
      clearTimeout(timer);
      await browser.close();
    }
  })().catch((e) => { console.error(e); process.exit(1); });
}

module.exports = { check, loopbackBase, newPage, run };
