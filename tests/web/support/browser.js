// Shared fixtures of the browser tests: one headless Debian chromium per test file, pages with a
// stub script bridge, and helpers that make CSS transitions and timers deterministic.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BAR_SCRIPT = path.join(ROOT, 'src', 'control_bar.js');
const UI_DIR = path.join(ROOT, 'src', 'ui');
const SCREENSHOT_DIR = path.join(ROOT, 'build', 'web-screenshots');

// Every operation that the window shell exposes on window.trovela.api.
const BRIDGE_OPERATIONS = [
  'retry_setup', 'get_setup_state', 'go_home', 'go_back', 'go_forward', 'refresh',
  'toggle_theme', 'minimize', 'close', 'reconnect', 'get_server_status',
];

// The browser is the system's own; nothing is ever downloaded, and background services that
// would reach out to the network stay off.
async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
}

// Runs in the page before any of its scripts: a bridge whose operations record their calls (name
// and argument count) and answer like the launcher's. Operations listed in `rejecting` fail.
// get_setup_state answers `setupState` (the launcher's empty record by default); with
// `holdSetupState` the answer waits until the test calls window.__releaseSetupState().
function installStubBridge({ operations, rejecting, setupState, holdSetupState }) {
  window.__bridgeCalls = [];
  const api = {};
  for (const name of operations) {
    api[name] = function () {
      window.__bridgeCalls.push({ name, args: arguments.length });
      if (rejecting.includes(name)) return Promise.reject(new Error(`${name} failed`));
      if (name === 'get_setup_state' && holdSetupState) {
        return new Promise((resolve) => {
          window.__releaseSetupState = () => resolve(setupState);
        });
      }
      if (name === 'get_setup_state') return Promise.resolve(setupState);
      if (name === 'get_server_status') return Promise.resolve({ status: 'connected', ip: '' });
      return Promise.resolve(null);
    };
  }
  window.trovela = { api };
}

// A fresh page with a viewport like a small kiosk screen. Uncaught page errors are collected in
// page.errors so a test can insist on none.
async function newPage(browser, {
  bridge = true, rejecting = [], clock = false, setupState = {}, holdSetupState = false,
} = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  // Set up on the context before the page exists, so that the page's very first document has them.
  if (bridge) {
    await context.addInitScript(installStubBridge,
      { operations: BRIDGE_OPERATIONS, rejecting, setupState, holdSetupState });
  }
  if (clock) {
    await context.clock.install({ time: 1_000_000 });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  if (clock) {
    // Paused from here on: timers fire only through page.clock.runFor.
    await page.clock.pauseAt(2_000_000);
  }
  return page;
}

// A stand-in for a page of the Trovela server, then the overlay script as the launcher injects it.
const SERVER_PAGE = `<!doctype html><html><head><title>Shop</title></head>
<body style="margin:0;font-family:sans-serif;background:#e2e8f0">
<header id="app-header" style="position:fixed;top:0;left:0;right:0;height:56px;z-index:1000000;
  background:#334155;color:white;display:flex;align-items:center;padding:0 16px">Point of sale
  <button id="own-button">Checkout</button></header>
<main style="padding:80px 24px">Till 1</main></body></html>`;

async function loadServerPage(page, html = SERVER_PAGE) {
  await page.setContent(html);
}

async function injectBar(page) {
  await page.addScriptTag({ path: BAR_SCRIPT });
}

// Jumps every running CSS transition to its end, so computed styles and positions are the
// settled ones without waiting in real time. Endless animations (spinners) are left running.
async function settle(page) {
  await page.evaluate(() => document.getAnimations()
    .filter((animation) => animation instanceof CSSTransition)
    .forEach((animation) => animation.finish()));
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, name) });
}

function uiUrl(file) {
  return 'file://' + path.join(UI_DIR, file);
}

module.exports = {
  BAR_SCRIPT, BRIDGE_OPERATIONS, ROOT, SCREENSHOT_DIR, SERVER_PAGE, UI_DIR,
  injectBar, launchBrowser, loadServerPage, newPage, screenshot, settle, uiUrl,
};
