// Browser tests of the local pages src/ui/splash.html and src/ui/setup.html, opened from the
// source tree over file:// as the window opens them, with a stub bridge on window.trovela.api.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { UI_DIR, launchBrowser, newPage, screenshot, settle, uiUrl } = require('./support/browser');

const LOGO_URI = 'data:image/png;base64,' +
  fs.readFileSync(path.join(UI_DIR, 'assets', 'logo.png')).toString('base64');

// The first state of an attempt, as the launcher sends it.
const FIRST_STATE = {
  step: 'discovering', progress: 0, message: 'Scanning network...', error: '', serverIp: '',
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(file, options = {}) {
  const page = await newPage(browser, options);
  page.requests = [];
  page.on('request', (request) => page.requests.push(request.url()));
  await page.goto(uiUrl(file));
  return page;
}

async function update(page, state) {
  await page.evaluate((s) => window.onSetupUpdate(s), state);
  await settle(page);
}

// What the setup page shows to a person: only the visible texts count.
async function shownSetup(page) {
  return page.evaluate(() => {
    const visible = (id) => {
      const node = document.getElementById(id);
      return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
    };
    const shownText = (id) => (visible(id) ? document.getElementById(id).textContent.trim() : null);
    const track = document.querySelector('#progress').getBoundingClientRect();
    const fill = document.getElementById('progress-bar').getBoundingClientRect();
    return {
      step: document.body.getAttribute('data-step'),
      title: shownText('step-title'),
      message: shownText('step-message'),
      progress: visible('progress') ? Math.round((fill.width / track.width) * 100) : null,
      progressText: shownText('progress-value'),
      server: shownText('server-ip'),
      error: shownText('error-text'),
      retry: visible('retry'),
    };
  });
}

describe('both pages', () => {
  for (const file of ['splash.html', 'setup.html']) {
    test(`${file}: setLogo shows the image; without it the drawn mark stands in`, async () => {
      const cases = [
        { name: 'no setLogo call', logo: null, image: false },
        { name: 'the launcher logo', logo: LOGO_URI, image: true },
        { name: 'an undecodable image', logo: 'data:image/png;base64,AAAA', image: false },
      ];
      for (const c of cases) {
        const page = await openPage(file, { bridge: false });
        if (c.logo !== null) {
          await page.evaluate((uri) => window.setLogo(uri), c.logo);
          await page.waitForFunction(() => {
            const img = document.getElementById('logo');
            return img.complete;
          });
        }
        const seen = await page.evaluate(() => {
          const img = document.getElementById('logo');
          const shown = (node) => node.getClientRects().length > 0;
          return {
            image: shown(img),
            fallback: shown(document.getElementById('logo-fallback')),
            src: img.getAttribute('src'),
            width: img.naturalWidth,
          };
        });
        assert.equal(seen.image, c.image, `${c.name}: image shown`);
        assert.equal(seen.fallback, !c.image, `${c.name}: drawn mark shown`);
        assert.equal(seen.src, c.logo, `${c.name}: image source`);
        if (c.image) assert.equal(seen.width, 256, c.name);
        assert.deepEqual(page.errors, [], c.name);
        if (file === 'splash.html' && c.image) await screenshot(page, 'splash.png');
        await page.context().close();
      }
    });

    test(`${file}: loads nothing but itself and has the window's background`, async () => {
      const page = await openPage(file, { bridge: false });
      await page.evaluate((uri) => window.setLogo && window.setLogo(uri), LOGO_URI);
      await page.waitForLoadState('load');
      const foreign = page.requests.filter((url) => url !== uiUrl(file) && !url.startsWith('data:'));
      assert.deepEqual(foreign, [], 'no request beyond the page file');
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, 'rgb(248, 250, 252)');
      await page.context().close();
    });
  }
});

describe('setup page', () => {
  test('renders every step word', async () => {
    const page = await openPage('setup.html');
    await page.evaluate((uri) => window.setLogo(uri), LOGO_URI);
    const cases = [
      { state: { step: 'idle', progress: 0, message: '', error: '', serverIp: '' },
        title: 'Getting ready', message: null, server: null, error: null },
      { state: FIRST_STATE,
        title: 'Finding your Trovela server', message: 'Scanning network...', server: null, error: null },
      { state: { step: 'discovering', progress: 100, message: 'Found: 192.168.77.10', error: '',
                 serverIp: '192.168.77.10' },
        title: 'Finding your Trovela server', message: 'Found: 192.168.77.10',
        server: '192.168.77.10', error: null },
      { state: { step: 'downloading', progress: 30, message: 'Connecting...', error: '',
                 serverIp: '192.168.77.10' },
        title: 'Downloading certificate', message: 'Connecting...', server: '192.168.77.10',
        error: null },
      { state: { step: 'installing', progress: 75, message: 'Installing...', error: '',
                 serverIp: '192.168.77.10' },
        title: 'Installing certificate', message: 'Installing...', server: '192.168.77.10',
        error: null },
      { state: { step: 'launching', progress: 100, message: 'Launching...', error: '',
                 serverIp: '192.168.77.10' },
        title: 'Opening Trovela', message: 'Launching...', server: '192.168.77.10', error: null },
      { state: { step: 'complete', progress: 100, message: 'Ready!', error: '',
                 serverIp: '192.168.77.10' },
        title: 'All set', message: 'Ready!', server: '192.168.77.10', error: null },
      { state: { step: 'error', progress: 0, message: '', error: 'Invalid certificate',
                 serverIp: '192.168.77.10' },
        title: 'Setup could not finish', message: null, server: '192.168.77.10',
        error: 'Invalid certificate' },
      { state: { step: 'error', progress: 0, message: '',
                 error: 'No Trovela server found on the network', serverIp: '' },
        title: 'Setup could not finish', message: null, server: null,
        error: 'No Trovela server found on the network' },
    ];
    for (const c of cases) {
      const name = `${c.state.step} ${c.state.progress}`;
      await update(page, c.state);
      const seen = await shownSetup(page);
      assert.equal(seen.step, c.state.step, name);
      assert.equal(seen.title, c.title, name);
      assert.equal(seen.message, c.message, name);
      assert.equal(seen.server, c.server, name);
      assert.equal(seen.error, c.error, name);
      assert.equal(seen.retry, c.state.step === 'error', `${name}: retry control`);
      if (c.state.step === 'installing') await screenshot(page, 'setup-installing.png');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the progress bar follows the progress, kept within 0 to 100', async () => {
    const page = await openPage('setup.html');
    const cases = [
      { progress: 0, width: 0 }, { progress: 10, width: 10 }, { progress: 55, width: 55 },
      { progress: 100, width: 100 }, { progress: 250, width: 100 }, { progress: -5, width: 0 },
      { progress: 'lots', width: 0 }, { progress: null, width: 0 },
    ];
    for (const c of cases) {
      await update(page, { ...FIRST_STATE, step: 'downloading', progress: c.progress });
      const seen = await shownSetup(page);
      assert.equal(seen.progress, c.width, `progress ${c.progress}`);
      assert.equal(seen.progressText, `${c.width}%`, `progress ${c.progress}`);
    }
    await page.context().close();
  });

  test('retry after an error calls retry_setup once, and the next attempt replaces the error',
    async () => {
      const page = await openPage('setup.html');
      await page.evaluate((uri) => window.setLogo(uri), LOGO_URI);
      await update(page, FIRST_STATE);
      await update(page, { step: 'error', progress: 0, message: '',
                           error: 'No Trovela server found on the network', serverIp: '' });
      assert.equal(await page.evaluate(() =>
        document.querySelector('#stages li.failed')?.dataset.stage), 'discovering');
      await screenshot(page, 'setup-error.png');
      await page.click('#retry');
      await page.waitForFunction(() =>
        window.__bridgeCalls.some((call) => call.name === 'retry_setup'));
      const calls = await page.evaluate(() => window.__bridgeCalls);
      assert.deepEqual(calls.filter((call) => call.name === 'retry_setup'),
        [{ name: 'retry_setup', args: 0 }]);

      await update(page, FIRST_STATE);
      const seen = await shownSetup(page);
      assert.equal(seen.title, 'Finding your Trovela server');
      assert.equal(seen.error, null);
      assert.equal(seen.server, null, 'a new attempt starts with no server address');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

  test('counts down to the launcher\'s own next attempt while the error shows', async () => {
    const page = await openPage('setup.html', { clock: true });
    const countdown = () => page.evaluate(() => {
      const node = document.getElementById('retry-countdown');
      return node.getClientRects().length > 0 ? node.textContent : null;
    });
    const failed = { step: 'error', progress: 0, message: '',
                     error: 'No Trovela server found on the network', serverIp: '' };
    await update(page, FIRST_STATE);
    await update(page, failed);
    assert.equal(await countdown(), null, 'nothing scheduled yet');

    await page.evaluate(() => window.onRetryScheduled(25000));
    const cases = [
      { after: 0, shown: 'Trying again in 25 s' },
      { after: 999, shown: 'Trying again in 25 s' },
      { after: 1, shown: 'Trying again in 24 s' },
      { after: 23000, shown: 'Trying again in 1 s' },
      { after: 1000, shown: 'Trying again now…' },
      { after: 60000, shown: 'Trying again now…' },
    ];
    for (const c of cases) {
      await page.clock.runFor(c.after);
      assert.equal(await countdown(), c.shown, `after ${c.after} ms more`);
      if (c.after === 0) await screenshot(page, 'setup-retry-countdown.png');
    }

    // The launcher's attempt begins: its first update ends the countdown.
    await update(page, FIRST_STATE);
    assert.equal(await countdown(), null, 'a new attempt ends the countdown');
    // A call that arrives after the error was left shows nothing.
    await page.evaluate(() => window.onRetryScheduled(30000));
    assert.equal(await countdown(), null, 'no countdown outside an error');

    // Longer waits in minutes; 0 cancels; a press of "Try again" ends it at once.
    await update(page, failed);
    await page.evaluate(() => window.onRetryScheduled(100000));
    assert.equal(await countdown(), 'Trying again in 1 min 40 s');
    await page.clock.runFor(40000);
    assert.equal(await countdown(), 'Trying again in 1 min');
    await page.evaluate(() => window.onRetryScheduled(0));
    assert.equal(await countdown(), null, '0: no attempt pending');
    await page.evaluate(() => window.onRetryScheduled(20000));
    await page.click('#retry');
    assert.equal(await countdown(), null, 'the user started an attempt');
    await page.clock.runFor(30000);
    assert.equal(await countdown(), null, 'no timer left behind');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('catches up with get_setup_state once after load', async () => {
    const current = { step: 'downloading', progress: 30, message: 'Connecting...', error: '',
                      serverIp: '192.168.77.10' };
    const page = await openPage('setup.html', { setupState: current });
    await page.waitForFunction(() => document.body.getAttribute('data-step') === 'downloading');
    await settle(page);
    const seen = await shownSetup(page);
    assert.equal(seen.title, 'Downloading certificate');
    assert.equal(seen.progress, 30);
    assert.equal(seen.server, '192.168.77.10');
    const calls = await page.evaluate(() => window.__bridgeCalls);
    assert.deepEqual(calls, [{ name: 'get_setup_state', args: 0 }]);
    await page.context().close();
  });

  test('an empty record from get_setup_state leaves the page as it is', async () => {
    const page = await openPage('setup.html', { setupState: {} });
    await page.waitForFunction(() => window.__bridgeCalls.length === 1);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const seen = await shownSetup(page);
    assert.equal(seen.title, 'Getting ready');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a late get_setup_state answer never replaces a newer update', async () => {
    const stale = { step: 'idle', progress: 0, message: '', error: '', serverIp: '' };
    const page = await openPage('setup.html', { setupState: stale, holdSetupState: true });
    await page.waitForFunction(() => typeof window.__releaseSetupState === 'function');
    await update(page, { step: 'installing', progress: 55, message: 'Verifying...', error: '',
                         serverIp: '192.168.77.10' });
    await page.evaluate(() => window.__releaseSetupState());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const seen = await shownSetup(page);
    assert.equal(seen.step, 'installing');
    assert.equal(seen.message, 'Verifying...');
    await page.context().close();
  });

  test('works with no bridge at all', async () => {
    const page = await openPage('setup.html', { bridge: false });
    await update(page, FIRST_STATE);
    await update(page, { step: 'error', progress: 0, message: '',
                         error: 'No Trovela server found on the network', serverIp: '' });
    await page.click('#retry');
    const seen = await shownSetup(page);
    assert.equal(seen.error, 'No Trovela server found on the network');
    assert.equal(seen.retry, true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('texts from the launcher are shown as text, never as markup', async () => {
    const page = await openPage('setup.html');
    await update(page, { step: 'error', progress: 0, message: '',
                         error: '<img src=x onerror="window.__injected=1">certutil failed',
                         serverIp: '' });
    const seen = await shownSetup(page);
    assert.equal(seen.error, '<img src=x onerror="window.__injected=1">certutil failed');
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 1);
    await page.context().close();
  });
});
