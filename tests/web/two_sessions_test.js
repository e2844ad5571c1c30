// Two administrators in two browser sessions edit the same server's settings page: B renames the
// server and unticks a codec, then A, whose page still shows the old settings, changes only the
// welcome message. Both changes stay. Usage: node two_sessions_test.js <base URL> <superadmin> <password> <out dir>
'use strict';
const path = require('path');
const { check, loopbackBase, newPage, run, submitSuperadminLogin } = require('./headless');

const [baseURL, user, password, outDir] = process.argv.slice(2);
const base = loopbackBase(baseURL);

// A page of a session of its own, logged in as superadmin with the first server selected.
async function loggedInPage(browser) {
  const page = await newPage(await browser.createBrowserContext(), base);
  await page.goto(new URL('slogin.html', base).href);
  await submitSuperadminLogin(page, user, password);
  await Promise.all([page.waitForNavigation(), page.click('#server-list a[href="select_server.vxcmd?serverid=1"]')]);
  check(new URL(page.url()).pathname === '/index.html', 'a session logs in and selects the server');
  return page;
}

async function save(page, who) {
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check((await page.$eval('.message p', (e) => e.innerText)) === 'server config has been changed',
    who + ' is told the configuration was changed');
}

run(outDir, async (browser) => {
  const a = await loggedInPage(browser);
  const b = await loggedInPage(browser);
  const settings = new URL('server_settings.html', base).href;
  const codec = 'input[name="CODECSPEEX8000"]';
  await a.goto(settings);
  const shownName = await a.$eval('#name', (e) => e.value);
  check(await a.$eval(codec, (e) => e.checked), 'the page shows Speex 8.0 allowed');

  await b.goto(settings);
  await b.$eval('#name', (e) => { e.value = ''; });
  await b.type('#name', 'renamed by B');
  await b.click(codec);
  await save(b, 'B');

  check(await a.$eval('#name', (e) => e.value) === shownName, "A's page still shows the old name");
  await a.$eval('#wm', (e) => { e.value = ''; });
  await a.type('#wm', 'welcome text by A');
  await save(a, 'A');

  await a.goto(settings);
  await a.screenshot({ path: path.join(outDir, 'two-sessions-settings.png'), fullPage: true });
  check(await a.$eval('#name', (e) => e.value) === 'renamed by B', "B's new name is kept");
  check(!(await a.$eval(codec, (e) => e.checked)), "B's unticked codec stays unticked");
  check(await a.$eval('#wm', (e) => e.value) === 'welcome text by A', "A's welcome message is stored");
});
