// Browser tests of the Windows web view's bootstrap script (the template in
// src/shell/win32/webview2_scripts.cpp, read from the source as the shell fills it in), run at
// document creation in headless chromium under a stand-in for WebView2's window.chrome.webview:
// its postMessage records what the page sends, and the shell's answers arrive as the window's
// own message events (trusted, as the runtime's are), while page script can only dispatch
// untrusted ones.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { BRIDGE_OPERATIONS, ROOT, launchBrowser } = require('./support/browser');

function bootstrapScript() {
  const source = fs.readFileSync(
    path.join(ROOT, 'src', 'shell', 'win32', 'webview2_scripts.cpp'), 'utf8');
  const match = source.match(/kBootstrapTemplate = R"JS\(([\s\S]*?)\)JS";/);
  assert.ok(match, 'the bootstrap template is not in webview2_scripts.cpp');
  return match[1].replaceAll('@OPERATIONS@', JSON.stringify(BRIDGE_OPERATIONS));
}

// Before the bootstrap, in every frame: what WebView2 gives a document.
const STAND_IN = `(() => {
  const posted = [];
  Object.defineProperty(window, '__posted', {value: posted});
  const webview = {
    postMessage: (text) => posted.push(text),
    addEventListener: (type, listener) => window.addEventListener(type, listener),
  };
  if (!window.chrome) Object.defineProperty(window, 'chrome', {value: {}, configurable: true});
  window.chrome.webview = webview;
})();`;

const SERVER = 'https://till.example';
const TOP = `<!DOCTYPE html><html><body><p>till</p>
<iframe id="frame" src="${SERVER}/frame.html"></iframe></body></html>`;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openServerPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${SERVER}/**`, (route) => route.fulfill({
    contentType: 'text/html',
    body: route.request().url().endsWith('/frame.html') ? '<p>frame</p>' : TOP,
  }));
  await page.addInitScript(STAND_IN);
  await page.addInitScript(bootstrapScript());
  await page.goto(`${SERVER}/`);
  await page.frameLocator('#frame').locator('p').waitFor();
  return page;
}

test('the top document gets a frozen api of every operation, answered by the shell', async () => {
  const page = await openServerPage();
  const shape = await page.evaluate(() => ({
    operations: Object.keys(window.trovela.api),
    frozen: Object.isFrozen(window.trovela) && Object.isFrozen(window.trovela.api),
    replaced: (() => { try { window.trovela = {}; } catch (e) { /* strict elsewhere */ }
      return typeof window.trovela.api.close === 'function'; })(),
    deleted: delete window.trovela,
  }));
  assert.deepEqual(shape.operations, BRIDGE_OPERATIONS);
  assert.equal(shape.frozen, true);
  assert.equal(shape.replaced, true);
  assert.equal(shape.deleted, false);

  const answered = await page.evaluate(async () => {
    const call = window.trovela.api.get_setup_state();
    const request = JSON.parse(window.__posted.at(-1));
    window.postMessage({id: request.id, ok: true, result: {step: 'discovering'}}, '*');
    return {request, result: await call};
  });
  assert.deepEqual(Object.keys(answered.request), ['id', 'op']);
  assert.equal(answered.request.op, 'get_setup_state');
  assert.deepEqual(answered.result, {step: 'discovering'});

  const rejected = await page.evaluate(async () => {
    const call = window.trovela.api.close();
    const request = JSON.parse(window.__posted.at(-1));
    window.postMessage({id: request.id, ok: false, error: 'this page may not use the bridge'}, '*');
    try { await call; return 'resolved'; } catch (e) { return `${e.constructor.name}: ${e.message}`; }
  });
  assert.equal(rejected, 'Error: this page may not use the bridge');
});

test('page script can neither forge an answer nor read another call through patched built-ins',
     async () => {
  const page = await openServerPage();
  const outcome = await page.evaluate(async () => {
    let stolen = 0;
    const realGet = Map.prototype.get;
    Map.prototype.get = function (key) { stolen += 1; return realGet.call(this, key); };
    JSON.stringify = () => '{"id":"forged","op":"close"}';
    const call = window.trovela.api.get_server_status();
    const request = JSON.parse(window.__posted.at(-1));
    // A synthetic event, as page script can make it: not trusted, so not an answer.
    window.dispatchEvent(new MessageEvent('message',
                                          {data: {id: request.id, ok: true, result: 'forged'}}));
    const early = await Promise.race([call, new Promise((r) => setTimeout(() => r('pending'), 200))]);
    window.postMessage({id: request.id, ok: true, result: {status: 'connected'}}, '*');
    return {request, early, result: await call, stolen};
  });
  assert.equal(outcome.request.op, 'get_server_status');
  assert.equal(outcome.early, 'pending');
  assert.deepEqual(outcome.result, {status: 'connected'});
  assert.equal(outcome.stolen, 0);
});

test('frames get no bridge, and window.print asks the shell to print', async () => {
  const page = await openServerPage();
  const frame = page.frames().find((f) => f.url().endsWith('/frame.html'));
  assert.ok(frame);
  assert.equal(await frame.evaluate(() => typeof window.trovela), 'undefined');
  assert.equal(await frame.evaluate(() => window.__posted.length), 0);
  const printed = await page.evaluate(() => {
    window.print();
    return JSON.parse(window.__posted.at(-1));
  });
  assert.deepEqual(printed, {id: 'print', op: 'print'});
});
