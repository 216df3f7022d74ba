// Browser tests of src/control_bar.js, loaded byte for byte into a stand-in page of the server,
// with a stub bridge on window.trovela.api and a paused page clock for the show/hide timers.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const feather = require('feather-icons');
const {
  injectBar, launchBrowser, loadServerPage, newPage, screenshot, settle,
} = require('./support/browser');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page of the server with the bar injected once; the clock is paused so that no timer fires
// unless a test runs it.
async function barPage(options = {}) {
  const page = await newPage(browser, { clock: true, ...options });
  await loadServerPage(page, options.html);
  await injectBar(page);
  return page;
}

async function isShown(page) {
  return page.evaluate(() =>
    document.getElementById('trovela-control-bar').classList.contains('visible'));
}

async function panelBox(page) {
  return page.evaluate(() => {
    const box = document.querySelector('#trovela-control-bar .glass-bar').getBoundingClientRect();
    return { top: box.top, bottom: box.bottom, left: box.left, right: box.right, height: box.height };
  });
}

// Brings the bar in through the trigger strip and lets its slide finish.
async function showBar(page) {
  await page.mouse.move(200, 5);
  await settle(page);
  assert.equal(await isShown(page), true);
}

describe('injection', () => {
  test('builds the bar once, in the documented shape and order', async () => {
    const page = await barPage();
    await injectBar(page);

    const shape = await page.evaluate(() => {
      const describeNode = (node) => ({
        tag: node.tagName.toLowerCase(),
        id: node.id,
        cls: node.getAttribute('class') || '',
        attrs: node.getAttributeNames().filter((name) => !['id', 'class'].includes(name)),
        text: node.tagName === 'BUTTON' ? node.textContent : undefined,
      });
      const bar = document.getElementById('trovela-control-bar');
      const glass = bar.firstElementChild;
      const sheets = [...document.querySelectorAll('style')]
        .filter((style) => style.textContent.includes('#trovela-control-bar'));
      // The test's own <script> tags land in the head too; they are not the overlay's doing.
      const headChildren = [...document.head.children].filter((node) => node.tagName !== 'SCRIPT');
      return {
        bars: document.querySelectorAll('#trovela-control-bar').length,
        triggers: document.querySelectorAll('#trovela-trigger').length,
        sheets: sheets.length,
        lastOfBody: [...document.body.children].slice(-2).map((node) => node.id),
        styleIsLastOfHead: headChildren[headChildren.length - 1] === sheets[0],
        triggerStyle: document.getElementById('trovela-trigger').getAttribute('style'),
        barChildren: bar.children.length,
        glass: describeNode(glass),
        groups: [...glass.children].map((group) => ({
          ...describeNode(group),
          children: [...group.children].map(describeNode),
        })),
        reconnectStyle: document.getElementById('btn-rec').getAttribute('style'),
        selectors: [...sheets[0].sheet.cssRules].map((rule) => rule.selectorText),
      };
    });

    assert.equal(shape.bars, 1);
    assert.equal(shape.triggers, 1);
    assert.equal(shape.sheets, 1);
    assert.deepEqual(shape.lastOfBody, ['trovela-trigger', 'trovela-control-bar']);
    assert.equal(shape.styleIsLastOfHead, true);
    assert.equal(
      shape.triggerStyle.replace(/\s+/g, ''),
      'position:fixed;top:0;left:0;right:0;height:10px;z-index:999999999;background:transparent;');
    assert.equal(shape.barChildren, 1);
    assert.equal(shape.glass.cls, 'glass-bar');

    const plain = { id: '', attrs: [], text: '' };
    const button = (extra = {}) => ({ tag: 'button', cls: '', ...plain, ...extra });
    const expected = [
      { tag: 'div', cls: 'grp', children: [
        { tag: 'span', cls: 'logo', id: '', attrs: [] },
        { tag: 'span', cls: 'title', id: '', attrs: [] },
        { tag: 'div', cls: 'dot', id: 'c-status', attrs: [] },
      ] },
      { tag: 'div', cls: 'grp center', children: [
        button(), button(), button(), button(),
        button({ id: 'btn-rec', attrs: ['style'] }),
      ] },
      { tag: 'div', cls: 'grp', children: [
        { tag: 'div', cls: 'div', id: '', attrs: [] },
        button(),
        { tag: 'div', cls: 'div', id: '', attrs: [] },
        button(),
        button({ cls: 'bad' }),
      ] },
    ];
    assert.equal(shape.groups.length, expected.length);
    shape.groups.forEach((group, g) => {
      assert.equal(group.tag, expected[g].tag, `group ${g}`);
      assert.equal(group.cls, expected[g].cls, `group ${g}`);
      assert.equal(group.children.length, expected[g].children.length, `group ${g}`);
      group.children.forEach((child, c) => {
        const want = expected[g].children[c];
        for (const key of Object.keys(want)) {
          assert.deepEqual(child[key], want[key], `group ${g} child ${c}: ${key}`);
        }
      });
    });
    assert.equal(shape.reconnectStyle.replace(/\s+/g, ''), 'display:none;');

    assert.deepEqual(shape.selectors, [
      '#trovela-control-bar',
      '#trovela-control-bar.visible',
      '.glass-bar',
      '[data-theme="dark"] .glass-bar',
      '.grp',
      '.center',
      '.logo',
      '.title',
      '[data-theme="dark"] .title',
      '.dot',
      '.dot.bad',
      '.dot.warn',
      '.div',
      '[data-theme="dark"] .div',
      'button',
      '[data-theme="dark"] button',
      'button:hover',
      '[data-theme="dark"] button:hover',
      'button.bad:hover',
    ]);
    assert.equal(await page.locator('.title').textContent(), 'Trovela');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a page that already has the bar id gets nothing', async () => {
    const page = await newPage(browser);
    await loadServerPage(page, `<!doctype html><html><head></head><body>
      <div id="trovela-control-bar">the page's own</div></body></html>`);
    await injectBar(page);

    const state = await page.evaluate(() => ({
      bars: document.querySelectorAll('#trovela-control-bar').length,
      text: document.getElementById('trovela-control-bar').textContent,
      trigger: document.getElementById('trovela-trigger') !== null,
      styles: document.querySelectorAll('style').length,
      updateStatus: typeof window.updateStatus,
      onThemeChange: typeof window.onThemeChange,
    }));
    assert.deepEqual(state, {
      bars: 1, text: "the page's own", trigger: false, styles: 0,
      updateStatus: 'undefined', onThemeChange: 'undefined',
    });
    await page.context().close();
  });

  test('sits hidden above the top edge, and in view 10 px down once shown', async () => {
    const page = await barPage();
    await settle(page);
    const hidden = await panelBox(page);
    assert.ok(hidden.bottom <= 0, `hidden panel bottom ${hidden.bottom}`);

    await showBar(page);
    const shown = await panelBox(page);
    assert.equal(shown.top, 10);
    assert.ok(Math.abs((shown.left + shown.right) / 2 - 640) <= 1, 'centred horizontally');
    await page.context().close();
  });
});

describe('showing and hiding', () => {
  test('pointer movement shows the bar only within 10 px of the top edge', async () => {
    const cases = [
      { name: 'y = 11', y: 11, shown: false },
      { name: 'y = 400', y: 400, shown: false },
      { name: 'y = 10', y: 10, shown: true },
      { name: 'y = 0', y: 0, shown: true },
    ];
    for (const c of cases) {
      const page = await barPage();
      // Start away from the edge so that the move under test is a real movement.
      await page.mouse.move(900, 300);
      await page.mouse.move(900, c.y);
      assert.equal(await isShown(page), c.shown, c.name);
      await page.context().close();
    }
  });

  test('the pointer entering the trigger strip shows the bar', async () => {
    const page = await barPage();
    // mouseenter alone, without a mousemove that would show the bar by itself.
    await page.evaluate(() => document.getElementById('trovela-trigger')
      .dispatchEvent(new MouseEvent('mouseenter')));
    assert.equal(await isShown(page), true);
    await page.context().close();
  });

  test('hides 3000 ms after the last Show', async () => {
    const page = await barPage();
    await page.mouse.move(200, 5);
    await page.clock.runFor(2000);
    assert.equal(await isShown(page), true);
    await page.mouse.move(300, 4); // movement along the edge pushes the hiding back
    await page.clock.runFor(2999);
    assert.equal(await isShown(page), true, 'still shown 2999 ms after the last Show');
    await page.clock.runFor(1);
    assert.equal(await isShown(page), false, 'hidden 3000 ms after the last Show');
    await settle(page);
    assert.ok((await panelBox(page)).bottom <= 0);
    await page.context().close();
  });

  test('stays while hovered and hides 1000 ms after the pointer leaves', async () => {
    const cases = [
      // Entering the bar cancels the pending timer: nothing is left to fire while it is hovered,
      // so leaving at any moment hides the bar exactly 1000 ms later.
      { name: 'pointer enters the panel', point: (box) => ({ x: box.left + 40, y: box.top + 20 }),
        hoverMore: 7500 },
      // A movement on the panel's top row (y = 10) is a Show while hovered: the Hide that
      // follows finds the bar hovered and checks again every 1000 ms. Leaving does not cancel
      // that check, so the pointer leaves right as one of them has re-armed.
      { name: 'pointer moves on the panel top row', point: (box) => ({ x: box.left + 60, y: 10 }),
        hoverMore: 7000 },
    ];
    for (const c of cases) {
      const page = await barPage();
      await showBar(page);
      const { x, y } = c.point(await panelBox(page));
      await page.mouse.move(x, y);
      assert.equal(await page.evaluate(() =>
        document.getElementById('trovela-control-bar').matches(':hover')), true, c.name);

      await page.clock.runFor(3000);
      assert.equal(await isShown(page), true, `${c.name}: shown when 3000 ms run out`);
      await page.clock.runFor(c.hoverMore);
      assert.equal(await isShown(page), true, `${c.name}: shown while hovered`);

      await page.mouse.move(x, 500);
      await page.clock.runFor(999);
      assert.equal(await isShown(page), true, `${c.name}: shown 999 ms after leaving`);
      await page.clock.runFor(1);
      assert.equal(await isShown(page), false, `${c.name}: hidden 1000 ms after leaving`);
      await page.context().close();
    }
  });

  test('the trigger strip takes the top 10 px above every page element', async () => {
    const page = await barPage();
    const hitAt = (x, y) => page.evaluate(([px, py]) => {
      const node = document.elementFromPoint(px, py);
      return node.id || node.className;
    }, [x, y]);

    // The page's own header has a high z-index and covers the top 56 px.
    for (const y of [0, 5, 9]) {
      assert.equal(await hitAt(50, y), 'trovela-trigger', `hidden bar, y = ${y}`);
    }
    assert.equal(await hitAt(50, 10), 'app-header');

    await showBar(page);
    for (const y of [0, 9]) {
      assert.equal(await hitAt(640, y), 'trovela-trigger', `shown bar, y = ${y}`);
    }
    assert.notEqual(await hitAt(640, 10), 'app-header', 'the shown panel lies over the header');
    await page.context().close();
  });
});

describe('hooks', () => {
  test('updateStatus sets the dot colour and the reconnect button', async () => {
    const page = await barPage();
    // Run in sequence on one bar, so a word must also undo what the previous one set.
    const cases = [
      { word: 'disconnected', cls: 'dot bad', colour: 'rgb(239, 68, 68)', rec: 'block' },
      { word: 'reconnecting', cls: 'dot warn', colour: 'rgb(245, 158, 11)', rec: 'none' },
      { word: 'disconnected', cls: 'dot bad', colour: 'rgb(239, 68, 68)', rec: 'block' },
      { word: 'connected', cls: 'dot', colour: 'rgb(16, 185, 129)', rec: 'none' },
      { word: 'something else', cls: 'dot warn', colour: 'rgb(245, 158, 11)', rec: 'none' },
    ];
    const initial = await page.evaluate(() => ({
      colour: getComputedStyle(document.getElementById('c-status')).backgroundColor,
      rec: getComputedStyle(document.getElementById('btn-rec')).display,
    }));
    assert.deepEqual(initial, { colour: 'rgb(16, 185, 129)', rec: 'none' }, 'after injection');

    for (const c of cases) {
      const seen = await page.evaluate((word) => {
        window.updateStatus(word);
        const dot = document.getElementById('c-status');
        const rec = document.getElementById('btn-rec');
        return {
          cls: dot.className,
          colour: getComputedStyle(dot).backgroundColor,
          rec: rec.style.display,
          recShown: rec.getBoundingClientRect().width > 0,
        };
      }, c.word);
      assert.deepEqual(seen, { cls: c.cls, colour: c.colour, rec: c.rec, recShown: c.rec === 'block' },
        c.word);
    }
    await page.context().close();
  });

  test('updateStatus tolerates a missing dot or a missing reconnect button', async () => {
    const page = await barPage();
    const noDot = await page.evaluate(() => {
      document.getElementById('c-status').remove();
      window.updateStatus('disconnected');
      return document.getElementById('btn-rec').style.display;
    });
    assert.equal(noDot, 'none', 'without a dot nothing changes');

    const page2 = await barPage();
    const noButton = await page2.evaluate(() => {
      document.getElementById('btn-rec').remove();
      window.updateStatus('disconnected');
      return document.getElementById('c-status').className;
    });
    assert.equal(noButton, 'dot bad', 'without the button only the dot changes');
    assert.deepEqual([...page.errors, ...page2.errors], []);
    await page.context().close();
    await page2.context().close();
  });

  test('onThemeChange switches the bar between its light and dark colours', async () => {
    const page = await barPage();
    await showBar(page);
    const colours = () => page.evaluate(() => {
      const bar = document.getElementById('trovela-control-bar');
      const buttons = [...bar.querySelectorAll('button')];
      return {
        theme: document.documentElement.getAttribute('data-theme'),
        panel: getComputedStyle(bar.querySelector('.glass-bar')).backgroundColor,
        title: getComputedStyle(bar.querySelector('.title')).color,
        separators: [...new Set([...bar.querySelectorAll('.div')]
          .map((node) => getComputedStyle(node).backgroundColor))],
        buttons: [...new Set(buttons.map((node) => getComputedStyle(node).color))],
        glyphs: [...new Set(buttons.map((node) => getComputedStyle(node.querySelector('svg')).stroke))],
        logo: getComputedStyle(bar.querySelector('.logo svg')).stroke,
      };
    });
    const cases = [
      { theme: 'dark', panel: 'rgba(30, 41, 59, 0.9)', title: 'rgb(248, 250, 252)',
        separator: 'rgb(71, 85, 105)', glyph: 'rgb(148, 163, 184)' },
      { theme: 'light', panel: 'rgba(255, 255, 255, 0.9)', title: 'rgb(15, 23, 42)',
        separator: 'rgb(203, 213, 225)', glyph: 'rgb(100, 116, 139)' },
    ];
    for (const c of cases) {
      await page.evaluate((theme) => window.onThemeChange(theme), c.theme);
      await settle(page);
      assert.deepEqual(await colours(), {
        theme: c.theme, panel: c.panel, title: c.title, separators: [c.separator],
        buttons: [c.glyph], glyphs: [c.glyph], logo: 'rgb(13, 148, 136)',
      }, c.theme);
      await screenshot(page, `control-bar-${c.theme}.png`);
    }
    await page.context().close();
  });

  test('hovered buttons: close turns red with a white glyph in both themes', async () => {
    const cases = [
      { theme: 'light', button: 'button.bad', background: 'rgb(239, 68, 68)', glyph: 'rgb(255, 255, 255)' },
      { theme: 'dark', button: 'button.bad', background: 'rgb(239, 68, 68)', glyph: 'rgb(255, 255, 255)' },
      { theme: 'light', button: '.center button', background: 'rgba(0, 0, 0, 0.05)', glyph: 'rgb(15, 23, 42)' },
      { theme: 'dark', button: '.center button', background: 'rgba(255, 255, 255, 0.1)', glyph: 'rgb(255, 255, 255)' },
    ];
    for (const c of cases) {
      const name = `${c.button} in ${c.theme}`;
      const page = await barPage();
      await page.evaluate((theme) => window.onThemeChange(theme), c.theme);
      await showBar(page);
      await page.hover(`#trovela-control-bar ${c.button}`);
      await settle(page);
      const seen = await page.evaluate((selector) => {
        const node = document.querySelector(`#trovela-control-bar ${selector}`);
        return {
          hovered: node.matches(':hover'),
          background: getComputedStyle(node).backgroundColor,
          glyph: getComputedStyle(node.querySelector('svg')).stroke,
          transform: getComputedStyle(node).transform,
        };
      }, c.button);
      assert.deepEqual(seen, {
        hovered: true, background: c.background, glyph: c.glyph,
        transform: 'matrix(1, 0, 0, 1, 0, -1)',
      }, name);
      if (c.button === 'button.bad') await screenshot(page, `control-bar-close-hover-${c.theme}.png`);
      await page.context().close();
    }
  });

  test("a page's own button takes the bar's button rules once injected", async () => {
    const page = await newPage(browser, { clock: true });
    await loadServerPage(page);
    const ownStyle = () => page.evaluate(() => {
      const style = getComputedStyle(document.getElementById('own-button'));
      return {
        border: style.borderTopStyle, background: style.backgroundColor, cursor: style.cursor,
        padding: style.padding, radius: style.borderRadius, color: style.color,
        display: style.display,
      };
    });
    const before = await ownStyle();
    assert.notEqual(before.padding, '6px', 'the fixture button starts with its own styles');

    await injectBar(page);
    await settle(page);
    assert.deepEqual(await ownStyle(), {
      border: 'none', background: 'rgba(0, 0, 0, 0)', cursor: 'pointer', padding: '6px',
      radius: '8px', color: 'rgb(100, 116, 139)', display: 'flex',
    });
    await page.evaluate(() => window.onThemeChange('dark'));
    await settle(page);
    assert.equal((await ownStyle()).color, 'rgb(148, 163, 184)');
    await page.context().close();
  });
});

describe('buttons and the bridge', () => {
  const OPERATIONS = ['go_back', 'go_forward', 'refresh', 'go_home', 'reconnect',
                      'toggle_theme', 'minimize', 'close'];

  async function clickEveryButton(page) {
    await page.evaluate(() => window.updateStatus('disconnected')); // brings the reconnect button in
    await showBar(page);
    const count = await page.locator('#trovela-control-bar button').count();
    assert.equal(count, OPERATIONS.length);
    for (let i = 0; i < count; i++) {
      await page.locator('#trovela-control-bar button').nth(i).click();
    }
  }

  test('each button calls its bridge operation once, with no arguments', async () => {
    const page = await barPage();
    await clickEveryButton(page);
    const calls = await page.evaluate(() => window.__bridgeCalls);
    assert.deepEqual(calls, OPERATIONS.map((name) => ({ name, args: 0 })));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("clicks made by the page's script call nothing", async () => {
    const page = await barPage();
    await page.evaluate(() => window.updateStatus('disconnected'));
    await showBar(page);
    await page.evaluate(() => {
      for (const node of document.querySelectorAll('#trovela-control-bar button')) {
        node.click();
        node.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
        node.dispatchEvent(new PointerEvent('click', { bubbles: true }));
      }
    });
    assert.deepEqual(await page.evaluate(() => window.__bridgeCalls), []);
    // The user's own click on the same page still works.
    await page.locator('#trovela-control-bar button.bad').click();
    assert.deepEqual(await page.evaluate(() => window.__bridgeCalls), [{ name: 'close', args: 0 }]);
    await page.context().close();
  });

  test('a missing or failing bridge raises no page error', async () => {
    const cases = [
      { name: 'no bridge', options: { bridge: false } },
      { name: 'every operation rejects', options: { rejecting: OPERATIONS } },
    ];
    for (const c of cases) {
      const page = await barPage(c.options);
      await clickEveryButton(page);
      // Give rejected promises a turn of the event loop to surface as unhandled.
      await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
      await page.waitForTimeout(50);
      assert.deepEqual(page.errors, [], c.name);
      await page.context().close();
    }
  });
});

test('glyphs are the feather-icons drawings at their sizes, with no other attributes', async () => {
  const page = await barPage();
  const expected = [
    ['.logo', 'shopping-cart', 20],
    ['.center button:nth-child(1)', 'chevron-left', 18],
    ['.center button:nth-child(2)', 'chevron-right', 18],
    ['.center button:nth-child(3)', 'refresh-cw', 16],
    ['.center button:nth-child(4)', 'home', 16],
    ['#btn-rec', 'rotate-cw', 16],
    ['.grp:last-child button:nth-of-type(1)', 'sun', 16],
    ['.grp:last-child button:nth-of-type(2)', 'minus', 16],
    ['.grp:last-child button.bad', 'x', 16],
  ];
  for (const [selector, name, size] of expected) {
    const seen = await page.evaluate(([sel, contents]) => {
      const holder = document.querySelector(`#trovela-control-bar ${sel}`);
      const svgs = holder.querySelectorAll('svg');
      const svg = svgs[0];
      // Parse the package's drawing the same way, so both sides serialise alike.
      const reference = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      reference.innerHTML = contents;
      return {
        count: svgs.length,
        attrs: Object.fromEntries(svg.getAttributeNames().map((n) => [n, svg.getAttribute(n)])),
        drawing: svg.innerHTML,
        reference: reference.innerHTML,
        rendered: [svg.getBoundingClientRect().width, svg.getBoundingClientRect().height],
      };
    }, [selector, feather.icons[name].contents]);
    assert.equal(seen.count, 1, name);
    assert.deepEqual(seen.attrs, {
      width: String(size), height: String(size), viewBox: '0 0 24 24', fill: 'none',
      stroke: 'currentColor', 'stroke-width': '2',
    }, name);
    assert.equal(seen.drawing, seen.reference, name);
    if (name !== 'rotate-cw') assert.deepEqual(seen.rendered, [size, size], name);
  }
  await page.context().close();
});
