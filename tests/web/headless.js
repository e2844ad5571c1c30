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

// The superadmin login page, filled in and sent, on the page that shows it; the login must lead to
// the index with its list of virtual servers.
async function submitSuperadminLogin(page, user, password) {
  await page.type('#username', user);
  await page.type('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(new URL(page.url()).pathname === '/index.html', 'the login leads to the index');
  const servers = await page.$$eval('#server-list tr', (rows) => rows.slice(1).map((r) => r.innerText));
  check(servers.length >= 1, 'the index lists the virtual servers: ' + JSON.stringify(servers));
}

module.exports = { check, loopbackBase, newPage, run, submitSuperadminLogin };
