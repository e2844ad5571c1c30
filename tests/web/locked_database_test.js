// Through the pages while another process holds the database's write lock (the test that runs
// this holds it): the superadmin login gets in, and adding an account shows the error page, which
// says that the database refused it, with a status that tells the failure. Usage:
// node locked_database_test.js <base URL> <superadmin> <password> <out dir>
'use strict';
const path = require('path');
const { check, loopbackBase, newPage, run, submitSuperadminLogin } = require('./headless');

const [baseURL, user, password, outDir] = process.argv.slice(2);
const base = loopbackBase(baseURL);

run(outDir, async (browser) => {
  const page = await newPage(browser, base);
  await page.goto(new URL('slogin.html', base).href);
  await submitSuperadminLogin(page, user, password);

  await page.goto(new URL('saccounts.html', base).href);
  await page.type('#n', 'lockedout');
  await page.type('#p1', 'pw-locked');
  await page.type('#p2', 'pw-locked');
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(answer.status() === 503, 'the refused add answers 503: ' + answer.status());
  check(await page.$eval('.message h1', (e) => e.innerText) === 'error occured', 'the error page is shown');
  const text = await page.$eval('.message p', (e) => e.innerText);
  check(text.startsWith('database error: '), 'the page says that the database refused it: ' + text);
  await page.screenshot({ path: path.join(outDir, 'locked-database.png'), fullPage: true });
  await Promise.all([page.waitForNavigation(), page.click('.message .actions a.button')]);
  check(new URL(page.url()).pathname === '/index.html', 'its back button leads to the index');
});
