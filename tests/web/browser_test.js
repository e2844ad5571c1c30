// Logs in to the web administration in headless Chromium, looks at the virtual-server list and the
// account list, changes a setting, adds an account and deletes it again, and logs out. Usage: node browser_test.js <base URL> <superadmin> <password> <out dir>
'use strict';
const path = require('path');
const { check, loopbackBase, newPage, run, submitSuperadminLogin } = require('./headless');

const [baseURL, user, password, outDir] = process.argv.slice(2);
const base = loopbackBase(baseURL);

run(outDir, async (browser) => {
  const page = await newPage(browser, base);

  await page.goto(new URL('slogin.html', base).href);
  check(await page.$('form[action="login.vxcmd"]') !== null, 'the superadmin login page shows its form');
  await page.screenshot({ path: path.join(outDir, 'login.png'), fullPage: true });

  await submitSuperadminLogin(page, user, password);
  const images = await page.$$eval('#server-list img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
  check(images.length >= 1 && images.every(Boolean), 'the state symbols of the server list load');
  await page.screenshot({ path: path.join(outDir, 'index.png'), fullPage: true });

  await page.goto(new URL('saccounts.html', base).href);
  const accounts = await page.$$eval('#saccount-list tr', (rows) => rows.slice(1).map((r) => r.innerText));
  check(accounts.some((a) => a.includes(user)), 'the account list shows the superadmin: ' + JSON.stringify(accounts));
  await page.screenshot({ path: path.join(outDir, 'accounts.png'), fullPage: true });

  // A setting saved in its form is shown by the form afterwards.
  await page.goto(new URL('settings_basic.html', base).href);
  await page.$eval('#ispname', (e) => { e.value = ''; });
  await page.type('#ispname', 'Browser Hosting');
  await page.select('#country', '4428');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(new URL(page.url()).pathname === '/index.html', 'saving the settings leads to the index');
  await page.goto(new URL('settings_basic.html', base).href);
  check(await page.$eval('#ispname', (e) => e.value) === 'Browser Hosting', 'the changed hoster name is kept');
  check(await page.$eval('#country', (e) => e.value) === '4428', 'the chosen country is kept');

  // An account added in its form is listed; the question before deleting names it, and the
  // answer yes removes it.
  await page.goto(new URL('saccounts.html', base).href);
  await page.type('#n', 'browsermade');
  await page.type('#p1', 'pw-browser');
  await page.type('#p2', 'pw-browser');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check((await page.$eval('.message p', (e) => e.innerText)) === 'the user browsermade was added to server',
    'the new account is confirmed');
  await page.goto(new URL('saccounts.html', base).href);
  const added = await page.$$eval('#saccount-list tr', (rows) => rows.map((r) => r.innerText));
  check(added.some((a) => a.includes('browsermade')), 'the account list shows the new account');
  const deleteLink = await page.evaluateHandle(() => [...document.querySelectorAll('#saccount-list a')]
    .find((a) => a.href.includes('ask_delete_sclient') && a.href.includes('client=browsermade')));
  check(deleteLink.asElement() !== null, 'the new account has a delete link');
  await Promise.all([page.waitForNavigation(), deleteLink.asElement().click()]);
  check((await page.$eval('.message p', (e) => e.innerText)) === 'you really want do delete browsermade',
    'the question names the account');
  await Promise.all([page.waitForNavigation(), page.click('.message .actions a.button:not(.secondary)')]);
  check((await page.$eval('.message p', (e) => e.innerText)) === 'user deleted', 'the deletion is confirmed');
  await page.goto(new URL('saccounts.html', base).href);
  const left = await page.$$eval('#saccount-list tr', (rows) => rows.map((r) => r.innerText));
  check(!left.some((a) => a.includes('browsermade')) && left.some((a) => a.includes(user)),
    'the deleted account is gone, the others stay');

  await page.setViewport({ width: 360, height: 720 });
  await page.goto(new URL('index.html', base).href);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, 'a narrow screen needs no sideways scrolling');
  await page.screenshot({ path: path.join(outDir, 'index-narrow.png'), fullPage: true });

  await Promise.all([page.waitForNavigation(), page.click('a[href="logout.vxcmd"]')]);
  check(await page.$('form[action="login.vxcmd"]') !== null, 'the logout leads to the login page');
  await page.goto(new URL('index.html', base).href);
  check(await page.$('#server-list') === null, 'after the logout the index is not shown');
});
