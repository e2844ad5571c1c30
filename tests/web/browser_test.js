// Logs in to the web administration in headless Chromium, looks at the virtual-server list and the
// account list, and logs out. Usage: node browser_test.js <base URL> <superadmin> <password> <out dir>
// The base URL must be a loopback address; every other request of the page is refused.
'use strict';
const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [baseURL, user, password, outDir] = process.argv.slice(2);
const base = new URL(baseURL);
if (!['127.0.0.1', '[::1]', 'localhost'].includes(base.hostname)) throw new Error('not a loopback URL: ' + baseURL);

function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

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
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    await page.setViewport({ width: 1024, height: 720 });
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.host === base.host || url.protocol === 'data:') request.continue();
      else request.abort();
    });

    await page.goto(new URL('slogin.html', base).href);
    check(await page.$('form[action="login.vxcmd"]') !== null, 'the superadmin login page shows its form');
    await page.screenshot({ path: path.join(outDir, 'login.png'), fullPage: true });

    await page.type('#username', user);
    await page.type('#password', password);
    await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
    check(new URL(page.url()).pathname === '/index.html', 'the login leads to the index');
    const servers = await page.$$eval('#server-list tr', (rows) => rows.slice(1).map((r) => r.innerText));
    check(servers.length >= 1, 'the index lists the virtual servers: ' + JSON.stringify(servers));
    const images = await page.$$eval('#server-list img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
    check(images.length >= 1 && images.every(Boolean), 'the state symbols of the server list load');
    await page.screenshot({ path: path.join(outDir, 'index.png'), fullPage: true });

    await page.goto(new URL('saccounts.html', base).href);
    const accounts = await page.$$eval('#saccount-list tr', (rows) => rows.slice(1).map((r) => r.innerText));
    check(accounts.some((a) => a.includes(user)), 'the account list shows the superadmin: ' + JSON.stringify(accounts));
    await page.screenshot({ path: path.join(outDir, 'accounts.png'), fullPage: true });

    await page.setViewport({ width: 360, height: 720 });
    await page.goto(new URL('index.html', base).href);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, 'a narrow screen needs no sideways scrolling');
    await page.screenshot({ path: path.join(outDir, 'index-narrow.png'), fullPage: true });

    await Promise.all([page.waitForNavigation(), page.click('a[href="logout.vxcmd"]')]);
    check(await page.$('form[action="login.vxcmd"]') !== null, 'the logout leads to the login page');
    await page.goto(new URL('index.html', base).href);
    check(await page.$('#server-list') === null, 'after the logout the index is not shown');
  } finally {
    clearTimeout(timer);
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
