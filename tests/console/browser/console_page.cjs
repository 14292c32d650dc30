// Drives headless Chromium (Debian's, found on PATH) through the console's page against the real
// server and client that console_browser_test.cpp started. Exits 0 when every step held, 1 with
// the step that did not. Environment: CONSOLE_URL, OPERATOR_TOKEN, VIEWER_TOKEN, CLIENT_UUID,
// PCRWRITE (a shell command that extends the client's PCR 8), QUOTE_PERIOD_S, SHOT_DIR, CHROMIUM.
'use strict';
const { chromium } = require('playwright-core');
const { execSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const env = (k) => { if (!process.env[k]) throw new Error(`${k} is not set`); return process.env[k]; };
const url = env('CONSOLE_URL');
const client = env('CLIENT_UUID');
const shots = env('SHOT_DIR');
const period = Number(env('QUOTE_PERIOD_S'));
fs.mkdirSync(shots, { recursive: true });

let step = 'starting';
function check(ok, what) { if (!ok) throw new Error(`${step}: ${what}`); }

async function signIn(page, token) {
  await page.goto(url);
  await page.locator('#token').focus();
  await page.keyboard.type(token);
  await page.keyboard.press('Enter');
  await page.locator('#who-text').waitFor({ state: 'visible' });
}

const standingCell = (page) => page.locator(`#fleet-table tr[data-node="${client}"] [data-standing]`);

// Waits until the fleet table shows the client `standing` (the page's own policy forbids the
// evaluated predicates of waitForFunction, so the cell is read from outside).
async function waitStanding(page, standing, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const cell = standingCell(page);
    if (await cell.count() && await cell.first().getAttribute('data-standing') === standing) return;
    check(Date.now() < until, `the client never showed ${standing} within ${ms / 1000} s`);
    await page.waitForTimeout(100);
  }
}

// Tabs until the element `selector` has the focus; false when it never gets it.
async function tabTo(page, selector, most = 40) {
  for (let i = 0; i < most; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return true;
  }
  return false;
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trustbus-chromium-'));
  const root = process.getuid && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env('CHROMIUM'),
    headless: true,
    chromiumSandbox: !root,  // --no-sandbox only as root, where Chromium's sandbox cannot run
    ignoreHTTPSErrors: true,  // the console's certificate is the test's own
    viewport: { width: 1200, height: 800 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  // The page must need nothing from anywhere but the console.
  const foreign = [];
  context.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('data:')) foreign.push(r.url()); });
  try {
    step = 'a viewer sees the pending node and no approve button';
    const viewer = await context.newPage();
    await signIn(viewer, env('VIEWER_TOKEN'));
    await viewer.goto(`${url}#/enrollments`);
    await viewer.locator(`#enroll-table tr[data-node="${client}"]`).waitFor();
    check(await viewer.locator('#enroll-table button.approve').count() === 0, 'the viewer was offered an approve button');
    await viewer.screenshot({ path: path.join(shots, 'enrollments-viewer.png') });

    step = "a viewer's forged approval is refused";
    const forged = await viewer.evaluate(async ([uuid]) => {
      const token = sessionStorage.getItem('trustbus-token');
      const r = await fetch(`/api/v1/enrollments/${uuid}/approve`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
      return { status: r.status, body: await r.text() };
    }, [client]);
    check(forged.status === 403, `the forged POST was answered ${forged.status} ${forged.body}`);

    step = 'an operator approves the pending node from the page, by keyboard';
    const operator = await context.newPage();
    await signIn(operator, env('OPERATOR_TOKEN'));
    await operator.locator('#fleet-table tbody tr').first().waitFor();
    await operator.goto(`${url}#/enrollments`);
    const button = operator.locator(`#enroll-table tr[data-node="${client}"] button.approve`);
    await button.waitFor();
    await operator.screenshot({ path: path.join(shots, 'enrollments-operator.png') });
    check(await tabTo(operator, `#enroll-table tr[data-node="${client}"] button.approve`), 'Tab never reached the approve button');
    await operator.keyboard.press('Enter');
    await operator.locator(`#enroll-table tr[data-node="${client}"]`).waitFor({ state: 'detached' });

    step = 'the fleet table shows the client good, without a reload';
    check(await tabTo(operator, 'nav a[data-view="fleet"]'), 'Tab never reached the fleet link');
    await operator.keyboard.press('Enter');
    await waitStanding(operator, 'good', 30000);
    await operator.screenshot({ path: path.join(shots, 'fleet-good.png') });

    step = 'a pcrwrite turns the client failing on the page within one quote interval';
    const loads = [];
    operator.on('framenavigated', (f) => { if (f === operator.mainFrame()) loads.push(f.url()); });
    const before = Date.now();
    execSync(env('PCRWRITE'), { stdio: 'inherit' });
    // One period (and its jitter), the quote's own time and the stream's delivery, with room
    // for a loaded machine (a sanitizer build runs every step several times slower); the time
    // it took is printed below.
    await waitStanding(operator, 'failing', (period * 2 + 15) * 1000);
    check(loads.every((u) => u.includes('#')), `the page was loaded again: ${loads}`);
    console.log(`failing on the page ${((Date.now() - before) / 1000).toFixed(1)} s after the pcrwrite (period ${period} s)`);
    await operator.screenshot({ path: path.join(shots, 'fleet-failing.png') });

    step = 'the fleet table filters by standing and sorts';
    await operator.selectOption('#standing-filter', 'good');
    check(await standingCell(operator).count() === 0, 'the filter good still shows the failing node');
    await operator.selectOption('#standing-filter', 'failing');
    check(await standingCell(operator).count() === 1, 'the filter failing hides the failing node');
    await operator.selectOption('#standing-filter', '');
    await operator.locator('th button[data-sort="failures"]').click();
    check(await operator.locator('th:has(button[data-sort="failures"])').getAttribute('aria-sort') === 'ascending', 'no sort');

    step = 'the page names the verdicts of measurement logs';
    const named = await operator.evaluate(() => [17, 18, 19, 20, 21, 22].map((v) => verdictText(v)));
    check(JSON.stringify(named) === JSON.stringify(['17 boot log not replayed', '18 boot entry not allowed',
      '19 runtime list out of step', '20 runtime entry not allowed', '21 logs unreadable', '22 policy not loaded']),
    `the verdicts are shown as ${named}`);

    step = "the node's page charts its verdicts";
    await operator.goto(`${url}#/node/${client}`);
    await operator.locator('#chart svg circle.quote.failing').first().waitFor();
    check(await operator.locator('#chart svg circle.quote.good').count() >= 1, 'no good quote drawn');
    check(await operator.locator('#chart svg rect.band.failing').count() >= 1, 'no failing band drawn');
    check(await operator.locator('#chart svg line.restart').count() >= 1, 'no restart marked');
    await operator.locator('#history-table button.link').first().click();
    await operator.locator('#report-facts dd').first().waitFor();
    check((await operator.locator('#node-facts').textContent()).includes("an operator's approval"), 'no root of the key shown');
    await operator.screenshot({ path: path.join(shots, 'node.png'), fullPage: true });

    step = "a viewer sees no revoke button on the node's page";
    await viewer.goto(`${url}#/node/${client}`);
    await viewer.locator('#node-facts dd').first().waitFor();
    await viewer.locator('#node-actions', { hasText: 'needs an operator' }).waitFor();
    check(await viewer.locator('#node-actions button.revoke').count() === 0, 'the viewer was offered a revoke button');

    step = "an operator revokes the node's key from its page, by keyboard";
    await operator.locator('#node-actions button.revoke').waitFor();
    check(await tabTo(operator, '#node-actions button.revoke'), 'Tab never reached the revoke button');
    await operator.keyboard.press('Enter');
    // The first press only asks; the confirming button has the focus.
    check(await operator.evaluate(() => document.activeElement.matches('#node-actions button.revoke.confirm')), 'no confirming button');
    await operator.keyboard.press('Enter');
    await operator.locator('#node-facts dd', { hasText: 'revoked' }).first().waitFor();
    check(await operator.locator('#node-actions button.revoke').count() === 0, 'a revoked key is offered for revocation again');
    await operator.screenshot({ path: path.join(shots, 'node-revoked.png'), fullPage: true });

    step = 'the live audit feed shows the verdicts as they come';
    await operator.goto(`${url}#/audit`);
    await operator.locator('#audit-feed li', { hasText: 'attest_registry' }).first().waitFor();
    check(await operator.locator('#stream-state').textContent() === 'live', 'the stream is not live');
    await operator.screenshot({ path: path.join(shots, 'audit.png') });

    step = "the page fits a phone's width";
    await operator.setViewportSize({ width: 390, height: 844 });
    await operator.goto(`${url}#/fleet`);
    await operator.locator(`#fleet-table tr[data-node="${client}"]`).waitFor();
    const overflow = await operator.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `the page is ${overflow} px wider than the phone`);
    await operator.screenshot({ path: path.join(shots, 'fleet-phone.png') });

    step = 'nothing came from the network';
    check(foreign.length === 0, `requests elsewhere: ${foreign.join(', ')}`);
    console.log('console page: every step held');
  } catch (e) {
    console.error(`console page: ${e.message}`);
    for (const p of context.pages()) await p.screenshot({ path: path.join(shots, `failed-${context.pages().indexOf(p)}.png`) }).catch(() => {});
    process.exitCode = 1;
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})();
